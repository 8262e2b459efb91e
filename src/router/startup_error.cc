#include "router/startup_error.h"

namespace quorlane::router {

std::string_view startup_kind_name(StartupKind kind) {
  switch (kind) {
    case StartupKind::ArgumentsInvalid: return "arguments_invalid";
    case StartupKind::ConfigInvalid: return "config_invalid";
    case StartupKind::BackendStartFailed: return "backend_start_failed";
    case StartupKind::LogOpenFailed: return "log_open_failed";
    case StartupKind::TlsMaterialInvalid: return "tls_material_invalid";
    case StartupKind::ProbeSetupFailed: return "probe_setup_failed";
    case StartupKind::UpstreamProbeFailed: return "upstream_probe_failed";
    case StartupKind::ListenFailed: return "listen_failed";
    case StartupKind::ShutdownFailed: return "shutdown_failed";
    case StartupKind::RouterFailure: return "router_failure";
  }
  return "router_failure";
}

}  // namespace quorlane::router
