#pragma once
// Awaiting the manager client's answers from a coroutine on the shared runtime. Brings in Asio,
// so only .cc files include it.

#include <boost/asio/awaitable.hpp>

#include "desktop/manager.h"
#include "manager/completion_await.h"

namespace quorlane::desktop {

// The decoded answer in `pending`. A coroutine cancelled while it waits leaves the answer to
// the slot (the call goes on) and gets MANAGER_FAILED.
template <class T>
boost::asio::awaitable<std::expected<Answer<T>, CommandError>> await_reply(PendingReply pending) {
  auto outcome = co_await manager::await_completion(std::move(pending));
  if (!outcome) co_return std::unexpected(CommandError::manager_failed());
  co_return decode<T>(std::move(*outcome));
}

}  // namespace quorlane::desktop
