#pragma once
// The relay stand-in: an HTTPS/1.1 server that admits only clients presenting a certificate from
// the configured client roots and answers with whatever a test or benchmark needs to see.
//
//   any  /echo                  JSON: method, target, version, headers (in order, names in lower
//                               case), the client certificate (subject, issuer, serial) and the
//                               request body's byte count and SHA-256, read frame by frame. The
//                               reply carries the relay's identity headers for that certificate.
//   GET  /bytes?n=N[&chunked=1|&close=1]
//                               N bytes ("abc...z" repeated), by Content-Length, chunked, or
//                               ended by closing the connection (after a TLS close_notify).
//   GET  /events?count=N&interval_ms=M
//                               text/event-stream, chunked: N events "data: {"seq":i,
//                               "time_us":T}" and a blank line, one every M ms, the first at
//                               once; T is the emission time in microseconds since the epoch.
//   GET  /cut?n=N[&chunked=1]   announces N bytes (or chunked), sends N/2, then closes the
//                               connection (after a TLS close_notify) without finishing.
//   GET  /reject                200 with "x-halverine-certificate-status: rejected".
//   GET  /status/NNN            that status (200 to 599) with a small JSON body (none for 204
//                               and 304).
//   GET  /slow?ms=M             waits M ms before sending the response head.
//   POST /enroll/renew          renewal of the presented device certificate, when the relay
//                               stands beside an enrollment service (sandbox/enrollment.h).
//
// A bad query gives 400 and an unknown path 404, each with {"error": text}.

#include <expected>
#include <memory>

#include "sandbox/enrollment.h"
#include "sandbox/https_server.h"

namespace quorlane::sandbox {

// The relay's routes, for hosting on an `HttpsServer`.
// With `enrollment`, "/enroll/renew" renews its certificates.
std::shared_ptr<Handler> relay_handler(std::shared_ptr<Enrollment> enrollment = nullptr);

// Starts an `HttpsServer` with the relay's routes.
std::expected<std::unique_ptr<HttpsServer>, Error> start_relay(
    const HttpsServerConfig& config, std::shared_ptr<Enrollment> enrollment = nullptr);

}  // namespace quorlane::sandbox
