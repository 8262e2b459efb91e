#pragma once
// Build settings of the device identity (CMake cache variables).

#include <string_view>

namespace quorlane::identity::settings {

// QUORLANE_ENROLLMENT_ORIGIN and QUORLANE_RELAY_ORIGIN.
std::string_view enrollment_origin();
std::string_view relay_origin();

// QUORLANE_CLIENT_ROOT_PEM: the PEM text of the client root that issued device certificates
// chain to; empty when the build names none.
std::string_view client_root_pem();

// QUORLANE_RELAY_ROOT_PEM: the PEM text of the root that the relay's server certificate chains
// to; empty when the build names none.
std::string_view relay_root_pem();

}  // namespace quorlane::identity::settings
