#pragma once
// The remote services and embedded roots this process talks to: the build settings, or, in the
// test build only, the JSON file named by QUORLANE_TEST_ENDPOINTS (so that tests and the
// sandbox point one executable at services of their own).

#include <expected>
#include <string>

namespace quorlane::desktop::shell {

struct Endpoints {
  std::string enrollment_origin;
  std::string relay_origin;
  std::string client_root_pem;  // the root device certificates chain to
  std::string relay_root_pem;   // the root of the enrollment service's and the relay's servers
  std::string update_feed;
  std::string update_public_key;

  static Endpoints from_build();
};

// True in the test build, where QUORLANE_TEST_ENDPOINTS is read.
bool test_endpoints_enabled();

// The endpoints in force: the build's, with the test file's members laid over them when the
// test build is given one. An error text when the file is named but unusable.
std::expected<Endpoints, std::string> current_endpoints();

// Reads a test endpoints document (every member optional, unknown members refused) over `base`.
std::expected<Endpoints, std::string> overlay_endpoints(Endpoints base, std::string_view json_text);

// Points the device identity at the endpoints' origins.
void apply_origins(const Endpoints& endpoints);

}  // namespace quorlane::desktop::shell
