#pragma once
// A small TLS server in the test process that stands in for the relay where a test needs
// exact control: the TLS versions, whether and how a client certificate is checked (down to
// the alert sent), and the bytes of the answer. Listens on 127.0.0.1 with a port of the
// system's choosing and runs on its own thread until destroyed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorlane::testing {

struct RelayOptions {
  std::string certificate_pem;  // server certificate and key
  std::string key_pem;
  // Authorities for client certificates; empty: no client certificate is asked for.
  std::string client_root_pem;
  // When set, every client certificate is refused with this X509_V_ERR_* code, which decides
  // the alert (X509_V_ERR_CERT_REVOKED gives certificate_revoked, X509_V_ERR_APPLICATION_
  // VERIFICATION gives handshake_failure).
  std::optional<int> refuse_with;
  // With `refuse_with`: the refusal waits for `release`, so that a client on TLS 1.3, whose
  // handshake ends before the relay has looked at its certificate, is done with it first.
  bool hold_refusals = false;
  // Accepted connections wait for `release` before their TLS handshake (costing the client no
  // work meanwhile).
  bool hold_handshakes = false;
  // A handshake that fails ends with a reset (its alert sent first) rather than a close.
  bool reset_failed_handshake = false;
  int min_version = 0;  // TLS1_2_VERSION, TLS1_3_VERSION; 0: library default
  int max_version = 0;
  // Written once the request head has arrived; the connection is closed once the client has
  // acknowledged it (with a request body unread, the close resets the connection).
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  bool never_answer = false;  // read the request head and keep the connection open silently
  // The same for requests whose target starts with this; others are answered.
  std::optional<std::string> never_answer_under;
  // After `response`: read the request body (as long as its Content-Length says) and write this.
  std::optional<std::string> after_body;
  bool hold = false;          // after `response`: keep the connection open, reading nothing
  bool close_notify = true;   // false: the connection ends with a bare TCP close
};

class TlsRelay {
 public:
  explicit TlsRelay(RelayOptions options);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  std::uint16_t port() const;
  // TCP connections accepted so far.
  int connections() const;
  // The request heads received, in order.
  std::vector<std::string> requests() const;
  // The server names indicated by clients whose handshake got that far ("" for none).
  std::vector<std::string> server_names() const;
  // True once any client offered an ALPN protocol.
  bool alpn_offered() const;
  // Request body bytes read with `after_body`, over all connections.
  std::size_t body_bytes() const;
  // Connections whose client ended TLS with close_notify (seen when the relay sends its own).
  int close_notifies() const;
  // Lets what `hold_refusals` and `hold_handshakes` hold back go ahead, now and from now on.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlane::testing
