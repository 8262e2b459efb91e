/*
 * Runs a manager on a detached thread behind the transport interface. `spawn` makes two channels,
 * gives the thread the receiving end of the lines and the sending end of the events, and returns
 * the opposite ends. Each line is parsed, handled and encoded before the next is taken, so one
 * request is in work at a time. The session ends when no more lines can come or an event can't be
 * delivered. Requests may carry keys, so their parsed values are wiped along the way.
 */
#include "manager/session.h"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <thread>
#include <unordered_map>

#include "common/json_secret.h"
#include "contract/redaction.h"
#include "manager/errors.h"

namespace quorlane::manager::session {
namespace {

namespace protocol = contract::protocol;
using protocol::ErrorCode;

protocol::ProtocolError invalid_request() {
  return errors::closed_error(ErrorCode::InvalidRequest, "invalid request");
}

// A name repeated in one object keeps its last value, as when the line is read into one JSON
// value; the values set aside are wiped, for they may hold a key.
void keep_last_members(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) keep_last_members(element);
    return;
  }
  if (!value.is_object()) return;
  json::Object& members = value.as_object();
  json::Object kept;
  kept.reserve(members.size());
  std::unordered_map<std::string, std::size_t> place;
  for (json::Member& member : members) {
    keep_last_members(member.value);
    // `place` maps a name to its index in `kept`. For {"a":1,"b":2,"a":3}, "a" gets 0 and "b" gets
    // 1; the second "a" finds index 0, and the result is {"a":3,"b":2}.
    auto [at, first] = place.try_emplace(member.key, kept.size());
    if (first) {
      kept.push_back(std::move(member));
    } else {
      // Swapping, not assigning, leaves the older value in `member`, where it can be wiped.
      std::swap(kept[at->second].value, member.value);
      secret::wipe(member.value);
    }
  }
  members = std::move(kept);
}

void name_thread() {
  // The C call needs a terminated string, which a `string_view` doesn't promise.
  std::string name(kThreadShortName);
  pthread_setname_np(pthread_self(), name.c_str());
}

// Owns everything it is given; the events sender goes last, so a client that sees the events
// end knows the manager is gone too.
void run_session(Manager manager, Channel<secret::Bytes>::Receiver lines, transport::EventSender events) {
  name_thread();
  {
    // The inner block makes the manager die before the channel ends are released below.
    Manager owned = std::move(manager);
    std::optional<boost::asio::io_context> io;
    try {
      io.emplace(1);
    } catch (const std::exception&) {
      // Without an I/O context the loop is skipped and the session ends at once; the client sees
      // its events close.
      io.reset();
    }
    while (io) {
      auto line = lines.receive();
      if (!line) break;
      std::string response = serve_line(owned, line->view(), *io);
      line->clear();
      if (!events.send({transport::TransportEvent::Kind::StdoutLine, std::move(response)})) break;
    }
    // The context goes first, so handlers still queued in it are destroyed while the manager
    // exists.
    io.reset();
  }
  lines.reset();
  events.reset();
}

}  // namespace

ParsedRequest parse_request(std::string_view line) {
  auto refuse = [](std::optional<std::string> id, protocol::ProtocolError e) {
    return std::unexpected(std::pair{std::move(id), std::move(e)});
  };
  // Checked before parsing, so this refusal can't carry the request's id.
  if (line.size() > kMaxLineBytes) return refuse(std::nullopt, invalid_request());
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' ||
                           line.back() == '\r')) {
    line.remove_suffix(1);
  }
  json::ReadOptions options;
  options.max_depth = kMaxDepth;
  // Repeated names must get through the parser, because `keep_last_members` settles them; refusing
  // them here would reject the whole line.
  options.duplicates = json::Duplicates::Keep;
  auto value = json::parse(line, options);
  if (!value) return refuse(std::nullopt, invalid_request());
  keep_last_members(*value);
  // The id and the method are taken before the schema read, since a failed read gives no request
  // to take them from. The refusal can then still name its request.
  std::optional<std::string> id;
  bool unknown_method = false;
  if (value->is_object()) {
    if (const json::Value* v = value->find("id"); v && v->is_string()) id = v->as_string();
    const json::Value* method = value->find("method");
    unknown_method = method && method->is_string() && !method->as_string().empty() &&
                     !protocol::method_from_name(method->as_string());
  }
  auto request = protocol::Request::json_schema().read(*value);
  // Wiped on both outcomes, before either return.
  secret::wipe(*value);
  if (request) return std::move(*request);
  // Reached only when the schema read failed; an unknown but non-empty method name gets its own
  // error, other faults the general one.
  if (unknown_method) return refuse(std::move(id), errors::unknown_method());
  return refuse(std::move(id), invalid_request());
}

std::string encode_response(const protocol::Response& response) {
  // Only errors are redacted. The cleaned response is built afresh from the id and the error, so
  // nothing else in the failed response is written.
  if (!response.error) return protocol::write_response(response);
  protocol::Response cleaned;
  cleaned.id = response.id;
  cleaned.error = contract::redaction::sanitize_protocol_error(
      response.error->code, response.error->message, response.error->details);
  return protocol::write_response(cleaned);
}

std::string serve_line(Manager& manager, std::string_view line, boost::asio::io_context& io) {
  auto request = parse_request(line);
  protocol::Response response;
  if (!request) {
    response.id = std::move(request.error().first);
    response.error = std::move(request.error().second);
  } else {
    response = manager.handle(*request, io);
    // The parameters are wiped once the manager is done with them, before the response is encoded.
    if (request->params) secret::wipe(*request->params);
  }
  return encode_response(response);
}

std::expected<void, contract::CommandError> InProcessChild::write(std::string_view line) {
  if (!lines_.send(secret::Bytes(line))) return std::unexpected(contract::CommandError::manager_failed());
  return {};
}

// Dropping the sender ends the queue. The thread is neither interrupted nor waited for, so a
// request in work is finished first.
void InProcessChild::kill() { lines_.reset(); }

std::expected<transport::TransportSession, contract::CommandError> InProcessFactory::spawn() {
  // The builder runs on the caller's thread; only the finished manager moves to the new one.
  Manager manager = builder_();
  auto [event_sender, event_receiver] = Channel<transport::TransportEvent>::make(transport::kEventCapacity);
  auto [line_sender, line_receiver] = Channel<secret::Bytes>::make(0);
  try {
    // Nothing joins the thread, so everything it uses is moved into it.
    std::thread(run_session, std::move(manager), std::move(line_receiver), std::move(event_sender)).detach();
  } catch (const std::system_error&) {
    return std::unexpected(contract::CommandError::manager_failed());
  }
  transport::TransportSession session;
  session.child = std::make_unique<InProcessChild>(std::move(line_sender));
  session.events = std::move(event_receiver);
  return session;
}

}  // namespace quorlane::manager::session
