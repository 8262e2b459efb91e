/*
 * Answers web view requests for stored images. serve_asset takes the id from the URI with
 * asset_id_from_uri, reads that asset from the store and picks a content type from its recorded
 * format; a failure at any of these steps ends in not_found.
 */
#include "desktop/workbench/scheme.h"

#include <array>

#include "desktop/workbench/store.h"

namespace quorlane::desktop::workbench {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<std::string> asset_id_from_uri(std::string_view uri) {
  constexpr auto bad = WorkbenchError::ImageInvalid;
  // Tests the whole URI, query included, before anything is cut off.
  if (uri.empty() || uri.find("..") != std::string_view::npos ||
      uri.find('\\') != std::string_view::npos) {
    return std::unexpected(bad);
  }
  constexpr std::array<std::string_view, 3> kPrefixes = {
      "image-asset://localhost/", "http://image-asset.localhost/", "https://image-asset.localhost/"};
  std::string_view rest;
  bool matched = false;
  for (std::string_view prefix : kPrefixes) {
    if (uri.starts_with(prefix)) {
      rest = uri.substr(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::unexpected(bad);
  // Drops the query, then any further path: <id>/a?b=1 becomes <id>/a and then <id>. When the mark
  // is absent, find gives npos and substr keeps everything. A "#" is not cut, so it fails the
  // length check.
  rest = rest.substr(0, rest.find('?'));
  rest = rest.substr(0, rest.find('/'));
  if (rest.size() != 64) return std::unexpected(bad);
  for (char c : rest) {
    if (!is_hex_digit(c)) return std::unexpected(bad);
  }
  return std::string(rest);
}

http::Response serve_asset_response(std::string content_type, std::string bytes) {
  return http::Response{200,
                        {{"Content-Type", std::move(content_type)},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Cache-Control", "no-store, private"}},
                        std::move(bytes)};
}

http::Response not_found() {
  return http::Response{404, {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}, {}};
}

http::Response serve_asset(const WorkbenchStore* store, std::string_view uri) {
  if (store == nullptr) return not_found();
  auto id = asset_id_from_uri(uri);
  if (!id) return not_found();
  auto asset = store->read_asset(*id);
  if (!asset) return not_found();
  // Refers into `asset`, so the type is chosen before the bytes are moved out below.
  const std::string& format = asset->first.format;
  std::string_view type = format == "png"                       ? "image/png"
                          : format == "jpg" || format == "jpeg" ? "image/jpeg"
                          : format == "webp"                    ? "image/webp"
                                                                : "";
  if (type.empty()) return not_found();
  return serve_asset_response(std::string(type), std::move(asset->second));
}

}  // namespace quorlane::desktop::workbench
