/*
 * Names a start-up failure kind by using its number as a table index.
 */
#include "router/startup_error.h"

#include <array>

namespace quorlane::router {

std::string_view startup_kind_name(StartupKind kind) {
  // Entries must stay in enum order; 10 or more falls back to the last.
  static constexpr std::array<std::string_view, 10> kNames{
      "arguments_invalid",    "config_invalid",     "backend_start_failed",  "log_open_failed",
      "tls_material_invalid", "probe_setup_failed", "upstream_probe_failed", "listen_failed",
      "shutdown_failed",      "router_failure"};
  auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : kNames.back();
}

}  // namespace quorlane::router
