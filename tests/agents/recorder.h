#pragma once
// A recording stand-in for whatever an agent calls: an HTTP proxy for the places off this machine
// (a request in absolute form, or a CONNECT tunnel whose TLS it ends with a certificate for the
// tunnel's host from a root of its own) and, on the same port, a plain HTTP server for a program
// on loopback (a router of the user's, or whatever else holds a port). It keeps every request
// (host, method, path, headers, the model its body names) and answers each with 401: nothing is
// served, and nothing leaves the machine.
//
//   Recorder off_loopback(dir);                       // a free port
//   Recorder on_19099(dir, 19099);
//   ... HTTPS_PROXY=http://127.0.0.1:<port>, the agent trusting off_loopback.root_file() ...
//   for (const Recorder::Request& r : off_loopback.requests()) if (r.carries(key)) ...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlane::testing {

class Recorder {
 public:
  struct Request {
    std::string host;  // the tunnel's host, the URL's, or the Host header's (without the port)
    bool tls = false;  // taken from a tunnel
    std::string method;
    std::string path;  // with its query
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names in lower case
    std::string body;
    std::string model;  // the body's "model", when it is a JSON object naming one

    // Whether `text` is in a header's value or in the body.
    bool carries(std::string_view text) const;
    // "METHOD host path model", for messages.
    std::string line() const;
  };

  // Listens on 127.0.0.1:`port` (0: a free one); its root certificate is written into `dir`.
  explicit Recorder(const std::filesystem::path& dir, std::uint16_t port = 0);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::uint16_t port() const;
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The PEM file of the root its tunnels' certificates chain to.
  const std::filesystem::path& root_file() const;

  // The requests answered so far, in the order they were read.
  std::vector<Request> requests() const;
  // Those that carry `text`.
  std::vector<Request> carrying(std::string_view text) const;
  // The targets of the tunnels asked for ("host:port").
  std::vector<std::string> tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlane::testing
