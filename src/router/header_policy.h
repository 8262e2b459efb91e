#pragma once
// What the proxy changes in the headers it passes on, both ways. Brings in Beast: include it
// only from the router's .cc files and tests.

#include <optional>
#include <string>

#include <boost/beast/http/fields.hpp>

#include "contract/withheld.h"

namespace quorlane::router {

// Removes the headers named by "connection", the hop-by-hop headers and the relay's identity
// headers.
void strip_hop_by_hop(boost::beast::http::fields& fields);

// A request that carries a bearer credential (what this system's agent files make every agent
// send) loses the API-key headers beside it ("x-api-key", "api-key", "x-goog-api-key"): an agent
// that also finds a key of the user's own for another service sends that too, and it must not
// go on to the relay. Without a bearer such a header is the request's only credential and stays.
void strip_second_credentials(boost::beast::http::fields& fields);

// The program whose key of the user's own, withheld from the relay, is the request's credential:
// its bearer, or without one an API-key header (beside a bearer those are dropped, never sent on);
// nothing when the credential is no withheld key.
std::optional<std::string> withheld_holder(const boost::beast::http::fields& fields,
                                           const contract::withheld::Registry& withheld);

// An event stream (content type "text/event-stream", any case, any parameters) gets exactly that
// content type, "cache-control: no-cache" and "x-accel-buffering: no".
void normalize_sse_headers(boost::beast::http::fields& fields);

// Whether the content type is an event stream's after `normalize_sse_headers`.
bool is_event_stream(const boost::beast::http::fields& fields);

}  // namespace quorlane::router
