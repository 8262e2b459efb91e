#pragma once
// Awaiting the manager client's answers from a coroutine on the shared runtime. Brings in Asio,
// so only .cc files include it.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "desktop/client/manager.h"

namespace quorlane::desktop {

// Suspends until the slot is filled, then resumes on the coroutine's executor. Safe on a
// multi-threaded runtime: the answer hands the coroutine's own completion handler back to its
// executor, so no wake-up can come before the wait. Every slot of the manager client is
// answered (a call released unanswered is answered MANAGER_FAILED), so the wait always ends.
template <class T>
boost::asio::awaitable<T> await_slot(manager::SharedCompletion<T> slot) {
  namespace asio = boost::asio;
  auto initiate = [slot](auto handler) {
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [held] {
      auto executor = asio::get_associated_executor(*held);
      asio::post(executor, std::move(*held));
    };
    if (!slot->subscribe(resume)) resume();
  };
  // In a statement of its own: g++ 12 may destroy a temporary of a co_await expression twice.
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                          asio::use_awaitable);
  co_await std::move(wait);
  co_return std::move(*slot->take());
}

// The decoded answer in `pending`.
template <class T>
boost::asio::awaitable<std::expected<Answer<T>, CommandError>> await_reply(PendingReply pending) {
  auto wait = await_slot(std::move(pending));
  Outcome outcome = co_await std::move(wait);
  co_return decode<T>(std::move(outcome));
}

}  // namespace quorlane::desktop
