/*
 * Asks a server for its model ids and reduces the JSON answer to a sorted list without repeats.
 * The fetch checks the URL, sends the key in a bearer header and sorts the response by status; a
 * 200 body goes on to the parser, which tests each id before keeping it. Nothing is kept between
 * calls, and failures come back as one of four fixed errors.
 */
#include "manager/modelcatalog.h"

#include <set>

#include "common/json.h"
#include "common/utf8.h"

namespace quorlane::manager::modelcatalog {
namespace {

constexpr CatalogError kDiscoveryFailed{ErrorCode::ModelDiscoveryFailed, "model catalog request failed"};
constexpr CatalogError kAuthFailed{ErrorCode::ModelAuthFailed, "model catalog authentication failed"};
constexpr CatalogError kInvalid{ErrorCode::ModelResponseInvalid, "model catalog response is invalid"};
constexpr CatalogError kEmpty{ErrorCode::ModelCatalogEmpty, "model catalog is empty"};

// The one member named `key`; nothing when there is none or more than one.
const json::Value* only_member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& m : object.as_object()) {
    if (m.key != key) continue;
    // A second match gives the same null as no match, so callers refuse both with one test.
    if (found != nullptr) return nullptr;
    found = &m.value;
  }
  return found;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  auto first = utf8::decode(id, 0);
  if (!first || utf8::is_white_space(first->code_point)) return false;
  // The last character starts at the last byte that is not a continuation byte.
  std::size_t last = id.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(id[last]) & 0xC0) == 0x80) --last;
  // For "ab" followed by the two-byte U+00E9, the step back goes from index 3 to 2, where decoding
  // must begin. White space inside the id is not refused.
  auto final = utf8::decode(id, last);
  if (!final || utf8::is_white_space(final->code_point)) return false;
  for (std::size_t pos = 0; pos < id.size();) {
    auto c = utf8::decode(id, pos);
    if (!c || is_control(c->code_point)) return false;
    pos += c->length;
  }
  return true;
}

std::expected<std::vector<std::string>, CatalogError> parse(std::string_view body,
                                                            bool exclude_slash_model_ids) {
  if (body.size() > kMaxBodyBytes || !utf8::valid(body)) return std::unexpected(kInvalid);
  json::ReadOptions options;
  options.max_depth = 127;                      // 128 levels are refused
  options.duplicates = json::Duplicates::Keep;  // only "data" and "id" may not repeat
  auto root = json::parse(body, options);
  if (!root || !root->is_object()) return std::unexpected(kInvalid);
  const json::Value* data = only_member(*root, "data");
  if (data == nullptr || !data->is_array()) return std::unexpected(kInvalid);

  std::set<std::string> ids;
  for (const json::Value& element : data->as_array()) {
    if (!element.is_object()) return std::unexpected(kInvalid);
    const json::Value* id = only_member(element, "id");
    if (id == nullptr || !id->is_string() || !valid_id(id->as_string())) return std::unexpected(kInvalid);
    ids.insert(id->as_string());
    // The set drops repeats, so only distinct ids count, but those with a slash count too, even if
    // filtered out below.
    if (ids.size() > kMaxIds) return std::unexpected(kInvalid);
  }

  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (exclude_slash_model_ids && id.find('/') != std::string::npos) continue;
    out.push_back(id);
  }
  // Reached for an empty "data" array, and also when the slash filter removed every id.
  if (out.empty()) return std::unexpected(kEmpty);
  return out;
}

std::expected<std::vector<std::string>, CatalogError> Client::fetch_with(HttpTransport& transport,
                                                                         httpget::Deadline deadline,
                                                                         CatalogRequest request) const {
  if (!httpget::parse_exact_http_url(request.url, "/v1/models")) return std::unexpected(kDiscoveryFailed);
  secret::Bytes authorization;
  // 7 is the length of "Bearer ".
  authorization.reserve(7 + request.api_key.size());
  authorization.append("Bearer ");
  authorization.append(request.api_key.view());
  // From here on only the header buffer is needed, so the key is cleared before the request goes
  // out.
  request.api_key.clear();

  // One byte over the limit, so that a body of 1,048,577 bytes can be told from an acceptable one
  // of 1,048,576.
  auto response = transport.get("/v1/models", authorization.view(), deadline, kMaxBodyBytes + 1);
  // Cleared before the response is examined, so that each return below comes after it.
  authorization.clear();
  if (!response) return std::unexpected(kDiscoveryFailed);
  switch (response->status) {
    case 200:
      if (response->body.size() > kMaxBodyBytes) return std::unexpected(kInvalid);
      return parse(response->body, exclude_slash_model_ids);
    case 401:
    case 403: return std::unexpected(kAuthFailed);
    default: return std::unexpected(kDiscoveryFailed);
  }
}

}  // namespace quorlane::manager::modelcatalog
