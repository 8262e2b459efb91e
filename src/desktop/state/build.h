#pragma once
// The build's identity as the desktop reports it in logs and diagnostics.

#include <string_view>

#include "common/version.h"

namespace quorlane::desktop::build {

using version::kVersion;  // "0.6.1"
extern const std::string_view kDeploymentId;        // "halverine-production"
extern const std::string_view kManagementProtocol;  // "4"
inline constexpr std::string_view kOs = "linux";
extern const std::string_view kArch;    // the target's architecture, e.g. "x86_64"
extern const std::string_view kTarget;  // the target triple, e.g. "x86_64-unknown-linux-gnu"
// What the manager's handshake must name as its target, e.g. "linux/amd64".
extern const std::string_view kHandshakeTarget;

}  // namespace quorlane::desktop::build
