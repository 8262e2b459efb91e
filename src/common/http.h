#pragma once
// Small HTTP/1.1 rules shared by the system's HTTP clients.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorlane::http {

// A whole response built in memory: status, header fields in the order they are sent, body.
struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  friend bool operator==(const Response&, const Response&) = default;
};

// True for an interim answer (1xx other than 101), which comes before the final one.
constexpr bool interim_status(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

}  // namespace quorlane::http
