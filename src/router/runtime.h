#pragma once
// The router's runtime as the rest of the router sees it: the single-threaded I/O context the
// router thread runs, and the pool on which blocking work (identity store access) is done.

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quorlane::router {

struct Runtime {
  boost::asio::io_context& io;
  boost::asio::thread_pool& blocking;
};

}  // namespace quorlane::router
