#pragma once
// The native identity client: every identity operation that talks to the enrollment service or
// the relay. It keeps no identity state of its own: each operation reads what it needs from the
// store, talks to the service without holding the identity lock, and writes its decision back
// through the store before it returns.
//
// Every operation blocks (store transactions, network exchanges): run it on a worker thread.
// A stop requested through an operation's `stop` abandons it at its current step: store changes
// already made stay made, an exchange in flight is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "identity/error.h"
#include "identity/store.h"
#include "identity/wire_backend.h"

namespace quorlane::identity {

// The identity as the web interface sees it.
struct ConnectionSummary {
  std::uint64_t generation = 0;
  // "rejected", "reauth_required", "renewing", "authorizing", "connected", "expired",
  // "revocation_pending" or "disconnected".
  std::string phase;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> expires_at;
  bool revocation_pending = false;
  std::optional<std::string> error_code;

  // One compact JSON object, the seven keys always present in the order above.
  std::string body() const;

  friend bool operator==(const ConnectionSummary&, const ConnectionSummary&) = default;
};

// The summary of a state at `now`.
ConnectionSummary summarize(const State& state, std::int64_t now);

// Whole seconds since the Unix epoch.
using SecondsClock = std::function<std::int64_t()>;
// The system's wall clock; 0 before the epoch.
std::int64_t system_seconds();

// The device kind and label of the desktop's logins.
inline constexpr std::string_view kDesktopKind = "desktop";
inline constexpr std::string_view kDesktopLabel = "HalverineRouter Desktop";

// How long `logout` spends delivering revocations and cancellations.
inline constexpr std::chrono::seconds kLogoutFlushLimit{2};

// What the maintenance loop needs of a client.
class MaintainedIdentity {
 public:
  virtual ~MaintainedIdentity() = default;
  virtual std::int64_t now() const = 0;
  virtual Result<State> read_state() const = 0;
  // `flush_deactivations` bounded to `limit`; its outcome is dropped.
  virtual void flush_for(std::chrono::milliseconds limit, std::stop_token stop) const = 0;
  virtual Result<ConnectionSummary> poll(std::stop_token stop) const = 0;
  virtual Result<ConnectionSummary> renew(std::stop_token stop) const = 0;
};

class NativeClient final : public MaintainedIdentity {
 public:
  // The production client: an `HttpsBackend` trusting `server_roots_pem` for the relay, and the
  // system clock. CertServiceUnavailable when the HTTPS client cannot be built.
  static Result<NativeClient> create(IdentityStore store, std::string server_roots_pem);

  NativeClient(IdentityStore store, std::shared_ptr<WireBackend> wire, SecondsClock clock)
      : store_(std::move(store)), wire_(std::move(wire)), clock_(std::move(clock)) {}

  const IdentityStore& store() const { return store_; }

  // Begins a login and gives the service's answer: the verification address and short code.
  Result<NativeStarted> connect(std::stop_token stop = {}) const;
  // One poll of the started login; activates the issued certificate.
  Result<ConnectionSummary> poll(std::stop_token stop = {}) const override;
  // One renewal attempt: recovery at the enrollment service first, the relay on a conflict
  // while the certificate is still valid.
  Result<ConnectionSummary> renew(std::stop_token stop = {}) const override;
  // The certificate the enrollment service issues for the renewal; changes no state.
  Result<IssuedCertificate> recover(const ActiveIdentity& active, const PendingRenewal& renewal,
                                    std::stop_token stop = {}) const;
  // Retires the identity locally, then tries for at most 2 s to tell the service.
  Result<ConnectionSummary> logout() const;
  // Delivers the queued revocations and cancellations, each tried once. A stop abandons it at
  // once, waits for the identity lock included; what is unfinished stays queued.
  Result<void> flush_deactivations(std::stop_token stop = {}) const;
  Result<ConnectionSummary> status() const;
  // Records the error of a failed exchange for the login or renewal begun at `generation`.
  void note_error(std::uint64_t generation, IdentityError error) const;

  std::int64_t now() const override { return clock_(); }
  Result<State> read_state() const override { return store_.read(); }
  void flush_for(std::chrono::milliseconds limit, std::stop_token stop) const override;

  // One exchange: the request serialised, posted and its reply interpreted.
  template <class Answer, class Request>
  Result<Answer> send(WireEndpoint endpoint, const Request& request,
                      std::optional<ActiveIdentity> identity, std::stop_token stop) const {
    secret::Bytes body;
    body.reserve(128);
    std::string text = write_wire(request);
    body.append(text);
    secret::wipe(text);
    return interpret<Answer>(wire_->post(endpoint, body, std::move(identity), std::move(stop)));
  }

 private:
  IdentityStore store_;
  std::shared_ptr<WireBackend> wire_;
  SecondsClock clock_;
};

}  // namespace quorlane::identity
