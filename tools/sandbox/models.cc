// The relay's model endpoints: "/v1/models" and "/v1/usage" for accounts named by bearer keys,
// and the reserved keys that turn an answer into a fault.

#include <algorithm>
#include <array>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "common/json.h"
#include "common/random.h"
#include "common/time.h"
#include "sandbox/conversation.h"
#include "sandbox/relay.h"

namespace quorlane::sandbox {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// The accepted period tokens, compared as whole strings and case-sensitively by usage_query. The
// chosen one is only echoed in the answer; no figure depends on it.
constexpr std::array<std::string_view, 8> kPeriods = {"1h", "12h", "24h", "7d",
                                                      "30d", "today", "this_week", "this_month"};

// Chosen from the path in catalog_or_usage, where Usage is what remains after the two catalog
// paths. The caller must therefore have turned away other paths first.
enum class Endpoint { Models, ImageModels, Usage };

// Both views point at string literals, so the table owns nothing and stays valid for the whole
// run. The kind is the text that follows the malformed prefix in a key, and the body is sent byte
// for byte.
struct Malformed {
  std::string_view kind;
  std::string_view body;
};

// Each one breaks exactly one rule of the catalog reader.
constexpr Malformed kBadCatalogs[] = {
    {"catalog-not-json", "{\"data\": [{\"id\": \"m1\"}"},
    {"catalog-null", "null"},
    {"catalog-array", "[{\"id\": \"m1\"}]"},
    {"catalog-trailing", "{\"data\": [{\"id\": \"m1\"}]} x"},
    {"catalog-no-data", "{\"models\": [{\"id\": \"m1\"}]}"},
    {"catalog-data-twice", "{\"data\": [{\"id\": \"m1\"}], \"data\": [{\"id\": \"m2\"}]}"},
    {"catalog-data-null", "{\"data\": null}"},
    {"catalog-element-not-object", "{\"data\": [\"m1\"]}"},
    {"catalog-id-missing", "{\"data\": [{\"name\": \"m1\"}]}"},
    {"catalog-id-twice", "{\"data\": [{\"id\": \"m1\", \"id\": \"m2\"}]}"},
    {"catalog-id-number", "{\"data\": [{\"id\": 7}]}"},
    {"catalog-id-leading-space", "{\"data\": [{\"id\": \" m1\"}]}"},
    {"catalog-id-control", "{\"data\": [{\"id\": \"m\\t1\"}]}"},
    {"catalog-id-empty", "{\"data\": [{\"id\": \"\"}]}"},
    {"catalog-not-utf8", "{\"data\": [{\"id\": \"m\xff\"}]}"},
};

// The inside of an object without its braces, so that a case can put members before or after it.
constexpr std::string_view kUsageRows =
    "\"summary\": {\"requests\": 1, \"prompt_tokens\": 2, \"completion_tokens\": 3, \"cost\": 0.5}, "
    "\"by_model\": []";

// Each one breaks exactly one rule of the usage reader; PERIOD stands for the requested token.
const std::vector<std::pair<std::string, std::string>>& bad_usages() {
  // Built on the first call and then shared. Initialization of a local static is thread-safe, and
  // the returned reference stays valid, but callers that need to change a body must copy it.
  static const std::vector<std::pair<std::string, std::string>> kBodies = [] {
    const std::string rows(kUsageRows);
    // Also without braces: each case supplies its own, which lets one leave out the closing brace,
    // wrap the members in an array or append one more member.
    const std::string ok = "\"period\": \"PERIOD\", " + rows;
    std::string many_rows = "[";
    // Makes 65 rows, m0 to m64, with distinct model names so that the number of rows is the only
    // thing wrong. The comma goes before each row but the first.
    for (int i = 0; i < 65; ++i) {
      if (i) many_rows += ",";
      many_rows += "{\"model\": \"m" + std::to_string(i) +
                   "\", \"requests\": 1, \"prompt_tokens\": 1, \"completion_tokens\": 1, \"cost\": 0}";
    }
    many_rows += "]";
    std::string many_quotas = "[";
    // Makes 33 quotas, p0 to p32, again with distinct names and otherwise ordinary values.
    for (int i = 0; i < 33; ++i) {
      if (i) many_quotas += ",";
      many_quotas += "{\"provider\": \"p" + std::to_string(i) +
                     "\", \"period\": \"day\", \"used\": 1, \"limit\": 5, \"unit\": \"usd\", "
                     "\"resets_at\": \"2026-01-01T00:00:00Z\"}";
    }
    many_quotas += "]";
    // Stops right after "model": so that a case can write the model's value itself. Whoever uses
    // it must also close the row, the array and the outer object, which is why those cases end in
    // "}]}".
    const std::string row_head = "\"period\": \"PERIOD\", \"summary\": {\"requests\": 1, \"prompt_tokens\": 2, "
                                 "\"completion_tokens\": 3, \"cost\": 0.5}, \"by_model\": [{\"model\": ";
    return std::vector<std::pair<std::string, std::string>>{
        {"usage-not-json", "{" + ok},
        {"usage-array", "[" + ok + "]"},
        {"usage-trailing", "{" + ok + "} x"},
        {"usage-bom", "\xEF\xBB\xBF{" + ok + "}"},
        {"usage-no-period", "{" + rows + "}"},
        {"usage-period-unknown", "{\"period\": \"2w\", " + rows + "}"},
        {"usage-period-other", "{\"period\": \"OTHER\", " + rows + "}"},
        {"usage-window-and-as-of",
         "{\"period\": {\"end\": \"2026-01-08T00:00:00Z\"}, \"as_of\": \"2026-01-08T00:00:00Z\", " + rows + "}"},
        {"usage-window-without-end", "{\"period\": {\"start\": \"2026-01-01T00:00:00Z\"}, " + rows + "}"},
        {"usage-no-summary", "{\"period\": \"PERIOD\", \"by_model\": []}"},
        {"usage-summary-and-total",
         "{" + ok + ", \"total\": {\"requests\": 1, \"promptTokens\": 2, \"completionTokens\": 3, \"cost\": 0.5}}"},
        {"usage-no-rows",
         "{\"period\": \"PERIOD\", \"summary\": {\"requests\": 1, \"prompt_tokens\": 2, \"completion_tokens\": 3, "
         "\"cost\": 0.5}}"},
        {"usage-both-rows", "{" + ok + ", \"byModel\": []}"},
        {"usage-too-many-rows",
         "{\"period\": \"PERIOD\", \"summary\": {\"requests\": 1, \"prompt_tokens\": 2, "
         "\"completion_tokens\": 3, \"cost\": 0.5}, \"by_model\": " + many_rows + "}"},
        {"usage-too-many-quotas", "{" + ok + ", \"quotas\": " + many_quotas + "}"},
        {"usage-count-fraction",
         "{\"period\": \"PERIOD\", \"summary\": {\"requests\": 5.0, \"prompt_tokens\": 2, \"completion_tokens\": 3, "
         "\"cost\": 0.5}, \"by_model\": []}"},
        {"usage-count-negative",
         "{\"period\": \"PERIOD\", \"summary\": {\"requests\": -1, \"prompt_tokens\": 2, \"completion_tokens\": 3, "
         "\"cost\": 0.5}, \"by_model\": []}"},
        {"usage-count-overflow",
         "{\"period\": \"PERIOD\", \"summary\": {\"requests\": 9223372036854775808, \"prompt_tokens\": 2, "
         "\"completion_tokens\": 3, \"cost\": 0.5}, \"by_model\": []}"},
        {"usage-amount-string",
         "{\"period\": \"PERIOD\", \"summary\": {\"requests\": 1, \"prompt_tokens\": 2, \"completion_tokens\": 3, "
         "\"cost\": \"0.5\"}, \"by_model\": []}"},
        {"usage-amount-negative",
         "{\"period\": \"PERIOD\", \"summary\": {\"requests\": 1, \"prompt_tokens\": 2, \"completion_tokens\": 3, "
         "\"cost\": -0.01}, \"by_model\": []}"},
        {"usage-sensitive-key", "{" + ok + ", \"access_token\": \"sandbox-usage-marker\"}"},
        {"usage-kelvin-key", "{" + ok + ", \"\\u212Aey\": \"sandbox-usage-marker\"}"},
        {"usage-empty-key", "{" + ok + ", \"\": 1}"},
        {"usage-duplicate-key", "{" + ok + ", \"note\": 1, \"note\": 2}"},
        {"usage-secret-in-api-key", "{" + ok + ", \"apiKey\": {\"secret\": \"sandbox-usage-marker\"}}"},
        {"usage-nested-in-row", "{" + row_head + "\"m1\", \"requests\": 1, \"prompt_tokens\": 1, "
                                "\"completion_tokens\": 1, \"cost\": 0, \"note\": {\"a\": 1}}]}"},
        {"usage-bad-model-id", "{" + row_head + "\" sandbox-usage-marker\", \"requests\": 1, \"prompt_tokens\": 1, "
                               "\"completion_tokens\": 1, \"cost\": 0}]}"},
        {"usage-bad-timestamp", "{" + ok + ", \"as_of\": \"yesterday\"}"},
        {"usage-quota-unit", "{" + ok + ", \"quota\": {\"used\": 1, \"unit\": \"euro\"}}"},
        {"usage-provider-limit-zero",
         "{" + ok + ", \"quotas\": [{\"provider\": \"p\", \"period\": \"day\", \"used\": 1, \"limit\": 0, "
         "\"unit\": \"usd\", \"resets_at\": \"2026-01-01T00:00:00Z\"}]}"},
        {"usage-not-utf8", "{" + ok + ", \"note\": \"\xff\"}"},
    };
  }();
  return kBodies;
}

// The body is not parsed or rewritten on the way, so broken JSON, invalid UTF-8 and padding reach
// the client unchanged.
Reply json_body_reply(unsigned status, std::string body) {
  return text_reply(status, "application/json", std::move(body));
}

// Takes no lock itself: when `ids` is one of the account lists, the caller must hold the mutex
// until this returns. An empty list gives an empty "data" array, not a missing one.
std::string catalog_body(const std::vector<std::string>& ids, bool with_vanishing) {
  json::Array data;
  auto add = [&](std::string_view id) {
    data.push_back(json::Object{{"id", json::Value(id)},
                                {"object", json::Value("model")},
                                {"created", json::Value(1767225600)},
                                {"owned_by", json::Value("sandbox")}});
  };
  for (std::string_view id : ids) add(id);
  // The extra model comes last, so the order of the regular ids is the same whether or not it is
  // present.
  if (with_vanishing) add(fault_key::kVanishingModel);
  return json::write(json::Object{{"object", json::Value("list")}, {"data", json::Value(std::move(data))}});
}

// The figures are constant; only the period and "as_of" follow the request. The summary is the sum
// of the two rows: 42 + 8 = 50 requests, 12000 + 2500 = 14500 prompt tokens, 3400 + 700 = 4100
// completion tokens and 1.25 + 0.5 = 1.75 cost. A change to a row must be carried into the summary
// by hand.
std::string usage_body(std::string_view period, std::string_view end) {
  json::Array rows;
  rows.push_back(json::Object{{"model", json::Value("gpt-sandbox-large")},
                              {"requests", json::Value(42)},
                              {"prompt_tokens", json::Value(12000)},
                              {"completion_tokens", json::Value(3400)},
                              {"cost", json::Value(1.25)}});
  rows.push_back(json::Object{{"model", json::Value("claude-sandbox-sonnet")},
                              {"requests", json::Value(8)},
                              {"prompt_tokens", json::Value(2500)},
                              {"completion_tokens", json::Value(700)},
                              {"cost", json::Value(0.5)}});
  json::Array quotas;
  // The amount used here and in the single "quota" below equals the summary's cost of 1.75, so the
  // parts of the answer agree with each other.
  quotas.push_back(json::Object{{"provider", json::Value("sandbox-provider")},
                                {"period", json::Value("month")},
                                {"used", json::Value(1.75)},
                                {"limit", json::Value(100)},
                                {"unit", json::Value("usd")},
                                {"resets_at", json::Value("2027-01-01T00:00:00Z")}});
  return json::write(json::Object{
      {"period", json::Value(period)},
      {"as_of", json::Value(end)},
      {"summary", json::Object{{"requests", json::Value(50)},
                               {"prompt_tokens", json::Value(14500)},
                               {"completion_tokens", json::Value(4100)},
                               {"cost", json::Value(1.75)}}},
      {"by_model", json::Value(std::move(rows))},
      {"quota", json::Object{{"used", json::Value(1.75)},
                             {"limit", json::Value(25)},
                             {"unit", json::Value("usd")},
                             {"resets_at", json::Value("2027-01-01T00:00:00Z")}}},
      {"quotas", json::Value(std::move(quotas))},
  });
}

// "period=P&start=S&end=E" exactly; the period token and the end, or nothing.
std::optional<std::pair<std::string, std::string>> usage_query(std::string_view query) {
  // The order is fixed: the loop expects pair i to begin with name i, so the same parameters in
  // another order are refused.
  constexpr std::array<std::string_view, 3> kNames = {"period=", "start=", "end="};
  std::array<std::string_view, 3> values;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The first two pairs must be followed by "&" and the last must not be. With "period=7d"
    // alone, i is 0 and no "&" is found, so both sides are true and the query is refused; a fourth
    // pair makes both sides false at i = 2 and is refused too.
    if ((i + 1 < kNames.size()) == (amp == std::string_view::npos)) return std::nullopt;
    if (!pair.starts_with(kNames[i])) return std::nullopt;
    // Values are taken as written, with no percent-decoding, so the timestamps must arrive with
    // their colons unescaped.
    values[i] = pair.substr(kNames[i].size());
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  if (std::find(kPeriods.begin(), kPeriods.end(), values[0]) == kPeriods.end()) return std::nullopt;
  // The start is checked for its form only and is not returned; the two times are not compared
  // with each other.
  if (!time::parse_rfc3339(values[1]) || !time::parse_rfc3339(values[2])) return std::nullopt;
  // Copies, because the views point into the caller's query text.
  return std::pair{std::string(values[0]), std::string(values[2])};
}

// A body of exactly `size` bytes: the valid body padded with white space.
std::string padded(std::string body, std::size_t size) {
  // JSON allows white space after the value, so the padded text still parses and size is the only
  // thing that changes. A body already longer than `size` is returned as it is.
  if (body.size() < size) body.append(size - body.size(), ' ');
  return body;
}

// Sets no content length, so the client learns the size only by reading to the end. The status
// stays at the default of Reply.
Reply chunked_reply(std::string body) {
  Reply reply;
  reply.headers.emplace_back("content-type", "application/json");
  reply.framing = Framing::Chunked;
  reply.body = piece_body(std::move(body));
  return reply;
}

// Returns the first match, and the comparison is case-sensitive, so callers here pass lower-case
// names. An absent header and an empty one look the same to the caller.
std::string header(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace

// The names come without the malformed prefix; a caller puts the prefix in front to get a key that
// catalog_or_usage understands. They keep the order of the table.
std::vector<std::string> malformed_catalog_kinds() {
  std::vector<std::string> kinds;
  for (const Malformed& m : kBadCatalogs) kinds.emplace_back(m.kind);
  return kinds;
}

// The counterpart for the usage endpoint. The first use of the table, here or in an answer, builds
// the bodies.
std::vector<std::string> malformed_usage_kinds() {
  std::vector<std::string> kinds;
  for (const auto& [kind, body] : bad_usages()) kinds.push_back(kind);
  return kinds;
}

// An empty list of keys does not lock everyone out: known() then accepts any key that is not
// empty. Both catalogs start from the built-in ids until set_catalogs replaces them.
ModelAccounts::ModelAccounts(std::vector<std::string> keys)
    : keys_(std::move(keys)),
      chat_ids_(std::begin(kCatalogIds), std::end(kCatalogIds)),
      image_ids_(std::begin(kImageCatalogIds), std::end(kImageCatalogIds)) {}

// Swaps both lists under the mutex that serves() and the catalog answers take, so each of those
// sees an old list or a new one, never a half-replaced one. The count behind the shrinking catalog
// is left as it is.
void ModelAccounts::set_catalogs(std::vector<std::string> chat_ids, std::vector<std::string> image_ids) {
  std::lock_guard lock(mutex_);
  chat_ids_ = std::move(chat_ids);
  image_ids_ = std::move(image_ids);
}

// Turns 16 random bytes into 32 hexadecimal digits after the prefix. The key is not added to
// keys_; the caller has to hand it to an account object.
std::string ModelAccounts::generate_key() {
  auto bytes = random::bytes(16);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "sk-sandbox-";
  for (std::size_t i = 0; bytes && i < bytes->size(); ++i) {
    // The cast keeps a byte of 0x80 or more from becoming a negative index where char is signed.
    // For example, 0xAF gives 'a' (10) from the upper four bits and 'f' (15) from the lower.
    const auto b = static_cast<unsigned char>(bytes->data()[i]);
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

// Decides whether a key counts as matched, both for the catalog and usage answers and through
// check_key. It takes the mutex, so it must not be called with the mutex held.
bool ModelAccounts::known(std::string_view key) const {
  // Reserved keys pass even when a list of keys is set; otherwise the fault they ask for would be
  // hidden behind a 401.
  if (key.starts_with("sandbox-fault-")) return true;
  std::lock_guard lock(mutex_);
  if (keys_.empty()) return !key.empty();
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// Returns a copy made under the lock, so the caller can walk it while further requests are being
// recorded.
std::vector<ModelAccounts::Received> ModelAccounts::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Empties only what is held in memory. The request log file and the shrinking catalog's count are
// not touched.
void ModelAccounts::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
  sent_pieces_.clear();
}

// Generation requests go to an exchange of their own, which gets a pointer to this object and may
// outlive this call. The other paths are answered at once: the key is checked, the reply is built,
// the request is recorded and the reply is wrapped.
std::unique_ptr<Exchange> ModelAccounts::open(const Request& request) {
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path == "/v1/chat/completions" || path == "/v1/images/generations" || path == "/v1/messages" ||
      path == "/v1/responses") {
    std::shared_ptr<ModelAccounts> self = weak_from_this().lock();
    // An account object not owned by a shared pointer outlives its server by contract.
    if (!self) self = std::shared_ptr<ModelAccounts>(std::shared_ptr<void>(), this);
    return generation_exchange(request, std::move(self));
  }
  Received received{request.target, header(request, "authorization"), header(request, "connection"), request.method,
                    ""};
  // The verdict is taken for unknown paths as well, so a request that ends in 404 is still
  // recorded with the state of its key.
  received.key = check_key(request);
  received.headers = request.headers;
  Reply reply = path == "/v1/models" || path == "/v1/models/image" || path == "/v1/usage"
                    ? catalog_or_usage(request, received.key)
                    : api_error(Api::Plain, 404, "no such endpoint");
  // Must be set before record(), which takes the entry away. It is the status of the reply as
  // built; a body cut short later does not show in it.
  received.status = reply.status;
  // Recording comes before the exchange is returned, so a client that has its answer can already
  // find the request in received().
  record(std::move(received));
  return fixed_exchange(std::move(reply));
}

// Tells a missing key from an unknown one. "Bearer " must match in exactly this case; another
// scheme, or nothing after the prefix, counts as no key.
ModelAccounts::Key ModelAccounts::check_key(const Request& request) const {
  constexpr std::string_view kBearer = "Bearer ";
  std::string key = header(request, "authorization");
  if (key.starts_with(kBearer)) {
    key.erase(0, kBearer.size());
  } else {
    key.clear();
  }
  // Only the messages path falls back to "x-api-key", and only when no bearer key was found. When
  // both are sent, the bearer key decides.
  if (key.empty() && std::string_view(request.target).substr(0, request.target.find('?')) == "/v1/messages") {
    key = header(request, "x-api-key");
  }
  if (key.empty()) return Key::Missing;
  return known(key) ? Key::Matched : Key::Unknown;
}

// Looks only in the chat catalog; an id that is listed solely among the image models gives false.
bool ModelAccounts::serves(std::string_view model) const {
  std::lock_guard lock(mutex_);
  return std::find(chat_ids_.begin(), chat_ids_.end(), model) != chat_ids_.end();
}

// The file is opened before the mutex is taken, so a failed open returns early and leaves the
// current log in use. An empty path skips the open and stores an empty descriptor, which turns
// logging off. An existing file is appended to, not truncated.
std::expected<void, Error> ModelAccounts::set_request_log(const std::filesystem::path& path) {
  fs::Fd log;
  if (!path.empty()) {
    auto opened = fs::open(path, O_WRONLY | O_APPEND | O_CREAT, 0644, quorlane::fs::Os::system());
    if (!opened) return std::unexpected(Error{"request log: " + opened.error().message()});
    log = std::move(*opened);
  }
  std::lock_guard lock(mutex_);
  request_log_ = std::move(log);
  return {};
}

void ModelAccounts::record(Received received) {
  // Held over both the file write and the push below, so the lines in the log have the same order
  // as the entries in received_.
  std::lock_guard lock(mutex_);
  if (request_log_) {
    // Indexed by the numeric value of Key, so the texts must follow the order of that enum.
    static constexpr std::string_view kKeys[] = {"missing", "unknown", "matched"};
    const std::string_view target = received.target;
    // The line carries the verdict on the key but not its text, and the path without its query. A
    // request with no model is logged with a null there.
    std::string line = json::write(json::Object{
        {"time", json::Value(time::format_rfc3339(std::chrono::system_clock::now(), 3))},
        {"method", json::Value(received.method)},
        {"path", json::Value(target.substr(0, target.find('?')))},
        {"model", received.model.empty() ? json::Value() : json::Value(received.model)},
        {"key", json::Value(kKeys[static_cast<std::size_t>(received.key)])},
        {"status", json::Value(received.status)}});
    line += '\n';
    // One write per line, so that a reader never sees half of one; a failed write is let go.
    (void)fs::write_all(request_log_.get(), line, "request log", quorlane::fs::Os::system());
  }
  // The move comes last because `target` and the line above are read from this entry.
  received_.push_back(std::move(received));
}

// The checks run in a fixed order: method, key, query, then the fault named by the key. A fault
// key sent with a wrong method or query therefore gets 405 or 400, not its fault.
Reply ModelAccounts::catalog_or_usage(const Request& request, Key key_check) {
  const std::string_view target = request.target;
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const Endpoint endpoint = path == "/v1/models"         ? Endpoint::Models
                            : path == "/v1/models/image" ? Endpoint::ImageModels
                                                         : Endpoint::Usage;
  if (request.method != "GET") return api_error(Api::Plain, 405, "method not allowed");
  if (key_check != Key::Matched) return api_error(Api::Plain, 401, "invalid api key");
  // The substr is in range because a key that matched on these paths came from a "Bearer " header;
  // the "x-api-key" fallback applies only to the messages path, which never gets here.
  const std::string key = header(request, "authorization").substr(std::string_view("Bearer ").size());

  std::string period = "7d";
  std::string end = time::format_rfc3339(std::chrono::system_clock::now());
  if (endpoint == Endpoint::Usage) {
    // A target without "?" becomes an empty query, which usage_query refuses because the first
    // pair is missing.
    auto query = usage_query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    if (!query) return api_error(Api::Plain, 400, "usage query must be period=..&start=..&end=..");
    period = query->first;
    end = query->second;
  } else if (question != std::string_view::npos) {
    // Only the presence of "?" is tested, so a bare one at the end of the path is refused too.
    return api_error(Api::Plain, 400, "the catalog takes no query");
  }
  // Built on demand, because making a catalog can advance the shrinking count; replies that need
  // no valid body must not use up an answer.
  auto valid_body = [&] {
    if (endpoint == Endpoint::Usage) return usage_body(period, end);
    bool with_vanishing = false;
    // Covers the count and the reading of the id lists, which catalog_body takes by reference.
    std::lock_guard lock(mutex_);
    if (key == fault_key::kCatalogShrinks && endpoint == Endpoint::Models) {
      // The old value is compared, so only the first chat catalog answered under this key holds
      // the extra model. The count belongs to the account object, so all clients using the key
      // share it.
      with_vanishing = shrinking_answers_++ == 0;
    }
    return catalog_body(endpoint == Endpoint::Models ? chat_ids_ : image_ids_, with_vanishing);
  };

  if (key.starts_with(fault_key::kStatusPrefix)) {
    unsigned status = 0;
    const std::string_view code = std::string_view(key).substr(fault_key::kStatusPrefix.size());
    const auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // The whole rest of the key must be a number from 200 to 599. "503" passes; "503x" stops
    // before the end, "600" is out of range and an empty rest fails to parse, so each of these
    // gets a 400.
    if (ec != std::errc() || ptr != code.data() + code.size() || status < 200 || status > 599) {
      return api_error(Api::Plain, 400, "no such status");
    }
    return api_error(Api::Plain, status, "sandbox fault");
  }
  // These four keys stand on either side of one limit: 1048576 bytes and 1048577 bytes, each sent
  // once by json_body_reply and once chunked. The padding keeps the JSON valid, so a reader that
  // refuses one does so for its size.
  if (key == fault_key::kBody1MiB) return json_body_reply(200, padded(valid_body(), kMiB));
  if (key == fault_key::kBody1MiBPlus1) return json_body_reply(200, padded(valid_body(), kMiB + 1));
  if (key == fault_key::kBody1MiBChunked) return chunked_reply(padded(valid_body(), kMiB));
  if (key == fault_key::kBody1MiBPlus1Chunked) return chunked_reply(padded(valid_body(), kMiB + 1));
  if (key == fault_key::kSlowHead) {
    Reply reply = json_body_reply(200, valid_body());
    // Only the head is held back; the status and the body are those of an ordinary answer.
    reply.head_delay = std::chrono::milliseconds(fault_key::kSlowHeadMs);
    return reply;
  }
  if (key == fault_key::kCutBody) {
    const std::string body = valid_body();
    Reply reply;
    reply.headers.emplace_back("content-type", "application/json");
    // Announces the full size while only the first half is supplied. A body of 301 bytes announces
    // 301 and sends 150, and `complete` is cleared to mark the reply as unfinished.
    reply.content_length = body.size();
    reply.body = text_body(body.substr(0, body.size() / 2));
    reply.complete = false;
    return reply;
  }
  if (key.starts_with(fault_key::kMalformedPrefix)) {
    const std::string_view kind = std::string_view(key).substr(fault_key::kMalformedPrefix.size());
    // Each endpoint searches only its own table. A kind that is not found there, such as a usage
    // kind on a catalog path, falls through to the valid body at the end.
    if (endpoint != Endpoint::Usage) {
      for (const Malformed& m : kBadCatalogs) {
        if (m.kind == kind) return json_body_reply(200, std::string(m.body));
      }
    } else {
      for (const auto& [name, body] : bad_usages()) {
        if (name != kind) continue;
        // A copy, because the table is shared by all requests and the placeholders depend on this
        // one.
        std::string text = body;
        // A token that is valid but differs from the requested one: "30d" for most requests, and
        // "7d" when "30d" itself was asked for.
        const std::string other = period == "30d" ? "7d" : "30d";
        for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"PERIOD", period},
                                std::pair<std::string_view, std::string_view>{"OTHER", other}}) {
          // The search restarts from the beginning after each replacement. It ends because no
          // accepted period contains "PERIOD" or "OTHER".
          for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) {
            text.replace(at, from.size(), to);
          }
        }
        return json_body_reply(200, std::move(text));
      }
    }
  }
  // Ordinary keys end here, and so does the shrinking key, whose effect lies inside valid_body. A
  // reserved key that matched none of the cases above also gets the valid answer.
  return json_body_reply(200, valid_body());
}

}  // namespace quorlane::sandbox
