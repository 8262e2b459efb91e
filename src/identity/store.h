#pragma once
// The only way to read or change the device identity. Every operation is one short transaction
// on "state.json" under the identity lock: lock, read and validate the whole state, apply one
// change, validate again, write the state back atomically only if its bytes changed, unlock.
// No network call ever happens inside a transaction; operations that commit what an earlier
// one began pass its generation back and are refused with CertOperationConflict when anything
// replaced the login or identity in between.
//
// Every call blocks (disk, full flushes, up to 5 s of waiting for the lock): run it on a
// blocking pool. A store is a small handle; any number of threads may share one, and copies
// share what it remembers: the last state it read and validated, with the bytes it was read
// from. A read whose bytes equal those byte for byte takes that state instead of parsing and
// validating again (nothing in the validation but the time changes while the bytes stay the
// same), so the router's per-request snapshot costs a lock, a read and the checks against the
// clock; any other bytes are parsed and validated in full.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>

#include "common/fs.h"
#include "identity/error.h"
#include "identity/files.h"
#include "identity/state.h"
#include "identity/trust.h"

namespace quorlane::identity {

// How far ahead of its end a certificate may be renewed: 7 days.
inline constexpr std::int64_t kRenewalWindow = 7 * 24 * 60 * 60;

struct LoginBegun {
  std::uint64_t generation = 0;
  PendingIdentity login;
};

struct RenewalBegun {
  std::uint64_t generation = 0;
  ActiveIdentity active;
  PendingRenewal renewal;
};

struct Snapshot {
  std::uint64_t generation = 0;
  ActiveIdentity active;
  // The relay's last verdict on this certificate, as recorded, was a rejection: an acceptance
  // would change the state; otherwise it changes nothing.
  bool rejection_on_record = false;
};

class IdentityStore {
 public:
  // The store of "identity" under the data directory, which is prepared (created 0700).
  // `os` stands in for the system in tests that make file operations fail.
  static Result<IdentityStore> for_runtime(const std::filesystem::path& data_directory,
                                           IdentityTrust trust, fs::Os& os);

  const std::filesystem::path& directory() const { return directory_; }
  const IdentityTrust& trust() const { return trust_; }

  // The state, read and validated; the caller holds the lock. No file gives the empty state.
  Result<State> load(const platform::Lock& held) const;
  // `load` under the lock. A stop requested while waiting for the lock gives IdentityBusy.
  Result<State> read(std::stop_token stop = {}) const;

  // One transaction with `edit` (State& -> Result<T>) as its change; the change's value. A stop
  // requested while waiting for the lock gives IdentityBusy and changes nothing.
  template <class F>
  std::invoke_result_t<F, State&> change(F&& edit, std::stop_token stop = {}) const;

  // Every rule a stored state must satisfy, with this store's trust anchor.
  Result<void> validate(const State& state) const { return identity::validate(state, trust_); }

  // Retires what the state holds and begins a new login; generation + 1.
  Result<LoginBegun> begin_login(std::string_view device_kind, std::string_view device_label,
                                 std::int64_t now) const;
  // Records the service's answer to the start of the login begun at `expected_generation`.
  Result<void> record_started(std::uint64_t expected_generation, const NativeStarted& started) const;
  // Makes the login's key and the issued certificate the active identity.
  Result<void> activate_login(std::uint64_t expected_generation, const IssuedCertificate& certificate,
                              std::int64_t now) const;
  // Begins a renewal with a new key within 7 days of the end, or resumes the one in progress.
  Result<RenewalBegun> begin_renewal(std::int64_t now) const;
  // Replaces the active identity with the renewal's key and certificate; generation + 1.
  Result<void> activate_renewal(std::uint64_t expected_generation, std::string_view operation_id,
                                const IssuedCertificate& certificate, std::int64_t now) const;
  // Logout on this device: retires everything; generation + 1. The new generation.
  Result<std::uint64_t> disable_local() const;
  // The relay's verdict on the certificate of `serial` in use at `generation`.
  Result<void> certificate_feedback(std::uint64_t generation, std::string_view serial,
                                    bool rejected) const;
  // The active identity if any, checked at `now`; never writes.
  Result<std::optional<Snapshot>> snapshot(std::int64_t now) const;
  // Checks a certificate issued for the renewal of `active` with `key`; touches no file.
  Result<void> validate_renewal_result(const IssuedCertificate& certificate, const DeviceKey& key,
                                       const ActiveIdentity& active, std::int64_t now) const;

 private:
  IdentityStore(std::filesystem::path directory, IdentityTrust trust, fs::Os& os);

  struct Loaded;
  struct Memory;

  // The validated state of "state.json" as it is now; the caller holds the lock.
  Result<std::shared_ptr<const Loaded>> current(const platform::Lock& held) const;
  Result<void> transact(const std::function<Result<void>(State&)>& edit,
                        std::stop_token stop) const;
  Result<void> transact(const platform::Lock& held,
                        const std::function<Result<void>(State&)>& edit) const;

  std::filesystem::path directory_;
  IdentityTrust trust_;
  fs::Os* os_;
  std::shared_ptr<Memory> memory_;
};

// Moves the active identity (with any renewal) to the revocation queue and a started login to
// the cancellation queue, discarding a login never started; IdentityBusy, with nothing changed,
// when a queue that must take an entry is full.
Result<void> retire(State& state);

template <class F>
std::invoke_result_t<F, State&> IdentityStore::change(F&& edit, std::stop_token stop) const {
  using Out = std::invoke_result_t<F, State&>;
  using T = typename Out::value_type;
  if constexpr (std::is_void_v<T>) {
    return transact(std::forward<F>(edit), std::move(stop));
  } else {
    std::optional<T> value;
    auto done = transact(
        [&](State& state) -> Result<void> {
          auto out = edit(state);
          if (!out) return std::unexpected(out.error());
          value.emplace(std::move(*out));
          return {};
        },
        std::move(stop));
    if (!done) return std::unexpected(done.error());
    return std::move(*value);
  }
}

}  // namespace quorlane::identity
