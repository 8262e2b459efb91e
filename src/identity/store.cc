/*
 * Carries out logins, renewals, logouts and relay verdicts as transactions on the stored identity.
 * A change takes the identity lock, gets the validated state from `current`, edits a private copy,
 * validates it again and writes it. Beginning a login or renewal hands out the generation, and the
 * step that completes it must bring the same number back, so a late answer cannot touch an
 * identity that has since been replaced. Copies of a store share one remembered state, which
 * spares repeated parsing while the file and the enrollment origin stay the same.
 */
#include "identity/store.h"

#include <limits>
#include <mutex>

#include "common/base64.h"
#include "common/never_destroyed.h"
#include "common/random.h"

namespace quorlane::identity {
namespace {

constexpr std::string_view kLockName = "identity.lock";
constexpr std::string_view kStateName = "state.json";
constexpr std::size_t kLoginSecretBytes = 32;

std::unexpected<IdentityError> fail(IdentityError error) { return std::unexpected(error); }

// Fails at the maximum instead of wrapping: a return to 0 would let numbers handed out long ago
// match again, and old operations with them.
Result<void> raise_generation(State& state) {
  if (state.generation == std::numeric_limits<std::uint64_t>::max()) {
    return fail(IdentityError::IdentityStateInvalid);
  }
  ++state.generation;
  return {};
}

// A login's secrets: the verifier from 32 random bytes and a new device id.
Result<PendingIdentity> new_login(DeviceKey key, std::string_view kind, std::string_view label,
                                  std::int64_t now) {
  auto bytes = random::bytes(kLoginSecretBytes);
  if (!bytes) return fail(IdentityError::CertServiceUnavailable);
  secret::SecretString verifier(base64::encode_url(bytes->view()));
  bytes->clear();
  auto device_id = random::uuid_v4();
  if (!device_id) return fail(IdentityError::CertServiceUnavailable);
  return PendingIdentity{
      .key = std::move(key),
      .verifier = std::move(verifier),
      .device_id = std::move(*device_id),
      .device_kind = std::string(kind),
      .device_label = std::string(label),
      .created_at = now,
      .started = std::nullopt,
  };
}

}  // namespace

Result<void> retire(State& state) {
  // Both queues are tested before anything moves, so a refusal leaves the state whole. With an
  // active identity, 31 queued revocations leave room for it and 32 give IdentityBusy.
  if ((state.active && state.revocations.size() >= kMaxQueue) ||
      (state.pending && state.cancellations.size() >= kMaxQueue)) {
    return fail(IdentityError::IdentityBusy);
  }
  if (state.active) {
    state.revocations.push_back(RevokeTodo{.active = std::move(*state.active),
                                           .renewal = std::move(state.renewal)});
    // Moving out of an optional leaves it engaged with a moved-from value, so it has to be reset.
    // The same holds for the renewal below, which would otherwise remain without an active
    // identity and fail validation.
    state.active.reset();
  }
  if (state.pending) {
    if (state.pending->started) state.cancellations.push_back(std::move(*state.pending));
    state.pending.reset();
  }
  state.renewal.reset();
  return {};
}

// A state as read and validated, with what it was read from: the bytes of the file, and the
// enrollment origin that the checks of a started login compare with.
struct IdentityStore::Loaded {
  secret::Bytes bytes;
  std::string origin;
  State state;
  std::optional<AcceptedPeriod> active_period;  // of the active certificate, when one is
};

struct IdentityStore::Memory {
  // Guards just the pointer: a Loaded is const once shared, so a reader may go on using it after
  // the mutex is released, even when `last` has been replaced.
  std::mutex mutex;
  std::shared_ptr<const Loaded> last;
};

IdentityStore::IdentityStore(std::filesystem::path directory, IdentityTrust trust, fs::Os& os)
    : directory_(std::move(directory)),
      trust_(std::move(trust)),
      os_(&os),
      memory_(std::make_shared<Memory>()) {}

Result<IdentityStore> IdentityStore::for_runtime(const std::filesystem::path& data_directory,
                                                 IdentityTrust trust, fs::Os& os) {
  std::filesystem::path directory = data_directory / "identity";
  if (auto ready = platform::directory(directory, os); !ready) return fail(ready.error());
  return IdentityStore(std::move(directory), std::move(trust), os);
}

Result<std::shared_ptr<const IdentityStore::Loaded>> IdentityStore::current(
    const platform::Lock&) const {
  auto bytes = platform::read(directory_ / kStateName, *os_);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) {
    // Never destroyed: the router's identity source may still read while the process exits.
    static const auto& empty = never_destroyed(std::make_shared<const Loaded>());
    return empty;
  }
  const std::string_view origin = enrollment_origin();
  {
    // Equal bytes are not enough: a started login was checked against the origin, so a change of
    // origin calls for a new check. The block ends before parsing, so the mutex is not held during
    // that work.
    std::lock_guard hold(memory_->mutex);
    const auto& last = memory_->last;
    if (last && last->bytes == **bytes && last->origin == origin) return last;
  }
  auto state = parse_state((*bytes)->view());
  if (!state) return fail(state.error());
  if (auto valid = validate(*state); !valid) return fail(valid.error());
  std::optional<AcceptedPeriod> period;
  if (state->active) {
    // validate above judged the certificate at its last valid second; accept yields the period
    // that snapshot later compares with the current time.
    auto accepted = trust_.accept(state->active->certificate, state->active->key, std::nullopt);
    if (!accepted) return fail(accepted.error());
    period = *accepted;
  }
  auto loaded = std::make_shared<const Loaded>(Loaded{.bytes = std::move(**bytes),
                                                      .origin = std::string(origin),
                                                      .state = std::move(*state),
                                                      .active_period = period});
  std::lock_guard hold(memory_->mutex);
  memory_->last = loaded;
  return loaded;
}

Result<State> IdentityStore::load(const platform::Lock& held) const {
  auto loaded = current(held);
  if (!loaded) return fail(loaded.error());
  // Returns a copy, so an edit cannot reach the state shared through the memory.
  return (*loaded)->state;
}

Result<State> IdentityStore::read(std::stop_token stop) const {
  auto lock = platform::Lock::acquire(directory_ / kLockName, *os_, std::move(stop));
  if (!lock) return fail(lock.error());
  return load(*lock);
}

Result<void> IdentityStore::transact(const std::function<Result<void>(State&)>& edit,
                                     std::stop_token stop) const {
  auto lock = platform::Lock::acquire(directory_ / kLockName, *os_, std::move(stop));
  if (!lock) return fail(lock.error());
  return transact(*lock, edit);
}

Result<void> IdentityStore::transact(const platform::Lock& held,
                                     const std::function<Result<void>(State&)>& edit) const {
  auto state = load(held);
  if (!state) return fail(state.error());
  // Taken from the loaded state, not from the file, so an edit that changes nothing gives two
  // equal texts even if the file is spaced differently.
  const secret::SecretString before = serialize(*state);
  // Until the write, the edit has touched a private copy; an error from it, from validation or
  // from the size test leaves the file as it was.
  if (auto edited = edit(*state); !edited) return edited;
  if (auto valid = validate(*state); !valid) return valid;
  const secret::SecretString after = serialize(*state);
  if (after.size() > platform::kFileSizeLimit) return fail(IdentityError::IdentityStateInvalid);
  // The remembered state is not updated here; after a change, the next read finds other bytes and
  // parses them in full.
  auto written = platform::write_if_changed(directory_ / kStateName, before.view(), after.view(), *os_);
  if (!written) return fail(written.error());
  return {};
}

Result<LoginBegun> IdentityStore::begin_login(std::string_view device_kind,
                                              std::string_view device_label,
                                              std::int64_t now) const {
  if (!valid_device_kind(device_kind) || !valid_device_label(device_label)) {
    return fail(IdentityError::IdentityStateInvalid);
  }
  // Key and secrets are made before the lock is taken, so other users of the store do not wait for
  // them.
  auto key = DeviceKey::generate();
  if (!key) return fail(key.error());
  auto login = new_login(std::move(*key), device_kind, device_label, now);
  if (!login) return fail(login.error());
  return change([&](State& state) -> Result<LoginBegun> {
    if (auto retired = retire(state); !retired) return fail(retired.error());
    if (auto raised = raise_generation(state); !raised) return fail(raised.error());
    state.pending = *login;
    state.last_error.reset();
    return LoginBegun{.generation = state.generation, .login = *login};
  });
}

Result<void> IdentityStore::record_started(std::uint64_t expected_generation,
                                           const NativeStarted& started) const {
  return change([&](State& state) -> Result<void> {
    if (state.generation != expected_generation || !state.pending) {
      return fail(IdentityError::CertOperationConflict);
    }
    PendingIdentity& login = *state.pending;
    if (auto valid = PendingIdentity::validate_started(login.key.spki_digest, started); !valid) {
      return valid;
    }
    // Recording the same transaction again is allowed, so a repeated call succeeds; an answer with
    // another transaction is refused rather than replacing the first.
    if (login.started && login.started->transaction != started.transaction) {
      return fail(IdentityError::CertOperationConflict);
    }
    login.started = started;
    return {};
  });
}

Result<void> IdentityStore::activate_login(std::uint64_t expected_generation,
                                           const IssuedCertificate& certificate,
                                           std::int64_t now) const {
  return change([&](State& state) -> Result<void> {
    if (state.generation != expected_generation || !state.pending) {
      return fail(IdentityError::CertOperationConflict);
    }
    PendingIdentity& login = *state.pending;
    if (certificate.identity.device_id != login.device_id) {
      return fail(IdentityError::ClientCertRejected);
    }
    if (auto valid = trust_.validate(certificate, login.key, std::nullopt, now); !valid) {
      return valid;
    }
    // The generation stays as begin_login set it: if that raised it from 7 to 8, the identity
    // becomes active at 8, and certificate_feedback must name 8.
    state.active = ActiveIdentity{.key = std::move(login.key), .certificate = certificate};
    state.pending.reset();
    state.last_error.reset();
    return {};
  });
}

Result<RenewalBegun> IdentityStore::begin_renewal(std::int64_t now) const {
  return change([&](State& state) -> Result<RenewalBegun> {
    if (!state.active) return fail(IdentityError::CertReauthRequired);
    // A renewal in progress is handed back with its operation id and key, skipping the expiry and
    // window tests, so a caller that stopped halfway can carry on with the same request.
    if (!state.renewal) {
      const std::int64_t not_after = state.active->certificate.not_after;
      if (not_after <= now) return fail(IdentityError::CertReauthRequired);
      // not_after > now, so the difference fits in 64 unsigned bits exactly.
      if (static_cast<std::uint64_t>(not_after) - static_cast<std::uint64_t>(now) >
          static_cast<std::uint64_t>(kRenewalWindow)) {
        return fail(IdentityError::CertOperationConflict);
      }
      auto operation_id = random::uuid_v4();
      if (!operation_id) return fail(IdentityError::CertServiceUnavailable);
      auto key = DeviceKey::generate();
      if (!key) return fail(key.error());
      state.renewal = PendingRenewal{
          .operation_id = std::move(*operation_id), .key = std::move(*key), .created_at = now};
    }
    return RenewalBegun{
        .generation = state.generation, .active = *state.active, .renewal = *state.renewal};
  });
}

Result<void> IdentityStore::activate_renewal(std::uint64_t expected_generation,
                                             std::string_view operation_id,
                                             const IssuedCertificate& certificate,
                                             std::int64_t now) const {
  return change([&](State& state) -> Result<void> {
    if (state.generation != expected_generation || !state.active || !state.renewal) {
      return fail(IdentityError::CertOperationConflict);
    }
    // A reference into state.active, good for comparison just until the assignment below replaces
    // that identity.
    const IssuedCertificate& current = state.active->certificate;
    // The answer must belong to this renewal, be a different certificate and end later: against a
    // current end of 1000, 1000 is refused and 1001 passes.
    if (operation_id != state.renewal->operation_id ||
        (certificate.issuer_id == current.issuer_id && certificate.serial == current.serial) ||
        certificate.not_after <= current.not_after) {
      return fail(IdentityError::ClientCertRejected);
    }
    // The current identity is passed as the expected one, where activate_login has none to pass.
    if (auto valid = trust_.validate(certificate, state.renewal->key, current.identity, now);
        !valid) {
      return valid;
    }
    state.active = ActiveIdentity{.key = std::move(state.renewal->key), .certificate = certificate};
    state.renewal.reset();
    state.last_error.reset();
    // Raising the number makes feedback on the replaced certificate, sent with the old generation,
    // end in CertOperationConflict.
    return raise_generation(state);
  });
}

Result<std::uint64_t> IdentityStore::disable_local() const {
  return change([&](State& state) -> Result<std::uint64_t> {
    if (auto retired = retire(state); !retired) return fail(retired.error());
    // Raised even when there was nothing to retire, so an answer still on its way to an earlier
    // login or renewal is refused.
    if (auto raised = raise_generation(state); !raised) return fail(raised.error());
    state.last_error.reset();
    return state.generation;
  });
}

namespace {

// The `last_error` a rejection of the active certificate leaves.
std::string_view rejection_code() {
  return IdentityError(IdentityError::ClientCertRejected).code();
}

}  // namespace

Result<void> IdentityStore::certificate_feedback(std::uint64_t generation, std::string_view serial,
                                                 bool rejected) const {
  const std::string_view kRejected = rejection_code();
  const auto concerns = [&](const State& state) -> Result<void> {
    if (!state.active || state.generation != generation ||
        state.active->certificate.serial != serial) {
      return fail(IdentityError::CertOperationConflict);
    }
    return {};
  };
  // One lock covers both the look and the change; the transact overload that takes it does not
  // acquire it again.
  auto lock = platform::Lock::acquire(directory_ / kLockName, *os_);
  if (!lock) return fail(lock.error());
  auto loaded = current(*lock);
  if (!loaded) return fail(loaded.error());
  const State& stored = (*loaded)->state;
  if (auto ours = concerns(stored); !ours) return ours;
  // The common case, the certificate accepted and no rejection on record, changes nothing.
  if ((stored.last_error == kRejected) == rejected) return {};
  // Reached when the record and the verdict disagree. An acceptance with some other error on
  // record has returned above, so that error stays.
  return transact(*lock, [&](State& state) -> Result<void> {
    if (auto ours = concerns(state); !ours) return ours;
    if (rejected) {
      state.last_error = std::string(kRejected);
    } else if (state.last_error == kRejected) {
      state.last_error.reset();
    }
    return {};
  });
}

Result<std::optional<Snapshot>> IdentityStore::snapshot(std::int64_t now) const {
  auto lock = platform::Lock::acquire(directory_ / kLockName, *os_);
  if (!lock) return fail(lock.error());
  auto loaded = current(*lock);
  if (!loaded) return fail(loaded.error());
  const State& state = (*loaded)->state;
  if (!state.active) return std::optional<Snapshot>();
  // Tested ahead of the period, so that an expired certificate asks for a new login, while a time
  // otherwise outside the accepted period gives ClientCertRejected.
  if (now >= state.active->certificate.not_after) return fail(IdentityError::CertReauthRequired);
  // The rest of the certificate's acceptance was checked when these bytes were first read.
  if (!(*loaded)->active_period || !(*loaded)->active_period->contains(now)) {
    return fail(IdentityError::ClientCertRejected);
  }
  return Snapshot{.generation = state.generation,
                  .active = *state.active,
                  .rejection_on_record = state.last_error == rejection_code()};
}

Result<void> IdentityStore::validate_renewal_result(const IssuedCertificate& certificate,
                                                    const DeviceKey& key,
                                                    const ActiveIdentity& active,
                                                    std::int64_t now) const {
  // The same trust check as in activate_renewal, without the tests on operation id, serial and
  // end, which are made there.
  return trust_.validate(certificate, key, active.certificate.identity, now);
}

}  // namespace quorlane::identity
