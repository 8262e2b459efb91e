// The agent methods and the agent lines of the diagnostics summary.

#include "manager/manager_impl.h"

namespace quorlane::manager {

boost::asio::awaitable<Result> Manager::Impl::agent_method(Manager&, Method, const json::Value&) {
  co_return std::unexpected(errors::method_unavailable());
}

std::string Manager::Impl::agent_lines(Manager&) { return "agents unavailable\n"; }

}  // namespace quorlane::manager
