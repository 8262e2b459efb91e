/*
 * Runs logins, renewals and retirements of the device identity against the service, with the store
 * as the only place where progress is kept. A login takes one connect and then repeated polls
 * until a certificate is activated; a renewal is a single call that tries recovery before the
 * relay. No lock is held during an exchange, so the generation seen at its start goes with the
 * outcome to the store. Logout retires the identity locally first, and the flush then works
 * through the queued cancellations and revocations, dropping an entry when the service confirms it
 * or its time has passed.
 */
#include "identity/client.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "identity/https_backend.h"

namespace quorlane::identity {

namespace {

// How long a retired identity that carried a renewal stays queued after its end: 30 days.
constexpr std::int64_t kRenewedRevocationGrace = 30 * 24 * 60 * 60;
// How long a started login stays queued for cancellation: 30 days and 10 minutes.
constexpr std::int64_t kCancellationLifetime = 30 * 24 * 60 * 60 + 600;
// The polling interval the service must announce.
constexpr std::int64_t kPollInterval = 5;

// Caps the sum at the largest value, because signed overflow is undefined: for a = max - 3 and b =
// 5, a exceeds max - 5 and max is returned.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}

// The statuses on which a poll leaves the login as it is, so that it can be polled again.
bool waiting_for_user(std::string_view status) {
  return status == "pending" || status == "authorizing" || status == "verifying" ||
         status == "verified" || status == "approved";
}

// Any status but these three keeps the cancellation queued for a later flush.
bool cancellation_confirmed(std::string_view status) {
  return status == "cancelled" || status == "expired" || status == "revoked";
}

// Keeps the key in the object when there is no text; its value is then null.
json::Value or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::string ConnectionSummary::body() const {
  json::Object object;
  object.push_back({"generation", json::Value(generation)});
  object.push_back({"phase", json::Value(phase)});
  object.push_back({"user_id", or_null(user_id)});
  object.push_back({"device_id", or_null(device_id)});
  object.push_back({"expires_at", expires_at ? json::Value(*expires_at) : json::Value(nullptr)});
  object.push_back({"revocation_pending", json::Value(revocation_pending)});
  object.push_back({"error_code", or_null(error_code)});
  return json::write(json::Value(std::move(object)));
}

// The phase is the first match in a fixed order, so the tests below cannot be swapped freely: a
// stored rejection hides a renewal, and a renewal hides a certificate that is still valid.
ConnectionSummary summarize(const State& state, std::int64_t now) {
  ConnectionSummary summary;
  summary.generation = state.generation;
  summary.revocation_pending = !state.revocations.empty() || !state.cancellations.empty();
  summary.error_code = state.last_error;
  if (state.active) {
    summary.user_id = state.active->certificate.identity.user_id;
    summary.device_id = state.active->certificate.identity.device_id;
    summary.expires_at = state.active->certificate.not_after;
  }
  // Only two stored errors decide the phase; any other one shows in the error code alone.
  const std::string_view error = state.last_error ? std::string_view(*state.last_error) : "";
  if (error == IdentityError(IdentityError::ClientCertRejected).code()) {
    summary.phase = "rejected";
  } else if (error == IdentityError(IdentityError::CertReauthRequired).code()) {
    summary.phase = "reauth_required";
  } else if (state.renewal) {
    // A login whose start was never answered does not count as authorizing and falls through to
    // the certificate.
    summary.phase = "renewing";
  } else if (state.pending && state.pending->started) {
    summary.phase = "authorizing";
  } else if (state.active) {
    // The end is exclusive: with not_after 1000 the phase is "connected" at 999 and "expired" at
    // 1000.
    summary.phase = now < state.active->certificate.not_after ? "connected" : "expired";
  } else if (summary.revocation_pending) {
    summary.phase = "revocation_pending";
  } else {
    summary.phase = "disconnected";
  }
  return summary;
}

std::int64_t system_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Result<NativeClient> NativeClient::create(IdentityStore store, std::string server_roots_pem) {
  auto backend = HttpsBackend::create(std::move(server_roots_pem));
  if (!backend) return std::unexpected(IdentityError::CertServiceUnavailable);
  return NativeClient(std::move(store), std::move(*backend), system_seconds);
}

Result<NativeStarted> NativeClient::connect(std::stop_token stop) const {
  auto begun = store_.begin_login(kDesktopKind, kDesktopLabel, clock_());
  if (!begun) return std::unexpected(begun.error());
  auto started = send<NativeStarted>(WireEndpoint::LoginStart, begun->login.request(), std::nullopt,
                                     std::move(stop));
  // The generation from begin_login ties the error to this login and not to a later one.
  if (!started) {
    note_error(begun->generation, started.error());
    return std::unexpected(started.error());
  }
  // Poll takes the transaction from the store, so an answer that could not be recorded is withheld
  // from the caller.
  if (auto recorded = store_.record_started(begun->generation, *started); !recorded) {
    return std::unexpected(recorded.error());
  }
  return std::move(*started);
}

// Works on one copy of the state; the generation copied with it lets the store calls after the
// exchange tell whether the login is still the current one.
Result<ConnectionSummary> NativeClient::poll(std::stop_token stop) const {
  auto state = store_.read();
  if (!state) return std::unexpected(state.error());
  if (!state->pending || !state->pending->started) {
    return std::unexpected(IdentityError::CertOperationConflict);
  }
  const PendingIdentity& login = *state->pending;
  const std::uint64_t generation = state->generation;
  // A refused or lapsed login is noted, so that the status shows it and nothing polls it again.
  auto refuse = [&](IdentityError error) -> Result<ConnectionSummary> {
    note_error(generation, error);
    return std::unexpected(error);
  };
  // Decided locally, without asking the service: a login created at 1000 with expires_in 600 is
  // refused from 1600 on.
  if (clock_() >= saturating_add(login.created_at, login.started->expires_in)) {
    return refuse(IdentityError::CertReauthRequired);
  }
  auto answer = send<NativeResult>(
      WireEndpoint::LoginPoll,
      NativeProof{.transaction = login.started->transaction, .verifier = login.verifier},
      std::nullopt, std::move(stop));
  if (!answer) return refuse(answer.error());
  // Checked before the status, so an answer with another interval is refused even when it carries
  // a certificate.
  if (answer->interval != kPollInterval) return refuse(IdentityError::ClientCertRejected);
  if (answer->status == "issued" && answer->certificate) {
    // The clock is read again because the exchange took time.
    auto activated = store_.activate_login(generation, *answer->certificate, clock_());
    if (!activated) {
      // Only a rejected certificate is noted against the login; another store failure is returned
      // without a note.
      if (activated.error() == IdentityError::ClientCertRejected) return refuse(activated.error());
      return std::unexpected(activated.error());
    }
    return status();
  }
  // Catches answers that contradict themselves, "issued" without a certificate or a certificate
  // under another status, as well as statuses unknown here.
  if (answer->status == "issued" || answer->certificate || !waiting_for_user(answer->status)) {
    return refuse(IdentityError::ClientCertRejected);
  }
  return status();
}

// Sent without a client identity, unlike the relay's renewal. Callers pass the result on to the
// store: renew activates it, and the flush validates it before using it to revoke.
Result<IssuedCertificate> NativeClient::recover(const ActiveIdentity& active,
                                                const PendingRenewal& renewal,
                                                std::stop_token stop) const {
  auto request = renewal_request(active, renewal, RenewalMode::Recover, clock_());
  if (!request) return std::unexpected(request.error());
  return send<IssuedCertificate>(WireEndpoint::Recover, *request, std::nullopt, std::move(stop));
}

Result<ConnectionSummary> NativeClient::renew(std::stop_token stop) const {
  const std::int64_t now = clock_();
  auto begun = store_.begin_renewal(now);
  if (!begun) return std::unexpected(begun.error());
  auto certificate = recover(begun->active, begun->renewal, stop);
  // A conflict is the only recovery error that leads to the relay. That request is sent with the
  // active identity, so it is skipped once now reaches not_after, and the conflict then stands as
  // the result.
  if (!certificate && certificate.error() == IdentityError::CertOperationConflict &&
      now < begun->active.certificate.not_after) {
    auto request = renewal_request(begun->active, begun->renewal, RenewalMode::Renew, now);
    if (!request) return std::unexpected(request.error());
    certificate = send<IssuedCertificate>(WireEndpoint::Renew, *request, begun->active, stop);
  }
  // Covers both attempts: the error is the relay's if it was asked, otherwise the recovery's.
  if (!certificate) {
    note_error(begun->generation, certificate.error());
    return std::unexpected(certificate.error());
  }
  // The generation and operation id name the renewal this certificate was requested for.
  auto activated = store_.activate_renewal(begun->generation, begun->renewal.operation_id,
                                           *certificate, clock_());
  if (!activated) return std::unexpected(activated.error());
  return status();
}

Result<ConnectionSummary> NativeClient::logout() const {
  // Retiring comes first, so the local logout stands even when the service cannot be reached.
  if (auto retired = store_.disable_local(); !retired) return std::unexpected(retired.error());
  // The empty token never stops, which leaves the limit as the only bound. Entries left over show
  // as revocation_pending in the status.
  flush_for(kLogoutFlushLimit, {});
  return status();
}

// Joins two causes into one stop source: the caller's stop and the time limit. The watchdog is
// declared last and so destroyed first, which stops and joins its thread while the source it uses
// still exists.
void NativeClient::flush_for(std::chrono::milliseconds limit, std::stop_token stop) const {
  std::stop_source bound;
  std::stop_callback forward(stop, [&bound] { bound.request_stop(); });
  std::jthread watchdog([&bound, limit](std::stop_token finished) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so the wait ends only at the limit or when the watchdog is told
    // to finish.
    wake.wait_for(lock, finished, limit, [] { return false; });
    if (!finished.stop_requested()) bound.request_stop();
  });
  (void)flush_deactivations(bound.get_token());
}

Result<void> NativeClient::flush_deactivations(std::stop_token stop) const {
  // A stop also ends every wait for the identity lock: what is not done stays queued.
  const std::int64_t now = clock_();
  auto pruned = store_.change([now](State& state) -> Result<void> {
    std::erase_if(state.revocations, [now](const RevokeTodo& entry) {
      const std::int64_t end = entry.active.certificate.not_after;
      // With an end of 1000, a plain entry goes at 1000 and one with a renewal at 2593000. The
      // longer stay leaves time to recover and revoke the certificate of that renewal.
      return now >= (entry.renewal ? saturating_add(end, kRenewedRevocationGrace) : end);
    });
    std::erase_if(state.cancellations, [now](const PendingIdentity& login) {
      return now >= saturating_add(login.created_at, kCancellationLifetime);
    });
    return {};
  }, stop);
  if (!pruned) return std::unexpected(pruned.error());
  // Read after pruning, so the loops below work on a copy without the expired entries.
  auto state = store_.read(stop);
  if (!state) return std::unexpected(state.error());

  for (const PendingIdentity& login : state->cancellations) {
    // A stop between entries counts as success, not as an error.
    if (stop.stop_requested()) return {};
    // Without an answer there is no transaction to cancel; the entry waits until its lifetime
    // prunes it.
    if (!login.started) continue;
    auto answer = send<NativeResult>(
        WireEndpoint::LoginCancel,
        NativeProof{.transaction = login.started->transaction, .verifier = login.verifier},
        std::nullopt, stop);
    if (!answer || !cancellation_confirmed(answer->status)) continue;
    const std::string& transaction = login.started->transaction;
    // Removes by transaction and not by position, since the stored queue may have changed during
    // the exchange.
    auto removed = store_.change([&transaction](State& changed) -> Result<void> {
      std::erase_if(changed.cancellations, [&transaction](const PendingIdentity& queued) {
        return queued.started && queued.started->transaction == transaction;
      });
      return {};
    }, stop);
    if (!removed) return std::unexpected(removed.error());
  }

  for (const RevokeTodo& entry : state->revocations) {
    if (stop.stop_requested()) return {};
    std::optional<ActiveIdentity> renewed;
    // The renewal may already have produced a newer certificate. If it can be recovered, the
    // revoke request is made with that one and its key; if not, with the old identity.
    if (entry.renewal) {
      auto certificate = recover(entry.active, *entry.renewal, stop);
      if (certificate) {
        auto checked = store_.validate_renewal_result(*certificate, entry.renewal->key,
                                                      entry.active, clock_());
        if (!checked) return std::unexpected(checked.error());
        renewed = ActiveIdentity{.key = entry.renewal->key, .certificate = std::move(*certificate)};
      }
    }
    auto request = revoke_request(renewed ? *renewed : entry.active, clock_());
    if (!request) return std::unexpected(request.error());
    auto answer = send<DeviceRevokeResult>(WireEndpoint::Revoke, *request, std::nullopt, stop);
    if (!answer || answer->status != "revoked") continue;
    const IssuedCertificate& revoked = entry.active.certificate;
    // Matches on the old certificate even when the renewed one was used for the request, because
    // the queued entry is known by its active identity.
    auto removed = store_.change([&revoked](State& changed) -> Result<void> {
      std::erase_if(changed.revocations, [&revoked](const RevokeTodo& queued) {
        return queued.active.certificate.issuer_id == revoked.issuer_id &&
               queued.active.certificate.serial == revoked.serial;
      });
      return {};
    }, stop);
    if (!removed) return std::unexpected(removed.error());
  }
  return {};
}

Result<ConnectionSummary> NativeClient::status() const {
  auto state = store_.read();
  if (!state) return std::unexpected(state.error());
  return summarize(*state, clock_());
}

// Sets nothing when the generation has moved on, or when neither a login nor a renewal is pending.
// The outcome is dropped, so callers still return the error they met first.
void NativeClient::note_error(std::uint64_t generation, IdentityError error) const {
  (void)store_.change([generation, error](State& state) -> Result<void> {
    if (state.generation != generation)
      return std::unexpected(IdentityError::CertOperationConflict);
    if (state.pending || state.renewal) state.last_error = std::string(error.code());
    return {};
  });
}

}  // namespace quorlane::identity
