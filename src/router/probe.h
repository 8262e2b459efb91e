#pragma once
// One look at the relay with the identity a real request would use: GET on the upstream URL
// over a fresh mutual-TLS connection, the whole answer read, and the verdict on the
// certificate reported to the identity source.

#include <expected>
#include <functional>

#include "router/config.h"
#include "router/mtls_transport.h"
#include "router/runtime.h"
#include "router/startup_error.h"
#include "router/url.h"

namespace quorlane::router {

class Prober {
 public:
  // A zero timeout means 5 seconds.
  Prober(MtlsTransport transport, Url upstream, Duration timeout);

  using Result = std::expected<void, StartupError>;

  // Runs one probe on the runtime's I/O context and calls `done` there, once: success when the
  // relay answered below 500 without marking the certificate rejected; otherwise
  // upstream_probe_failed (probe_setup_failed when the upstream names no usable host; with the
  // OS error EMFILE when the router had no descriptor left for the socket). When
  // the timeout passes first the probe fails at that moment and the exchange is abandoned.
  // Without a descriptor for the socket, `make_room` (if given) is asked for one first, on the
  // I/O context's thread.
  void probe(Runtime runtime, std::function<void(Result)> done,
             std::function<bool()> make_room = {}) const;

  Duration timeout() const { return timeout_; }

 private:
  MtlsTransport transport_;
  Url upstream_;
  Duration timeout_;
};

}  // namespace quorlane::router
