/*
 * Chooses the remote endpoints: the build's values come first, and in the test build a JSON file
 * may be laid over them. The overlay works on its own copy, so an error gives no half-changed set.
 * Choosing does not put the origins into effect; that takes a separate call to `apply_origins`.
 */
#include "desktop/shell/endpoints.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/json.h"
#include "identity/wire.h"

namespace quorlane::desktop::shell {

bool test_endpoints_enabled() {
#ifdef QUORLANE_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

// Maps each member name to a field through pointers to members. With {"relay_origin": "x"} only
// that field changes and the other five keep their values from `base`; an empty object returns
// `base` as it was.
std::expected<Endpoints, std::string> overlay_endpoints(Endpoints base, std::string_view json_text) {
  json::ReadOptions options;
  options.max_bytes = 1 << 20;
  auto doc = json::parse(json_text, options);
  if (!doc) return std::unexpected("test endpoints are not JSON: " + doc.error().describe());
  if (!doc->is_object()) return std::unexpected("test endpoints must be a JSON object");
  const std::pair<std::string_view, std::string Endpoints::*> fields[] = {
      {"enrollment_origin", &Endpoints::enrollment_origin},
      {"relay_origin", &Endpoints::relay_origin},
      {"client_root_pem", &Endpoints::client_root_pem},
      {"relay_root_pem", &Endpoints::relay_root_pem},
      {"update_feed", &Endpoints::update_feed},
      {"update_public_key", &Endpoints::update_public_key},
  };
  for (const json::Member& member : doc->as_object()) {
    bool known = false;
    for (const auto& [name, field] : fields) {
      if (member.key != name) continue;
      if (!member.value.is_string()) {
        return std::unexpected("test endpoint \"" + member.key + "\" must be a string");
      }
      base.*field = member.value.as_string();
      known = true;
    }
    // Refusing unknown names keeps a misspelt member from silently leaving the build's value in
    // force.
    if (!known) return std::unexpected("unknown test endpoint \"" + member.key + "\"");
  }
  return base;
}

std::expected<Endpoints, std::string> current_endpoints() {
  Endpoints endpoints = Endpoints::from_build();
  if (!test_endpoints_enabled()) return endpoints;
  const char* file = std::getenv("QUORLANE_TEST_ENDPOINTS");
  // Unset and empty both mean no overlay. A named file that opens but is empty is still an error,
  // since empty text is not JSON.
  if (file == nullptr || *file == '\0') return endpoints;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read QUORLANE_TEST_ENDPOINTS file ") + file);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return overlay_endpoints(std::move(endpoints), text);
}

void apply_origins(const Endpoints& endpoints) {
  identity::use_origins(endpoints.enrollment_origin, endpoints.relay_origin);
}

}  // namespace quorlane::desktop::shell
