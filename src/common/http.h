#pragma once
// Small HTTP/1.1 rules shared by the system's HTTP clients.

namespace quorlane::http {

// True for an interim answer (1xx other than 101), which comes before the final one.
constexpr bool interim_status(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

}  // namespace quorlane::http
