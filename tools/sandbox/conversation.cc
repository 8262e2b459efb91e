// The relay's conversation APIs as the coding agents speak them: Anthropic's messages
// ("/v1/messages") and OpenAI's responses ("/v1/responses"), each streamed or whole, and what they
// share with the chat completions of generation.cc.

#include "sandbox/conversation.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/json.h"

namespace quorlane::sandbox {
namespace {

using namespace std::chrono_literals;

// Wait applied to a stalled stream once a piece is out: to a client, the connection stays open
// with nothing arriving.
constexpr auto kStallPause = std::chrono::hours(1);

// Gives the error type for a Messages error body. Unlisted statuses split at 500: 422 becomes
// "invalid_request_error", 503 becomes "api_error".
std::string_view anthropic_type(unsigned status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    default: return status < 500 ? "invalid_request_error" : "api_error";
  }
}

// Recognises the model ids that stand for a fault. The last two are prefixes because such an id
// carries more text after them; the others must match exactly. refuse_model lets these ids through
// even when the account does not serve them.
bool is_chat_fault(std::string_view id) {
  namespace c = chat_model;
  return id == c::kSlowStart || id == c::kUnframed || id == c::kStatus500 || id == c::kStall ||
         id.starts_with(c::kBreakAfterPrefix) || id.starts_with(c::kCutUnframedAfterPrefix);
}

// The reply's pieces: the account's script, else one sentence naming the model.
std::vector<std::string> reply_pieces(const ModelAccounts& accounts, std::string_view model) {
  // An empty script counts as none, so the result has at least one piece in either case.
  auto script = accounts.chat_settings().script;
  if (!script.empty()) return script;
  return split_pieces("This is the sandbox relay's answer from " + std::string(model) + ".");
}

// Gives the same number as joined(pieces).size() without building the text, so both APIs estimate
// output tokens from the same measure.
std::size_t text_bytes(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& piece : pieces) n += piece.size();
  return n;
}

// One server-sent event with its name, as both APIs send them.
std::string named_event(std::string_view name, const json::Value& data) {
  // The JSON goes on a single "data:" line, so it must hold no raw line break; the blank line at
  // the end is what tells the client the event is complete.
  std::string event = "event: ";
  event += name;
  event += "\ndata: ";
  json::write_to(event, data);
  event += "\n\n";
  return event;
}

// Treats head, pieces and tail as one sequence with at_ as the position in it. With 2 head events,
// 3 pieces and 3 tail events, positions 0-1 are head, 2-4 pieces, 5-7 tail, and 8 is the end.
class ReplyStream final : public BodySource {
 public:
  ReplyStream(std::shared_ptr<ModelAccounts> accounts, std::vector<std::string> pieces, std::chrono::milliseconds pace,
              StreamShape shape, std::optional<std::size_t> break_after, bool stall)
      : accounts_(std::move(accounts)), pieces_(std::move(pieces)), pace_(pace), shape_(std::move(shape)),
        break_after_(break_after), stall_(stall) {}

  // Gives the wait that belongs to the current position without moving it. The pace falls only
  // between two pieces: with 2 head events and 3 pieces it applies at positions 3 and 4, not
  // before the first piece (2) nor before the tail (5).
  std::chrono::milliseconds pause() override {
    // Tested before the pace so that a stall overrides it and also holds back the tail. The head
    // and the first piece still go out, since sent_ is 0 until then.
    if (stall_ && sent_ > 0) return std::chrono::duration_cast<std::chrono::milliseconds>(kStallPause);
    const bool between_pieces = at_ > shape_.head.size() && at_ < shape_.head.size() + pieces_.size();
    return between_pieces ? pace_ : 0ms;
  }

  // Hands out the next event and advances; nullopt ends the body.
  std::optional<std::string> next() override {
    const std::size_t head = shape_.head.size();
    if (at_ < head) return shape_.head[at_++];
    // Placed after the head and before the pieces, so a break never cuts the head. A limit of 0
    // sends the head alone; a limit of 2 sends two pieces and then ends without the tail. A limit
    // equal to the number of pieces still drops the tail, while a larger one has no effect.
    if (break_after_ && sent_ >= *break_after_) return std::nullopt;
    if (at_ < head + pieces_.size()) {
      const std::size_t index = at_++ - head;
      // Records the piece as it is handed out, so a stream that ends early has recorded only the
      // pieces it reached.
      accounts_->record_piece(pieces_[index]);
      ++sent_;
      return shape_.piece(index, pieces_[index]);
    }
    // Cannot wrap below zero: the branches above have returned for every position before the tail.
    // At the end at_ stays put, so a further call gives nullopt again.
    const std::size_t tail = at_ - head - pieces_.size();
    if (tail >= shape_.tail.size()) return std::nullopt;
    ++at_;
    return shape_.tail[tail];
  }

 private:
  // Shared ownership, because the stream is read after the function that built it has returned.
  std::shared_ptr<ModelAccounts> accounts_;
  std::vector<std::string> pieces_;
  std::chrono::milliseconds pace_;
  StreamShape shape_;
  std::optional<std::size_t> break_after_;
  bool stall_;
  std::size_t at_ = 0;
  // Counts pieces only, unlike at_, which also counts head and tail events; the break and the
  // stall are measured by it.
  std::size_t sent_ = 0;
};

// --- Messages ---------------------------------------------------------------------------------

json::Value message_object(std::string id, std::string_view model, json::Array content, json::Value stop_reason,
                           json::Value usage) {
  // Serves both forms of the reply: the whole one passes the text and a stop reason, while
  // "message_start" passes empty content and a null stop reason, to be settled by later events.
  return json::Object{{"id", json::Value(std::move(id))},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", json::Value(model)},
                      {"content", json::Value(std::move(content))},
                      {"stop_reason", std::move(stop_reason)},
                      {"stop_sequence", nullptr},
                      {"usage", std::move(usage)}};
}

json::Value text_block(std::string_view text) {
  return json::Object{{"type", "text"}, {"text", json::Value(text)}};
}

// --- Responses --------------------------------------------------------------------------------

json::Value output_text(std::string_view text) {
  return json::Object{{"type", "output_text"}, {"text", json::Value(text)}, {"annotations", json::Array{}}};
}

// The id must be the same in the "in_progress" and "completed" forms, since a client matches the
// item's events by it.
json::Value message_item(const std::string& id, std::string_view status, json::Array content) {
  return json::Object{{"id", json::Value(id)},
                      {"type", "message"},
                      {"status", json::Value(status)},
                      {"role", "assistant"},
                      {"content", json::Value(std::move(content))}};
}

json::Value response_object(const std::string& id, std::string_view model, std::string_view status, json::Array output,
                            json::Value usage) {
  // "created_at" is the time this object is built, not the time its event is sent; responses_reply
  // builds its objects before the stream starts.
  return json::Object{{"id", json::Value(id)},
                      {"object", "response"},
                      {"created_at", json::Value(unix_seconds())},
                      {"status", json::Value(status)},
                      {"model", json::Value(model)},
                      {"output", json::Value(std::move(output))},
                      {"usage", std::move(usage)}};
}

// The total is derived here so it always agrees with its parts: a 400-byte request and a 40-byte
// reply give 101 + 11 = 112.
json::Value response_usage(std::uint64_t input, std::uint64_t output) {
  return json::Object{{"input_tokens", json::Value(input)},
                      {"input_tokens_details", json::Object{{"cached_tokens", json::Value(0)}}},
                      {"output_tokens", json::Value(output)},
                      {"output_tokens_details", json::Object{{"reasoning_tokens", json::Value(0)}}},
                      {"total_tokens", json::Value(input + output)}};
}

}  // namespace

// Wraps one message in the error shape of the given API. Only the OpenAI shape carries the code,
// and an empty code is written there as null; the other two ignore it.
Reply api_error(Api api, unsigned status, std::string_view message, std::string_view code) {
  json::Value body;
  switch (api) {
    case Api::Plain:
      body = json::Object{{"error", json::Value(message)}};
      break;
    case Api::Anthropic:
      body = json::Object{{"type", "error"},
                          {"error", json::Object{{"type", json::Value(anthropic_type(status))},
                                                 {"message", json::Value(message)}}}};
      break;
    case Api::OpenAi:
      body = json::Object{{"error", json::Object{{"message", json::Value(message)},
                                                 {"type", status < 500 ? "invalid_request_error" : "server_error"},
                                                 {"param", nullptr},
                                                 {"code", code.empty() ? json::Value() : json::Value(code)}}}};
      break;
  }
  return text_reply(status, "application/json", json::write(body));
}

// Returns nullopt when the request may go on. That also guarantees "model" is a non-empty string,
// which messages_reply and responses_reply rely on when they read it again without a check.
std::optional<Reply> refuse_model(const ModelAccounts& accounts, Api api, const json::Value& request) {
  const json::Value* model = request.find("model");
  if (!model || !model->is_string() || model->as_string().empty()) {
    return api_error(api, 400, "model: a model id is required");
  }
  const std::string& id = model->as_string();
  if (is_chat_fault(id) || accounts.serves(id)) return std::nullopt;
  if (api == Api::Anthropic) return api_error(api, 404, "model: " + id);
  return api_error(api, 404, "The model `" + id + "` does not exist or you do not have access to it.",
                   "model_not_found");
}

// Cuts text into pieces of six characters, the last one possibly shorter; joining them gives the
// text back. Characters are UTF-8 code points, not bytes: "héllo wörld" gives "héllo " (7 bytes)
// and "wörld". Empty text gives no pieces.
std::vector<std::string> split_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  int chars = 0;
  for (char c : text) {
    // A UTF-8 continuation byte has the form 10xxxxxx; any other byte starts a character.
    const bool starts = (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    // Tested before the byte is added, and only at the start of a character, so a multi-byte
    // character is never divided between two pieces.
    if (starts && chars == 6) {
      pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it must be cleared before reuse.
      piece.clear();
      chars = 0;
    }
    if (starts) ++chars;
    piece.push_back(c);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

// A missing "stream", or one that is not a boolean, means a whole reply rather than an error.
bool streamed(const json::Value& request) {
  const json::Value* stream = request.find("stream");
  return stream && stream->is_bool() && stream->as_bool();
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Reply event_stream_reply(std::unique_ptr<BodySource> body) {
  Reply reply;
  reply.headers.emplace_back("content-type", "text/event-stream");
  reply.headers.emplace_back("cache-control", "no-cache");
  // The length of a stream is not known when the headers go out, so the body is sent in chunks.
  reply.framing = Framing::Chunked;
  reply.body = std::move(body);
  return reply;
}

std::unique_ptr<BodySource> reply_stream(std::shared_ptr<ModelAccounts> accounts, std::vector<std::string> pieces,
                                         std::chrono::milliseconds pace, StreamShape shape,
                                         std::optional<std::size_t> break_after, bool stall) {
  return std::make_unique<ReplyStream>(std::move(accounts), std::move(pieces), pace, std::move(shape), break_after,
                                       stall);
}

// Roughly four bytes to a token. The added one keeps the result above zero: 0 bytes give 1, 7 give
// 2, 8 give 3.
std::uint64_t token_estimate(std::size_t bytes) { return bytes / 4 + 1; }

// Answers a Messages request, whole or streamed, from the same pieces and token counts. Input
// tokens are estimated from the size of the request rather than from its messages.
Reply messages_reply(std::shared_ptr<ModelAccounts> accounts, const json::Value& request, std::size_t request_bytes) {
  if (auto refused = refuse_model(*accounts, Api::Anthropic, request)) return std::move(*refused);
  const json::Value* messages = request.find("messages");
  if (!messages || !messages->is_array()) return api_error(Api::Anthropic, 400, "messages: an array is required");
  const std::string& model = request.find("model")->as_string();
  std::vector<std::string> pieces = reply_pieces(*accounts, model);
  const std::uint64_t input = token_estimate(request_bytes);
  const std::uint64_t output = token_estimate(text_bytes(pieces));
  // The reply number is taken only once the checks have passed, so a refused request does not use
  // one up.
  const std::string id = "msg_sandbox_" + std::to_string(accounts->next_reply());

  if (!streamed(request)) {
    return text_reply(200, "application/json",
                      json::write(message_object(id, model, json::Array{text_block(joined(pieces))}, "end_turn",
                                                 json::Object{{"input_tokens", json::Value(input)},
                                                              {"output_tokens", json::Value(output)}})));
  }
  StreamShape shape;
  // "message_start" must come before the content block is opened, and the block opens empty
  // because the deltas supply its text. The output count of 1 here is provisional; "message_delta"
  // in the tail gives the estimate for the full reply.
  shape.head = {
      named_event("message_start",
                  json::Object{{"type", "message_start"},
                               {"message", message_object(id, model, json::Array{}, nullptr,
                                                          json::Object{{"input_tokens", json::Value(input)},
                                                                       {"output_tokens", json::Value(1)}})}}),
      named_event("content_block_start", json::Object{{"type", "content_block_start"},
                                                      {"index", json::Value(0)},
                                                      {"content_block", text_block("")}}),
  };
  // Deltas name the content block, which is always 0, and not their place in the stream, so the
  // piece's index is unused.
  shape.piece = [](std::size_t, std::string_view piece) {
    return named_event("content_block_delta",
                       json::Object{{"type", "content_block_delta"},
                                    {"index", json::Value(0)},
                                    {"delta", json::Object{{"type", "text_delta"}, {"text", json::Value(piece)}}}});
  };
  shape.tail = {
      named_event("content_block_stop", json::Object{{"type", "content_block_stop"}, {"index", json::Value(0)}}),
      named_event("message_delta",
                  json::Object{{"type", "message_delta"},
                               {"delta", json::Object{{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                               {"usage", json::Object{{"output_tokens", json::Value(output)}}}}),
      named_event("message_stop", json::Object{{"type", "message_stop"}}),
  };
  // Read before the return statement, where accounts is moved away; argument evaluation order
  // would not guarantee a valid pointer there.
  const auto pace = accounts->chat_settings().pace;
  return event_stream_reply(reply_stream(std::move(accounts), std::move(pieces), pace, std::move(shape)));
}

// Answers a Responses request. Unlike a Messages stream, this one repeats the full text in its
// closing events and numbers every event.
Reply responses_reply(std::shared_ptr<ModelAccounts> accounts, const json::Value& request, std::size_t request_bytes) {
  if (auto refused = refuse_model(*accounts, Api::OpenAi, request)) return std::move(*refused);
  const json::Value* input = request.find("input");
  if (!input || !(input->is_string() || input->is_array())) {
    return api_error(Api::OpenAi, 400, "input: a string or an array is required");
  }
  const std::string& model = request.find("model")->as_string();
  std::vector<std::string> pieces = reply_pieces(*accounts, model);
  // Joined before the pieces are moved into the stream, as the tail events need the whole text.
  const std::string text = joined(pieces);
  const std::uint64_t reply_number = accounts->next_reply();
  const std::string id = "resp_sandbox_" + std::to_string(reply_number);
  const std::string item_id = "msg_sandbox_" + std::to_string(reply_number);
  const json::Value usage = response_usage(token_estimate(request_bytes), token_estimate(text.size()));
  const json::Value done_item = message_item(item_id, "completed", json::Array{output_text(text)});
  // Built ahead of the branch because both forms use it: it is the whole reply's body and the
  // payload of the stream's last event.
  json::Value completed = response_object(id, model, "completed", json::Array{done_item}, usage);

  if (!streamed(request)) return text_reply(200, "application/json", json::write(completed));

  // Every event carries its place in the stream; the pieces' places follow the head's.
  auto event = [](std::string_view type, std::size_t sequence, json::Object fields) {
    json::Object data{{"type", json::Value(type)}, {"sequence_number", json::Value(sequence)}};
    for (auto& field : fields) data.push_back(std::move(field));
    return named_event(type, json::Value(std::move(data)));
  };
  // Adds the fields that tie a text event to its item and content part. The item id is captured by
  // copy because shape.piece keeps this lambda after the function returns.
  auto located = [item_id](json::Object fields) {
    json::Object out{
        {"item_id", json::Value(item_id)}, {"output_index", json::Value(0)}, {"content_index", json::Value(0)}};
    for (auto& field : fields) out.push_back(std::move(field));
    return out;
  };
  StreamShape shape;
  shape.head = {
      event("response.created", 0,
            {{"response", response_object(id, model, "in_progress", json::Array{}, nullptr)}}),
      event("response.output_item.added", 1,
            {{"output_index", json::Value(0)}, {"item", message_item(item_id, "in_progress", json::Array{})}}),
      event("response.content_part.added", 2, located({{"part", output_text("")}})),
  };
  // Sequence number of the first tail event, computed while pieces still holds its elements. With
  // 3 head events and 5 pieces, the deltas take 3 to 7 and the tail 8 to 11.
  const std::size_t first_tail = shape.head.size() + pieces.size();
  // Copies the two helpers and the head's size, so nothing refers to this function's locals when
  // the stream later calls it.
  shape.piece = [event, located, base = shape.head.size()](std::size_t index, std::string_view piece) {
    return event("response.output_text.delta", base + index, located({{"delta", json::Value(piece)}}));
  };
  // Closes in the reverse order of opening: the text, its part, the item, then the response.
  // Adding an event to the head shifts these numbers by itself, but one inserted here needs the
  // later offsets raised.
  shape.tail = {
      event("response.output_text.done", first_tail, located({{"text", json::Value(text)}})),
      event("response.content_part.done", first_tail + 1, located({{"part", output_text(text)}})),
      event("response.output_item.done", first_tail + 2, {{"output_index", json::Value(0)}, {"item", done_item}}),
      event("response.completed", first_tail + 3, {{"response", std::move(completed)}}),
  };
  const auto pace = accounts->chat_settings().pace;
  return event_stream_reply(reply_stream(std::move(accounts), std::move(pieces), pace, std::move(shape)));
}

}  // namespace quorlane::sandbox
