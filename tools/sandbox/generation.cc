// The relay's workbench endpoints: the streamed chat reply and the image generation, each with
// the faults its model id picks.

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/base64.h"
#include "common/json.h"
#include "sandbox/conversation.h"
#include "sandbox/relay.h"

namespace quorlane::sandbox {
namespace {

using namespace std::chrono_literals;

// The most that GenerationExchange keeps of a request body; a request that goes past it is
// answered with 413.
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;
// Long enough that a client's own timeout ends the wait first. The Stalling body and the writer's
// pause both work in milliseconds, so it is converted there.
constexpr auto kStallPause = std::chrono::hours(1);

// A 3x2 baseline JPEG and a 3x2 lossy WebP, the workbench tests' own fixtures.
constexpr std::string_view kJpeg3x2{
    "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01"
    "\x00\x01\x00\x00\xff\xdb\x00\x43\x00\x06\x04\x05\x06\x05\x04\x06"
    "\x06\x05\x06\x07\x07\x06\x08\x0a\x10\x0a\x0a\x09\x09\x0a\x14\x0e"
    "\x0f\x0c\x10\x17\x14\x18\x18\x17\x14\x16\x16\x1a\x1d\x25\x1f\x1a"
    "\x1b\x23\x1c\x16\x16\x20\x2c\x20\x23\x26\x27\x29\x2a\x29\x19\x1f"
    "\x2d\x30\x2d\x28\x30\x25\x28\x29\x28\xff\xdb\x00\x43\x01\x07\x07"
    "\x07\x0a\x08\x0a\x13\x0a\x0a\x13\x28\x1a\x16\x1a\x28\x28\x28\x28"
    "\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28"
    "\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28"
    "\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\x28\xff\xc0"
    "\x00\x11\x08\x00\x02\x00\x03\x03\x01\x22\x00\x02\x11\x01\x03\x11"
    "\x01\xff\xc4\x00\x1f\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09"
    "\x0a\x0b\xff\xc4\x00\xb5\x10\x00\x02\x01\x03\x03\x02\x04\x03\x05"
    "\x05\x04\x04\x00\x00\x01\x7d\x01\x02\x03\x00\x04\x11\x05\x12\x21"
    "\x31\x41\x06\x13\x51\x61\x07\x22\x71\x14\x32\x81\x91\xa1\x08\x23"
    "\x42\xb1\xc1\x15\x52\xd1\xf0\x24\x33\x62\x72\x82\x09\x0a\x16\x17"
    "\x18\x19\x1a\x25\x26\x27\x28\x29\x2a\x34\x35\x36\x37\x38\x39\x3a"
    "\x43\x44\x45\x46\x47\x48\x49\x4a\x53\x54\x55\x56\x57\x58\x59\x5a"
    "\x63\x64\x65\x66\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78\x79\x7a"
    "\x83\x84\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99"
    "\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7"
    "\xb8\xb9\xba\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5"
    "\xd6\xd7\xd8\xd9\xda\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf1"
    "\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xff\xc4\x00\x1f\x01\x00\x03"
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x01"
    "\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff\xc4\x00\xb5\x11\x00"
    "\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77\x00"
    "\x01\x02\x03\x11\x04\x05\x21\x31\x06\x12\x41\x51\x07\x61\x71\x13"
    "\x22\x32\x81\x08\x14\x42\x91\xa1\xb1\xc1\x09\x23\x33\x52\xf0\x15"
    "\x62\x72\xd1\x0a\x16\x24\x34\xe1\x25\xf1\x17\x18\x19\x1a\x26\x27"
    "\x28\x29\x2a\x35\x36\x37\x38\x39\x3a\x43\x44\x45\x46\x47\x48\x49"
    "\x4a\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69"
    "\x6a\x73\x74\x75\x76\x77\x78\x79\x7a\x82\x83\x84\x85\x86\x87\x88"
    "\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2\xa3\xa4\xa5\xa6"
    "\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4"
    "\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe2"
    "\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9"
    "\xfa\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\xf3"
    "\xaa\x28\xa2\xbe\x38\xfe\x91\x3f\xff\xd9",
    634};
// The length is given because the bytes contain zeros: a view built from the bare literal would
// end at the first one. It has to be changed together with the bytes.
constexpr std::string_view kWebp3x2{
    "\x52\x49\x46\x46\x3c\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x20"
    "\x30\x00\x00\x00\xd0\x01\x00\x9d\x01\x2a\x03\x00\x02\x00\x01\x40"
    "\x26\x25\xa0\x02\x74\xba\x01\xf8\x00\x03\xb0\x00\xfe\xf2\xeb\x7f"
    "\xfc\xd8\x15\xcd\x73\xef\xf7\xff\xd2\xe0\xfd\x2e\x0f\xd2\xe0\xff"
    "\xd2\x90\x00\x00",
    68};

// The content length is taken from the body, so an error or JSON answer made here is always a
// whole message.
Reply json_reply(unsigned status, std::string body) {
  return text_reply(status, "application/json", std::move(body));
}

// --- PNG made in code --------------------------------------------------------------------------

std::uint32_t crc32(std::string_view bytes) {
  // Built once, on first use; the initialisation of a local static is thread-safe, so server
  // threads may arrive here together. Entry n is the effect of shifting the byte n through the
  // reflected polynomial, one bit per inner step.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // The register starts as all ones and is inverted at the end, as PNG requires. Empty input
  // therefore gives 0xffffffff ^ 0xffffffff = 0.
  std::uint32_t c = 0xffffffffu;
  for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Most significant byte first, the order PNG uses for its numbers and zlib for its checksum: 4096
// becomes 00 00 10 00.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length field counts the data alone, while the checksum covers the type and the data. A chunk
// is thus 12 bytes longer than its data (4 length, 4 type, 4 checksum), which padded_png counts
// on.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  png.append(typed);
  put32(png, crc32(typed));
}

// Thirteen bytes: width, height and five single-byte settings. The explicit 5 keeps the zero bytes
// of the literal, which would otherwise end it after two.
std::string ihdr(std::uint32_t width, std::uint32_t height) {
  std::string data;
  put32(data, width);
  put32(data, height);
  data += std::string_view("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  return data;
}

// A zlib stream of stored blocks.
std::string zlib_stored(std::string_view raw) {
  // The two header bytes read as a big-endian number must be a multiple of 31: 0x7801 is 30721 =
  // 31 * 991.
  std::string out = "\x78\x01";
  // The two running sums of Adler-32, taken over the uncompressed bytes. The first starts at 1, so
  // empty input gives the checksum 1.
  std::uint32_t a = 1, b = 0;
  for (char c : raw) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t at = 0;
  // The body runs at least once, so empty input still yields the one final block that a valid
  // stream needs. A stored block's length has 16 bits, hence the split at 65535.
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    out.push_back(last ? '\x01' : '\x00');
    // The length goes out low byte first, followed by its complement, which decoders compare. For
    // the 12352 bytes of a sandbox picture (0x3040) the four bytes are 40 30 bf cf.
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xff));
    out.push_back(static_cast<char>((~n >> 8) & 0xff));
    out.append(raw.substr(at, n));
    at += n;
  } while (at < raw.size());
  // Unlike the block lengths, the checksum is big-endian, with the second sum in the upper half.
  put32(out, (b << 16) | a);
  return out;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// A PNG whose IEND is preceded by a private chunk that brings it to exactly `size` bytes.
std::string padded_png(std::string png, std::size_t size) {
  // An IEND chunk has no data, so it is exactly the last 12 bytes. It is taken off and put back
  // because no chunk may follow it.
  const std::string end = png.substr(png.size() - 12);
  png.resize(png.size() - 12);
  // The two twelves are the padding chunk's own overhead and the IEND to be restored. `size` must
  // be at least 12 more than the incoming picture, or this unsigned subtraction wraps. For a
  // 12420-byte picture and 20 MiB + 1 the room is 20971521 - 12408 - 24 = 20959089.
  const std::size_t room = size - png.size() - 12 - 12;
  // The lower-case first letter marks the chunk as ancillary, so decoders that don't know it skip
  // it and the picture stays valid.
  chunk(png, "qpAd", std::string(room, '\0'));
  png.append(end);
  return png;
}

// --- Chat -------------------------------------------------------------------------------------

std::string event(std::string_view piece) {
  // The piece is placed in a JSON string by the writer, so quotes and line breaks in it cannot end
  // the event early.
  std::string data = json::write(json::Object{
      {"choices", json::Array{json::Object{{"delta", json::Object{{"content", json::Value(piece)}}},
                                           {"index", json::Value(0)}}}}});
  // The blank line ends a server-sent event; without it a client would join this piece with the
  // next one.
  return "data: " + data + "\n\n";
}

// The event that ends a streamed reply's pieces, before [DONE].
constexpr std::string_view kFinishEvent =
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n";

// Only ASCII letters are lowered; the bytes of the Chinese words are all above that range and are
// compared as they stand. The search is for substrings, so "Drawer" also counts as asking for a
// picture.
bool asks_for_picture(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view word : {"画", "图", "draw", "picture", "image", "paint"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The reply made from the request's messages.
std::string default_reply(const json::Value& messages) {
  std::string user;
  std::string last_role, last_content;
  if (messages.is_array()) {
    for (const json::Value& m : messages.as_array()) {
      const json::Value* role = m.find("role");
      const json::Value* content = m.find("content");
      // Messages whose role or content is not a string, such as content given as a list of parts,
      // are passed over and cannot become the last message either.
      if (!role || !role->is_string() || !content || !content->is_string()) continue;
      // Later user messages overwrite earlier ones, so only the newest one decides. The last role
      // and content are kept apart from it, because a system message may follow the user's.
      if (role->as_string() == "user") user = content->as_string();
      last_role = role->as_string();
      last_content = content->as_string();
    }
  }
  // The workbench appends its marks after a blank line and a bracket.
  if (auto mark = user.find("\n\n["); mark != std::string::npos) user.resize(mark);
  // The directive counts only in the last readable message and only from the system role; the same
  // words earlier in the conversation change nothing.
  const bool directive = last_role == "system" && last_content.find("必须输出 image 块") != std::string::npos;
  // With the directive a picture is always promised, whatever the user wrote. Without it the
  // user's own words must ask for one.
  if (!directive && !asks_for_picture(user)) return "你好！想画点什么，告诉我就行。";
  // Only the directive can turn the action into an edit; a picture asked for by keyword is always
  // "generate".
  const bool edit = directive && last_content.find("action=edit") != std::string::npos;
  // The substitute prompt is reached only under the directive, since an empty user text contains
  // no picture word and has already got the greeting.
  const std::string spec = json::write(json::Object{{"action", json::Value(edit ? "edit" : "generate")},
                                                    {"prompt", json::Value(user.empty() ? "a quiet lake" : user)},
                                                    {"size", json::Value("1024x1024")}});
  return "好的，马上为你画出来。\n```image\n" + spec + "\n```";
}

// A body that sends its first half, then waits for good.
class Stalling final : public BodySource {
 public:
  // The writer asks for pause() before each next(): the first round has no pause and sends half
  // the text, rounded down, and the second sits in the long pause. `sent_` is what moves it from
  // one to the other.
  explicit Stalling(std::string text) : text_(std::move(text)) {}
  std::chrono::milliseconds pause() override {
    return sent_ ? std::chrono::duration_cast<std::chrono::milliseconds>(kStallPause) : 0ms;
  }
  std::optional<std::string> next() override {
    if (sent_) return std::nullopt;
    sent_ = true;
    return text_.substr(0, text_.size() / 2);
  }

 private:
  std::string text_;
  bool sent_ = false;
};


// Refusals come first, then the status fault, then the check of the messages. The lookup of the
// model below is dereferenced unchecked, so it relies on refuse_model turning away a request
// without a string model.
Reply chat_reply(std::shared_ptr<ModelAccounts> accounts, const json::Value& request, std::size_t request_bytes) {
  if (auto refused = refuse_model(*accounts, Api::OpenAi, request)) return std::move(*refused);
  const std::string& id = request.find("model")->as_string();
  if (id == chat_model::kStatus500) return api_error(Api::OpenAi, 500, "sandbox chat fault");
  const json::Value* messages = request.find("messages");
  if (!messages || !messages->is_array()) return api_error(Api::OpenAi, 400, "messages must be an array");

  // This is a private copy taken under the lock, so moving the script out below does not empty it
  // for later requests, and a setter called meanwhile does not alter this reply.
  auto settings = accounts->chat_settings();
  std::vector<std::string> pieces =
      settings.script.empty() ? split_pieces(default_reply(*messages)) : std::move(settings.script);
  // A request that doesn't stream gets the pieces joined into one completion. It returns before
  // the cut, stall, framing and slow-start ids are looked at, so those act only on streamed
  // replies.
  if (!streamed(request)) {
    const std::string text = joined(pieces);
    // Both counts are estimates from byte sizes: the whole request body for the prompt, the joined
    // text for the completion.
    const std::uint64_t prompt = token_estimate(request_bytes), completion = token_estimate(text.size());
    return json_reply(
        200, json::write(json::Object{
                 {"id", json::Value("chatcmpl-sandbox-" + std::to_string(accounts->next_reply()))},
                 {"object", "chat.completion"},
                 {"created", json::Value(unix_seconds())},
                 {"model", json::Value(id)},
                 {"choices", json::Array{json::Object{
                                 {"index", json::Value(0)},
                                 {"message", json::Object{{"role", "assistant"}, {"content", json::Value(text)}}},
                                 {"finish_reason", "stop"}}}},
                 {"usage", json::Object{{"prompt_tokens", json::Value(prompt)},
                                        {"completion_tokens", json::Value(completion)},
                                        {"total_tokens", json::Value(prompt + completion)}}}}));
  }
  std::optional<std::size_t> break_after;
  // Both ids that start this way send a body without framing; the second also cuts it after a
  // number of pieces.
  const bool unframed = id == chat_model::kUnframed || id.starts_with(chat_model::kCutUnframedAfterPrefix);
  for (std::string_view prefix : {chat_model::kBreakAfterPrefix, chat_model::kCutUnframedAfterPrefix}) {
    if (!id.starts_with(prefix)) continue;
    std::size_t n = 0;
    const std::string_view digits = std::string_view(id).substr(prefix.size());
    // The rest of the id must be a number to its last character. After the prefix, "3" sets the
    // cut to 3, while an empty rest, "3x" or a number too large for size_t gets the 404.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return api_error(Api::OpenAi, 404, "no such fault model", "model_not_found");
    }
    break_after = n;
  }
  StreamShape shape;
  shape.piece = [](std::size_t, std::string_view piece) { return event(piece); };
  // What follows the pieces of a reply that runs to its end: the finish event, then the [DONE]
  // mark.
  shape.tail = {std::string(kFinishEvent), "data: [DONE]\n\n"};
  Reply reply = event_stream_reply(reply_stream(std::move(accounts), std::move(pieces), settings.pace,
                                                std::move(shape), break_after, id == chat_model::kStall));
  // With no length and no chunks, the end of the connection is the only thing that ends the body.
  if (unframed) reply.framing = Framing::Close;
  // An incomplete reply makes the writer stop without the mark that ends the body, and the
  // connection is then closed.
  reply.complete = !break_after;
  // A body that ends with the connection has no other sign of being cut than the missing TLS
  // close_notify. It is therefore withheld only when the reply is both unframed and cut; an
  // unframed reply that runs to its end still closes properly.
  reply.close_notify = !(unframed && break_after);
  if (id == chat_model::kSlowStart) reply.head_delay = std::chrono::milliseconds(chat_model::kSlowStartMs);
  return reply;
}

// --- Images -----------------------------------------------------------------------------------

std::string b64_json_body(std::string_view bytes, int copies = 1) {
  json::Array data;
  // Every copy encodes the same bytes, and the creation time below is constant, so equal arguments
  // give equal bodies.
  for (int i = 0; i < copies; ++i) data.push_back(json::Object{{"b64_json", json::Value(base64::encode(bytes))}});
  return json::write(json::Object{{"created", json::Value(1767225600)}, {"data", json::Value(std::move(data))}});
}

// The content type is taken as given and not compared with the bytes, which lets the callers below
// label one format as another.
Reply bytes_reply(std::string content_type, std::string body) {
  return text_reply(200, std::move(content_type), std::move(body));
}

// Any model id that matches none of the cases gets the plain PNG at the end, so an unknown id is
// not an error here.
Reply image_reply(ModelAccounts& accounts, const json::Value& request) {
  const json::Value* model = request.find("model");
  const json::Value* prompt = request.find("prompt");
  if (!model || !model->is_string() || !prompt || !prompt->is_string()) {
    return api_error(Api::Plain, 400, "model and prompt are required");
  }
  const std::string& id = model->as_string();
  namespace m = image_model;
  // Answered before the picture is made, so this id does not use up an image number. All the
  // others do, even those that send a fixed picture.
  if (id == m::kStatus500) return api_error(Api::Plain, 500, "sandbox image fault");
  const std::string png = sandbox_png(prompt->as_string(), accounts.next_image());

  if (id == m::kJpeg) return bytes_reply("image/jpeg", std::string(kJpeg3x2));
  if (id == m::kWebp) return bytes_reply("image/webp", std::string(kWebp3x2));
  if (id == m::kPngLabelledJson) return bytes_reply("application/json", png);
  if (id == m::kJsonLabelledPng) return bytes_reply("image/png", b64_json_body(png));
  if (id == m::kB64Json) {
    // Built by hand because text_reply would announce a length; here the same JSON goes out
    // chunked, piece by piece.
    Reply reply;
    reply.headers.emplace_back("content-type", "application/json");
    reply.framing = Framing::Chunked;
    reply.body = piece_body(b64_json_body(png));
    return reply;
  }
  // Twenty bytes are the signature (8), the first chunk's length and type (8) and the width (4),
  // so the picture ends before its height. The announced length is also 20: the transfer is whole,
  // only the picture is short.
  if (id == m::kCutHeader) return bytes_reply("image/png", png.substr(0, 20));
  // One byte over the limit in the id's name, with a picture that still decodes.
  if (id == m::kOver20MiB) return bytes_reply("image/png", padded_png(png, 20 * kMiB + 1));
  if (id == m::kOver32MiB) return bytes_reply("image/png", padded_png(png, 32 * kMiB + 1));
  // The header announces 4096 * 2048 = 8388608 pixels while the data holds 16 bytes, so the reply
  // itself stays tiny. The checksums are right, so a reader gets as far as the announced size.
  if (id == m::kOverPixels) {
    std::string big(kPngSignature);
    chunk(big, "IHDR", ihdr(4096, 2048));
    chunk(big, "IDAT", zlib_stored(std::string(16, '\0')));
    chunk(big, "IEND", "");
    return bytes_reply("image/png", std::move(big));
  }
  if (id == m::kTwoData) return json_reply(200, b64_json_body(png, 2));
  // One way or the other the text stops being valid base64 while the JSON around it still parses.
  if (id == m::kBadBase64) {
    std::string body = b64_json_body(png);
    const auto pad = body.find("=\"");
    if (pad != std::string::npos) {
      body.erase(pad, 1);  // drops the padding
    } else {
      // A sandbox picture is 12420 bytes, a multiple of 3, so its base64 has no padding and this
      // branch is taken. The 12 is the length of the searched text, which puts the "!" just inside
      // the opening quote; the search expects the writer to leave no space after the colon.
      body.insert(body.find("\"b64_json\":\"") + 12, "!");
    }
    return json_reply(200, std::move(body));
  }
  if (id == m::kStall) {
    Reply reply;
    reply.headers.emplace_back("content-type", "image/png");
    // The full length is announced but Stalling sends only half, so the client goes on waiting for
    // the remainder.
    reply.content_length = png.size();
    reply.body = std::make_unique<Stalling>(png);
    return reply;
  }
  Reply reply = bytes_reply("image/png", png);
  if (id == m::kSlowStart) reply.head_delay = std::chrono::milliseconds(m::kSlowStartMs);
  return reply;
}

// One request to the workbench endpoints. The constructor copies what it needs from the head and
// checks the key, body() gathers the frames, and reply() answers and then hands a record of the
// request to the accounts, whether it was served or refused.
class GenerationExchange final : public Exchange {
 public:
  GenerationExchange(const Request& request, std::shared_ptr<ModelAccounts> accounts)
      : accounts_(std::move(accounts)), key_(accounts_->check_key(request)) {
    received_.target = request.target;
    received_.method = request.method;
    received_.headers = request.headers;
    // Header names arrive in lower case, so plain comparison is enough. If a header is repeated,
    // the last value is kept.
    for (const auto& [name, value] : request.headers) {
      if (name == "authorization") received_.authorization = value;
      if (name == "connection") received_.connection = value;
    }
    // Without a query find() gives npos, and the substring is then the whole target.
    path_ = received_.target.substr(0, received_.target.find('?'));
    // Selects the shape of error bodies; a path that is neither of the two named here gets the
    // OpenAI form.
    api_ = path_ == "/v1/messages" ? Api::Anthropic : path_ == "/v1/images/generations" ? Api::Plain : Api::OpenAi;
  }

  void body(std::string_view frame) override {
    // A frame that would pass the limit is dropped whole and the flag stays set, so reading
    // continues to the end of the request but memory stays bounded.
    if (body_.size() + frame.size() > kMaxRequestBody) {
      too_large_ = true;
      return;
    }
    body_.append(frame);
  }

  Reply reply() override {
    std::optional<json::Value> request;
    if (!too_large_) {
      // Text that does not parse and JSON that is not an object both leave `request` empty, which
      // answer() turns into a 400.
      if (auto parsed = json::parse(body_); parsed && parsed->is_object()) request = std::move(*parsed);
    }
    // This has to precede the moves below: answer() still reads the body's size and the recorded
    // method and target.
    Reply reply = answer(request);
    const json::Value* model = request ? request->find("model") : nullptr;
    if (model && model->is_string()) received_.model = model->as_string();
    // An oversized body is recorded as empty, not as the part that fitted.
    received_.body = too_large_ ? std::string() : std::move(body_);
    received_.key = key_;
    received_.status = reply.status;
    accounts_->record(std::move(received_));
    return reply;
  }

 private:
  // The reply to the request whose body, when it reads as a JSON object, is `request`.
  Reply answer(const std::optional<json::Value>& request) {
    // The order decides which error wins: the method, then the key, then the size, then the JSON.
    // A request with a wrong key learns nothing about its body.
    if (received_.method != "POST") return api_error(api_, 405, "method not allowed");
    if (key_ != ModelAccounts::Key::Matched) {
      return api_error(api_, 401, api_ == Api::Anthropic ? "invalid x-api-key" : "invalid api key",
                       api_ == Api::OpenAi ? "invalid_api_key" : "");
    }
    if (too_large_) return api_error(api_, 413, "request body too large");
    if (!request) return api_error(api_, 400, "the body must be a JSON object");
    if (path_ == "/v1/chat/completions") return chat_reply(accounts_, *request, body_.size());
    if (path_ == "/v1/messages") return messages_reply(accounts_, *request, body_.size());
    if (path_ == "/v1/responses") return responses_reply(accounts_, *request, body_.size());
    // The whole target is compared, query included, so another parameter or a second one is
    // refused. Paths matched by none of the lines above end here as well.
    if (received_.target != "/v1/images/generations?response_format=binary") {
      return api_error(api_, 400, "only response_format=binary is served");
    }
    return image_reply(*accounts_, *request);
  }

  // Must stay declared before `key_`: members are initialised in declaration order, and the
  // initialiser of `key_` calls through this pointer.
  std::shared_ptr<ModelAccounts> accounts_;
  ModelAccounts::Received received_;
  ModelAccounts::Key key_;
  std::string path_;
  Api api_;
  std::string body_;
  bool too_large_ = false;
};

}  // namespace

// The same prompt and counter always give the same bytes. Every picture is 64x64 and 12420 bytes
// long, whatever the prompt, because the pixel data is stored uncompressed.
std::string sandbox_png(std::string_view prompt, std::uint64_t counter) {
  std::uint64_t seed = 1469598103934665603ull;  // FNV-1a of the prompt, then the counter
  for (char c : prompt) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  // The counter is mixed in last, so repeating a prompt with the next counter gives other colours.
  seed = (seed ^ counter) * 1099511628211ull;
  // The low 48 bits of the seed, a byte each: the first three are the red, green and blue of one
  // corner, the last three those of the opposite corner.
  const std::array<unsigned char, 6> colours = {
      static_cast<unsigned char>(seed), static_cast<unsigned char>(seed >> 8), static_cast<unsigned char>(seed >> 16),
      static_cast<unsigned char>(seed >> 24), static_cast<unsigned char>(seed >> 32),
      static_cast<unsigned char>(seed >> 40)};
  constexpr std::uint32_t kSide = 64;
  std::string raw;
  // Each row is one filter byte and 64 * 3 colour bytes, so the total is 64 * 193 = 12352.
  raw.reserve(kSide * (1 + kSide * 3));
  for (std::uint32_t y = 0; y < kSide; ++y) {
    raw.push_back('\0');  // no filter
    for (std::uint32_t x = 0; x < kSide; ++x) {
      for (int c = 0; c < 3; ++c) {  // a diagonal blend of the two colours
        const unsigned from = colours[c], to = colours[c + 3];
        // The weights always add up to 126. At x = y = 0 the pixel is exactly `from`, at x = y =
        // 63 exactly `to`, and no value in between can leave 0 to 255.
        raw.push_back(static_cast<char>((from * (2 * kSide - 2 - x - y) + to * (x + y)) / (2 * kSide - 2)));
      }
    }
  }
  std::string png(kPngSignature);
  chunk(png, "IHDR", ihdr(kSide, kSide));
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

std::unique_ptr<Exchange> generation_exchange(const Request& request, std::shared_ptr<ModelAccounts> accounts) {
  return std::make_unique<GenerationExchange>(request, std::move(accounts));
}

// The script stays in force for all later chat requests; an empty one brings back the reply made
// from the messages.
void ModelAccounts::set_chat_script(std::vector<std::string> pieces) {
  std::lock_guard lock(mutex_);
  chat_script_ = std::move(pieces);
}

void ModelAccounts::set_chat_pace(std::chrono::milliseconds pace) {
  std::lock_guard lock(mutex_);
  chat_pace_ = pace;
}

ModelAccounts::ChatSettings ModelAccounts::chat_settings() const {
  std::lock_guard lock(mutex_);
  return {chat_script_, chat_pace_};
}

void ModelAccounts::record_piece(std::string text) {
  std::lock_guard lock(mutex_);
  // The time is read while the lock is held, so the entries' times never run backwards along the
  // list, even with several replies streaming at once.
  sent_pieces_.push_back({std::move(text), std::chrono::steady_clock::now()});
}

std::vector<ModelAccounts::SentPiece> ModelAccounts::sent_pieces() const {
  std::lock_guard lock(mutex_);
  return sent_pieces_;
}

// Incremented and read under one lock, so two requests served at the same time cannot get the same
// number.
std::uint64_t ModelAccounts::next_image() {
  std::lock_guard lock(mutex_);
  return ++images_;
}

std::uint64_t ModelAccounts::next_reply() {
  std::lock_guard lock(mutex_);
  return ++replies_;
}

}  // namespace quorlane::sandbox
