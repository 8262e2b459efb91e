#pragma once
// The "image-asset" URI scheme: stored workbench images served to the web view by id,
// "image-asset://localhost/<64 hex digits>". Every failure is the same empty 404.

#include <string>
#include <string_view>

#include "common/http.h"
#include "desktop/workbench/error.h"

namespace quorlane::desktop::workbench {

class WorkbenchStore;

inline constexpr std::string_view kAssetScheme = "image-asset";

// The asset id of a scheme URI (its first path segment, 64 hexadecimal digits in either case),
// or ImageInvalid.
Result<std::string> asset_id_from_uri(std::string_view uri);
// 200 with Content-Type, "X-Content-Type-Options: nosniff" and "Cache-Control: no-store, private".
http::Response serve_asset_response(std::string content_type, std::string bytes);
// 404 with "X-Content-Type-Options: nosniff" and "Cache-Control: no-store", no body.
http::Response not_found();

// The whole answer to one request for `uri`; `store` is null until the workbench is open.
// Reads and hashes the file: call it off the thread that draws the window.
http::Response serve_asset(const WorkbenchStore* store, std::string_view uri);

}  // namespace quorlane::desktop::workbench
