/*
 * Holds one session made by the factory, writes raw bytes to its child and takes responses from
 * its event queue. The constructor throws when no session starts.
 */
#include "support/line_client.h"

#include <stdexcept>

namespace quorlane::testing {

LineClient::LineClient(manager::transport::TransportFactory& factory) {
  auto spawned = factory.spawn();
  if (!spawned) throw std::runtime_error("the session did not start");
  session_ = std::move(*spawned);
}

bool LineClient::write(std::string_view raw) {
  return session_.child && session_.child->write(raw).has_value();
}

std::optional<std::string> LineClient::read(std::chrono::milliseconds wait) {
  auto event = session_.events.receive_until(std::chrono::steady_clock::now() + wait);
  if (!event) return std::nullopt;
  return std::move(event->bytes);
}

std::string LineClient::call(std::string_view line, std::chrono::milliseconds wait) {
  // Failures come back as marker texts, so a test comparing the response shows which half failed.
  if (!write(std::string(line) + "\n")) return "<write refused>";
  return read(wait).value_or("<no response>");
}

}  // namespace quorlane::testing
