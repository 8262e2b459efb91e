#pragma once
// What every text passes before it leaves a component: no API key, bearer token, password,
// private key, certificate block, URL credential or URL query reaches a log, a diagnostic
// snapshot, a support bundle, a manager protocol error or a router error body. Plus three
// small helpers the router and the manager share. Every function is pure, never fails and may
// be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contract/protocol.h"
#include "contract/protocol_records.h"

namespace quorlane::contract::redaction {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kRedactedPem = "[REDACTED PEM]";
inline constexpr std::string_view kRedactedKey = "[REDACTED KEY]";
inline constexpr std::string_view kRedactedBody = "[REDACTED BODY]";
inline constexpr std::string_view kTruncated = "[truncated]";

// Six replace-all passes, in this order: PEM blocks (an unterminated one up to the end of the
// text), authorization headers (the rest of the line), URL user info, values behind key words
// (up to a quote, white space, comma or closing brace; a URL with a query in the value is taken
// whole), sk-style keys, URL queries (an sk marker left in the URL does not end it). Word
// boundaries and white space follow Unicode. Every pass sees every byte: a byte that is not
// UTF-8 counts as part of the word or value it stands in (a span that would be redacted with a
// letter in its place is redacted), and bytes outside the redacted spans are kept as they are.
// Should the matcher ever give up on a text, the part it could not check is replaced by
// "[REDACTED]" rather than passed on.
std::string sanitize_text(std::string_view text);

// `sanitize_text`, then every embedded JSON object or array replaced by "[REDACTED BODY]".
std::string sanitize_public_text(std::string_view text);

// The manager's protocol error: the message passes `sanitize_public_text`; code and details are
// taken over unchanged.
protocol::ProtocolError sanitize_protocol_error(protocol::ErrorCode code, std::string_view message,
                                                std::optional<protocol::ErrorDetails> details);

// The text when it fits `limit` bytes; otherwise its longest prefix that fits and ends on a
// character boundary, followed by "[truncated]" (so at most limit + 11 bytes).
std::string bound_text(std::string_view text, std::size_t limit);

// The path an access-log line shows for a request target: query and fragment dropped, the
// scheme and authority of an absolute form dropped, "/" when nothing is left.
std::string request_path(std::string_view target);

// The body of a failed forward: {"error": "Bad Request"} for 400, "Gateway Timeout" for 504,
// "Bad Gateway" otherwise.
json::Value proxy_error_json(std::uint16_t status);

}  // namespace quorlane::contract::redaction
