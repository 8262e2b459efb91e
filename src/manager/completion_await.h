#pragma once
// Awaiting a `Completion` from a coroutine on an Asio executor. Internal: it brings in Asio, so
// only .cc files include it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "manager/completion.h"

namespace quorlane::manager {

// Suspends until the helper thread has set the result. When the awaiting coroutine is
// cancelled or destroyed first (a method deadline), the subscription is dropped and the result
// is left to the shared state; the value is then nothing.
template <class T>
boost::asio::awaitable<std::optional<T>> await_completion(SharedCompletion<T> completion) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  struct Unsubscribe {
    Completion<T>& c;
    ~Unsubscribe() { c.unsubscribe(); }
  } guard{*completion};
  std::weak_ptr<asio::steady_timer> weak = timer;
  bool pending = completion->subscribe([executor, weak] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  if (pending) {
    boost::system::error_code ec;
    auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
  }
  co_return completion->take();
}

}  // namespace quorlane::manager
