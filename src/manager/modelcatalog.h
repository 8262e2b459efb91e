#pragma once
// The model catalog reader: one GET "/v1/models" with the API key as a bearer credential, a
// strict reading of the body, and the model ids as a sorted list without repeats.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "contract/protocol.h"
#include "manager/errors.h"
#include "manager/httpget.h"

namespace quorlane::manager::modelcatalog {

using contract::protocol::ErrorCode;

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxIds = 1000;
inline constexpr std::size_t kMaxIdBytes = 256;

// MODEL_DISCOVERY_FAILED, MODEL_AUTH_FAILED, MODEL_RESPONSE_INVALID or MODEL_CATALOG_EMPTY,
// each with its fixed message.
using CatalogError = errors::FixedError;

struct CatalogRequest {
  std::string url;         // must be an exact "http://host:port/v1/models"
  secret::Bytes api_key;   // sent as "Bearer <key>", wiped when the call ends
};

struct Client {
  bool exclude_slash_model_ids = true;

  std::expected<std::vector<std::string>, CatalogError> fetch_with(HttpTransport& transport,
                                                                   httpget::Deadline deadline,
                                                                   CatalogRequest request) const;
};

// The accepted body: one JSON object (white space around it) of at most 1 MiB, nested less than
// 128 levels, with exactly one "data" array of objects, each with exactly one "id" that is a
// valid id; other members are ignored unread. At most 1,000 distinct ids.
std::expected<std::vector<std::string>, CatalogError> parse(std::string_view body,
                                                            bool exclude_slash_model_ids);

// 1 to 256 bytes, no white space at either end, no control character (U+0000..U+001F,
// U+007F..U+009F). The text must be UTF-8.
bool valid_id(std::string_view id);

}  // namespace quorlane::manager::modelcatalog
