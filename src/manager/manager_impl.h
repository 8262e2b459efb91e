#pragma once
// The manager's method handlers, shared by its source files. Internal: it brings in Asio.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "contract/redaction.h"
#include "manager/errors.h"
#include "manager/manager.h"

namespace quorlane::manager {

using Result = std::expected<json::Value, ProtocolError>;

// INVALID_PARAMS "invalid method parameters": never says which member.
ProtocolError invalid_params();

template <class R>
std::expected<R, ProtocolError> decode_params(const json::Value& params) {
  auto record = R::json_schema().read(params);
  if (!record) return std::unexpected(invalid_params());
  return std::move(*record);
}

// An empty object or an empty array.
std::expected<void, ProtocolError> decode_empty(const json::Value& params);

// The health text of "/health" on the listen address; nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> fetch_health_status(std::string listen);

// The redacted lines of a log's last 256 KiB; the error tells whether the failure was other
// than "not found".
std::expected<std::vector<std::string>, bool> read_log_lines(const std::filesystem::path& path);
std::vector<std::string> merge_log_lines(std::vector<std::string> file,
                                         const std::vector<std::string>& memory, std::size_t limit);

struct Manager::Impl {
  using Awaitable = boost::asio::awaitable<Result>;
  static Awaitable guarded(Manager& m, Method method, const json::Value& params);
  static Awaitable dispatch(Manager& m, Method method, const json::Value& params);
  static Awaitable manager_info(Manager& m, const json::Value& params);
  static Awaitable diagnostics(Manager& m, const json::Value& params);
  static Awaitable router_status(Manager& m, const json::Value& params);
  static Awaitable router_start(Manager& m, const json::Value& params);
  static Awaitable router_migrate(Manager& m, const json::Value& params);
  static Awaitable router_stop(Manager& m, const json::Value& params);
  static Awaitable router_health(Manager& m, const json::Value& params);
  static Awaitable router_version(Manager& m, const json::Value& params);
  static Awaitable router_logs(Manager& m, const json::Value& params);
  static Awaitable inspect_occupant(Manager& m, const json::Value& params);
  static Awaitable force_terminate(Manager& m, const json::Value& params);
  static Awaitable apikey_usage(Manager& m, const json::Value& params);
  static Awaitable agent_method(Manager& m, Method method, const json::Value& params);
  // The agent lines of the diagnostics summary, each ending with a line feed.
  static std::string agent_lines(Manager& m);
};

}  // namespace quorlane::manager
