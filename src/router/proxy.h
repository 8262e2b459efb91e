#pragma once
// The reverse proxy's public side: the access-log records it writes and the body wrapper that
// writes exactly one record per forwarded response. The forwarding itself lives in serve.cc.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "router/mtls_transport.h"
#include "router/proxy_error.h"
#include "router/url.h"

namespace quorlane::router {

// One access-log record.
struct ProxyLog {
  struct Access {
    std::string method;
    std::string path;  // query and fragment dropped
    std::uint16_t status = 0;
    std::uint64_t bytes = 0;
    std::uint64_t latency_ms = 0;
    friend bool operator==(const Access&, const Access&) = default;
  };
  struct Failed {
    std::string method;
    std::string path;
    std::uint16_t status = 0;
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct StreamFailed {
    friend bool operator==(const StreamFailed&, const StreamFailed&) = default;
  };

  std::variant<Access, Failed, StreamFailed> record;
  friend bool operator==(const ProxyLog&, const ProxyLog&) = default;
};

// Called on the router thread, one call at a time; shared by every request of a run.
using AccessLog = std::shared_ptr<const std::function<void(ProxyLog)>>;

// Whole milliseconds since `started`; the largest value when that does not fit.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started);

// Follows one forwarded response body to the client and writes its `Access` record once: at the
// end of the body, after an upstream body error (preceded by `StreamFailed`), or when dropped
// (the client went away, the connection was aborted).
class AccessLogBody {
 public:
  AccessLogBody(std::string method, std::string path, std::chrono::steady_clock::time_point started,
                std::uint16_t status, AccessLog access_log);
  ~AccessLogBody();
  AccessLogBody(const AccessLogBody&) = delete;
  AccessLogBody& operator=(const AccessLogBody&) = delete;

  // A data frame of `size` bytes was passed on.
  void data(std::uint64_t size) { bytes_ += size; }
  void end() { emit(); }
  void failed();
  void emit();

  std::uint64_t bytes() const { return bytes_; }

 private:
  std::string method_;
  std::string path_;  // as received; redacted when the record is built
  std::chrono::steady_clock::time_point started_;
  std::uint64_t bytes_ = 0;
  AccessLog access_log_;
  std::uint16_t status_;
  bool emitted_ = false;
};

// The relay's origin, the transport to it and the access log, shared by every request of one
// serving period.
struct ReverseProxy {
  Url upstream;
  MtlsTransport transport;
  AccessLog access_log;
};

}  // namespace quorlane::router
