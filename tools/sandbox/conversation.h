#pragma once
// What the relay's three conversation APIs share: the error bodies each API's clients read, the
// catalog check of a requested model, and the streamed reply that frames the same pieces in each
// API's events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "sandbox/relay.h"

namespace quorlane::sandbox {

// Whose error body an endpoint answers with.
enum class Api : std::uint8_t {
  Plain,      // {"error": message}: the relay's own endpoints and the image generation
  Anthropic,  // {"type":"error","error":{"type","message"}}: /v1/messages
  OpenAi,     // {"error":{"message","type","param","code"}}: chat completions and responses
};

// An error reply in `api`'s shape; its type follows from the status, `code` is OpenAI's
// machine-readable code (null when empty).
Reply api_error(Api api, unsigned status, std::string_view message, std::string_view code = {});

// The refusal of a model the account's chat catalog does not list (a fault model of
// `chat_model` is served), in `api`'s shape; nothing when the model is served. A missing or
// non-string model is a 400.
std::optional<Reply> refuse_model(const ModelAccounts& accounts, Api api, const json::Value& request);

// Text cut into pieces of a few characters each, between UTF-8 sequences, and joined again.
std::vector<std::string> split_pieces(std::string_view text);
std::string joined(const std::vector<std::string>& pieces);

// Whether the request asks for a streamed reply ("stream": true).
bool streamed(const json::Value& request);

// The time in whole seconds since the epoch, as the replies' creation times give it.
std::int64_t unix_seconds();

// How a streamed reply frames its pieces: the events before the first piece, the event of each
// piece (by its index), and the events after the last.
struct StreamShape {
  std::vector<std::string> head;
  std::function<std::string(std::size_t index, std::string_view piece)> piece;
  std::vector<std::string> tail;
};

// A 200 "text/event-stream" reply, chunked, with this body.
Reply event_stream_reply(std::unique_ptr<BodySource> body);

// The body of a streamed reply: the head at once, the first piece right after it and the others
// `pace` apart (each recorded as sent), then the tail. With `break_after` the body ends after
// that many pieces, without its tail; `stall` holds it for good after the first piece.
std::unique_ptr<BodySource> reply_stream(std::shared_ptr<ModelAccounts> accounts, std::vector<std::string> pieces,
                                         std::chrono::milliseconds pace, StreamShape shape,
                                         std::optional<std::size_t> break_after = std::nullopt,
                                         bool stall = false);

// The reply of "/v1/messages" and of "/v1/responses" to a JSON object from a known account.
Reply messages_reply(std::shared_ptr<ModelAccounts> accounts, const json::Value& request, std::size_t request_bytes);
Reply responses_reply(std::shared_ptr<ModelAccounts> accounts, const json::Value& request, std::size_t request_bytes);

// A rough token count of `bytes` bytes of text, as the usage fields report it.
std::uint64_t token_estimate(std::size_t bytes);

}  // namespace quorlane::sandbox
