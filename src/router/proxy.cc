/*
 * Times requests and writes the log record that closes a forwarded response. The end of the body,
 * a failure and destruction all lead to emit, where emitted_ lets only the first through.
 */
#include "router/proxy.h"

#include <limits>
#include <utility>

#include "contract/redaction.h"

namespace quorlane::router {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Rounds down: 1,999,999 ns counts as 1 ms.
  auto ms = static_cast<std::uint64_t>(ns) / 1'000'000u;
  return std::min<std::uint64_t>(ms, std::numeric_limits<std::uint64_t>::max());
}

AccessLogBody::AccessLogBody(std::string method, std::string path,
                             std::chrono::steady_clock::time_point started, std::uint16_t status,
                             AccessLog access_log)
    : method_(std::move(method)),
      path_(std::move(path)),
      started_(started),
      access_log_(std::move(access_log)),
      status_(status) {}

AccessLogBody::~AccessLogBody() { emit(); }

void AccessLogBody::failed() {
  // Has to precede emit, which sets emitted_; a failure after the Access record is out logs
  // nothing.
  if (!emitted_ && access_log_) (*access_log_)(ProxyLog{ProxyLog::StreamFailed{}});
  emit();
}

void AccessLogBody::emit() {
  if (emitted_) return;
  // Set even without a log, so later calls return early.
  emitted_ = true;
  if (!access_log_) return;
  (*access_log_)(ProxyLog{ProxyLog::Access{method_, contract::redaction::request_path(path_),
                                           status_, bytes_, elapsed_ms(started_)}});
}

}  // namespace quorlane::router
