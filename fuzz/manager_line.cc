// The manager's line protocol: any line is either a request whose id, method and parameters are
// exactly those of the JSON object (or its positional array) it holds, or one of the two fixed refusals carrying the string
// id the line had, if any. Trailing space, tab, CR and LF never change the outcome. The response
// made of either is one line of valid UTF-8 JSON: `id` first, then exactly one of `result` and
// `error`, reading back to what was encoded. An error whose message is the input encodes the
// same way, details included.
#include <string>

#include "common/json.h"
#include "common/utf8.h"
#include "fuzz.h"
#include "manager/session.h"

namespace quorlane::fuzz {
namespace {

constexpr std::string_view kName = "manager_line";
namespace protocol = contract::protocol;

// The response bytes of a line, as the session makes them; the result echoes the parameters.
protocol::Response response_of(const manager::session::ParsedRequest& parsed) {
  protocol::Response response;
  if (parsed) {
    response.id = parsed->id;
    response.result = parsed->params.value_or(json::Value(json::Object{}));
  } else {
    response.id = parsed.error().first;
    response.error = parsed.error().second;
  }
  return response;
}

void check_encoded(const protocol::Response& response, std::string_view input) {
  const std::string line = manager::session::encode_response(response);
  require(line.find('\n') == std::string::npos, kName, "a response spans lines", input);
  require(utf8::valid(line), kName, "a response is not UTF-8", input);
  auto value = json::parse(line);
  require(value && value->is_object(), kName, "a response is not a JSON object", input);
  const json::Object& members = value->as_object();
  require(members.size() == 2 && members[0].key == "id", kName, "a response is not {id, result|error}",
          input);
  require(response.id ? members[0].value == json::Value(*response.id) : members[0].value.is_null(), kName,
          "the response id differs", input);
  if (response.result) {
    require(members[1].key == "result" && members[1].value == *response.result, kName,
            "the result does not read back", input);
    return;
  }
  require(members[1].key == "error", kName, "a failed response has no error", input);
  const json::Value& error = members[1].value;
  const json::Value* code = error.find("code");
  const json::Value* message = error.find("message");
  require(code && code->is_string() && code->as_string() == protocol::wire_name(response.error->code) &&
              message && message->is_string(),
          kName, "the error's code or message is lost", input);
}

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

void manager_line(std::string_view input) {
  auto parsed = manager::session::parse_request(input);
  // Read as the session reads a line: a repeated member keeps its last value.
  auto value = json::parse(trimmed(input),
                           {.max_depth = manager::session::kMaxDepth, .duplicates = json::Duplicates::LastWins});
  const json::Value* id = value && value->is_object() ? value->find("id") : nullptr;
  if (parsed) {
    // An object, or its positional form [id, method, params].
    require(value && (value->is_object() || value->is_array()), kName, "a request that is no record was accepted",
            input);
    const json::Array* positional = value->is_array() ? &value->as_array() : nullptr;
    require(!positional || positional->size() == 2 || positional->size() == 3, kName,
            "a positional request of the wrong length was accepted", input);
    auto member = [&](std::string_view key, std::size_t index) -> const json::Value* {
      if (!positional) return value->find(key);
      return index < positional->size() ? &(*positional)[index] : nullptr;
    };
    const json::Value* read_id = member("id", 0);
    require(read_id && read_id->is_string() && read_id->as_string() == parsed->id, kName, "the request id differs",
            input);
    const json::Value* method = member("method", 1);
    require(method && method->is_string() && method->as_string() == protocol::name(parsed->method), kName,
            "the request method differs", input);
    const json::Value* params = member("params", 2);
    const bool none = !params || params->is_null();
    require(none ? !parsed->params : parsed->params && *parsed->params == *params, kName,
            "the request parameters differ", input);
  } else {
    const protocol::ProtocolError& e = parsed.error().second;
    const bool fixed = (e.code == protocol::ErrorCode::InvalidRequest && e.message == "invalid request") ||
                       (e.code == protocol::ErrorCode::UnknownMethod && e.message == "unknown method");
    require(fixed && !e.details, kName, "a refusal other than the two fixed ones", input);
    const std::optional<std::string>& found = parsed.error().first;
    require(id && id->is_string() ? found == id->as_string() : !found, kName, "a refusal's id differs", input);
  }

  const protocol::Response response = response_of(parsed);
  check_encoded(response, input);
  const std::string line = manager::session::encode_response(response);
  for (std::string_view tail : {" ", "\r\n", "\t \n"}) {
    const std::string padded = std::string(input) + std::string(tail);
    require(manager::session::encode_response(response_of(manager::session::parse_request(padded))) == line,
            kName, "trailing white space changed the outcome", input);
  }

  protocol::Response error;
  if (utf8::valid(input)) error.id = std::string(input);
  error.error = protocol::ProtocolError{protocol::ErrorCode::ModelConfigInvalid, std::string(input),
                                       protocol::ErrorDetails{std::string(input), "value"}};
  check_encoded(error, input);
}

}  // namespace quorlane::fuzz
