#include "identity/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::identity {
namespace {

using namespace fixture;
using quorlane::testing::file_mode;
using quorlane::testing::file_text;
using quorlane::testing::put_file;
using quorlane::testing::TempDir;
using quorlane::testing::TestPki;

constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

// Counts the replacements of a file (every store write renames a staged file into place) and
// can make writes fail the way a full disk does.
struct CountingOs : fs::Os {
  int renames = 0;
  bool disk_full = false;
  int rename(const char* from, const char* to) override {
    ++renames;
    return Os::rename(from, to);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (disk_full) {
      errno = ENOSPC;
      return -1;
    }
    return Os::write(fd, data, size);
  }
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : pki_(kNow) {
    auto store = IdentityStore::for_runtime(tmp_.path(), pki_.trust(), os_);
    EXPECT_TRUE(store);
    store_.emplace(std::move(*store));
  }

  const IdentityStore& store() { return *store_; }
  std::filesystem::path state_path() { return tmp_ / "identity" / "state.json"; }
  std::string state_text() { return file_text(state_path()); }

  State read_state() {
    auto state = store().read();
    EXPECT_TRUE(state) << state.error();
    return state ? std::move(*state) : State{};
  }

  void put_state(const State& state) { put_file(state_path(), serialize(state).view()); }

  // An active identity whose certificate ends at `not_after`.
  ActiveIdentity active_until(std::int64_t not_after, const std::string& device_id = std::string(kDeviceId)) {
    DeviceKey key = testing::make_key();
    testing::LeafSpec leaf_spec = pki_.leaf(device_id);
    leaf_spec.not_after = not_after;
    IssuedCertificate certificate = pki_.issue(key, leaf_spec);
    return ActiveIdentity{.key = std::move(key), .certificate = std::move(certificate)};
  }

  // A certificate for the renewal of `active` with `key`, ending at `not_after`.
  IssuedCertificate renewed(const ActiveIdentity& active, const DeviceKey& key, std::int64_t not_after) {
    testing::LeafSpec leaf_spec = pki_.leaf(active.certificate.identity.device_id);
    leaf_spec.claims = active.certificate.identity;
    leaf_spec.not_after = not_after;
    return pki_.issue(key, leaf_spec);
  }

  TempDir tmp_;
  TestPki pki_;
  CountingOs os_;
  std::optional<IdentityStore> store_;
};

TEST_F(StoreTest, LifecycleFromLoginToLogout) {
  const auto dir = tmp_ / "identity";
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(read_state(), State{});

  // Login begins: the generation rises and the file appears, private.
  auto begun = store().begin_login("desktop", "HalverineRouter Desktop", kNow);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(begun->generation, 1u);
  EXPECT_EQ(file_mode(state_path()), 0600u);
  EXPECT_EQ(file_mode(dir / "identity.lock"), 0600u);
  EXPECT_EQ(os_.renames, 1);
  const PendingIdentity& login = begun->login;
  EXPECT_TRUE(login.validate());
  EXPECT_EQ(login.verifier.size(), 43u);
  EXPECT_TRUE(is_uuid_v4(login.device_id));
  EXPECT_EQ(login.created_at, kNow);
  EXPECT_EQ(read_state().pending, login);

  // The service's answer is recorded; the same answer again changes nothing and writes nothing.
  const NativeStarted started = started_for(login.key);
  ASSERT_TRUE(store().record_started(1, started));
  EXPECT_EQ(os_.renames, 2);
  ASSERT_TRUE(store().record_started(1, started));
  EXPECT_EQ(os_.renames, 2);

  // The issued certificate becomes the active identity; the generation stays.
  testing::LeafSpec leaf_spec = pki_.leaf(login.device_id);
  leaf_spec.not_after = kNow + 3 * kDay;
  const IssuedCertificate first = pki_.issue(login.key, leaf_spec);
  ASSERT_TRUE(store().activate_login(1, first, kNow)) << store().activate_login(1, first, kNow).error();
  State s = read_state();
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(s.pending);
  ASSERT_TRUE(s.active);
  EXPECT_EQ(s.active->key, login.key);
  EXPECT_EQ(s.active->certificate, first);
  EXPECT_EQ(os_.renames, 3);

  // A renewal begins with a new key; resuming it returns the same renewal without a write.
  auto renewal = store().begin_renewal(kNow);
  ASSERT_TRUE(renewal) << renewal.error();
  EXPECT_EQ(renewal->generation, 1u);
  EXPECT_EQ(renewal->active, *s.active);
  EXPECT_TRUE(is_uuid_v4(renewal->renewal.operation_id));
  EXPECT_NE(renewal->renewal.key.spki_digest, login.key.spki_digest);
  EXPECT_EQ(os_.renames, 4);
  auto resumed = store().begin_renewal(kNow + 1);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->renewal, renewal->renewal);
  EXPECT_EQ(os_.renames, 4);

  // The renewed certificate replaces the identity; the old one is not queued for revocation.
  const IssuedCertificate second = renewed(*s.active, renewal->renewal.key, kNow + 5 * kDay);
  ASSERT_TRUE(store().activate_renewal(1, renewal->renewal.operation_id, second, kNow));
  s = read_state();
  EXPECT_EQ(s.generation, 2u);
  EXPECT_FALSE(s.renewal);
  EXPECT_TRUE(s.revocations.empty());
  EXPECT_EQ(s.active->key, renewal->renewal.key);
  EXPECT_EQ(s.active->certificate, second);
  EXPECT_EQ(os_.renames, 5);

  // Logout retires the identity to the revocation queue.
  auto generation = store().disable_local();
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 3u);
  s = read_state();
  EXPECT_EQ(s.generation, 3u);
  EXPECT_FALSE(s.active);
  ASSERT_EQ(s.revocations.size(), 1u);
  EXPECT_EQ(s.revocations[0].active.certificate, second);
  EXPECT_FALSE(s.revocations[0].renewal);
  EXPECT_EQ(os_.renames, 6);
  EXPECT_EQ(file_mode(state_path()), 0600u);
  EXPECT_EQ(file_mode(dir), 0700u);
}

TEST_F(StoreTest, BeginLoginRefusesKindAndLabelBeforeAnythingElse) {
  const std::pair<std::string, std::string> refused[] = {
      {"desktop", ""},
      {"desktop", std::string(129, 'a')},
      {"desktop", "Halverine\nRouter"},
      {"desktop", "bad \xff utf-8"},
      {"laptop", "HalverineRouter Desktop"},
      {"Desktop", "HalverineRouter Desktop"},
  };
  for (const auto& [kind, label] : refused) {
    EXPECT_EQ(store().begin_login(kind, label, kNow).error(), IdentityError::IdentityStateInvalid)
        << kind << " " << label;
  }
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_TRUE(store().begin_login("linux_cli", std::string(128, 'a'), kNow));
}

TEST_F(StoreTest, BeginLoginRetiresWhatWasThere) {
  auto first = store().begin_login("desktop", "one", kNow);
  ASSERT_TRUE(first);
  // A login never started is discarded.
  auto second = store().begin_login("desktop", "two", kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  State s = read_state();
  EXPECT_TRUE(s.cancellations.empty());
  EXPECT_EQ(s.pending, second->login);
  // A started login is queued for cancellation.
  ASSERT_TRUE(store().record_started(2, started_for(second->login.key)));
  auto third = store().begin_login("desktop", "three", kNow);
  ASSERT_TRUE(third);
  s = read_state();
  ASSERT_EQ(s.cancellations.size(), 1u);
  EXPECT_EQ(s.cancellations[0].device_label, "two");
  EXPECT_EQ(s.pending->device_label, "three");

  // An active identity with its renewal is queued for revocation, and the last error cleared.
  State with_active;
  with_active.generation = 9;
  with_active.active = active_until(kNow + kDay);
  with_active.renewal = renewal(testing::make_key());
  with_active.last_error = "IDENTITY_BUSY";
  put_state(with_active);
  auto fourth = store().begin_login("desktop", "four", kNow);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->generation, 10u);
  s = read_state();
  ASSERT_EQ(s.revocations.size(), 1u);
  EXPECT_EQ(s.revocations[0].active, *with_active.active);
  EXPECT_EQ(s.revocations[0].renewal, with_active.renewal);
  EXPECT_FALSE(s.active);
  EXPECT_FALSE(s.renewal);
  EXPECT_FALSE(s.last_error);
}

TEST_F(StoreTest, FullQueuesRefuseRetiring) {
  const ActiveIdentity active = active_until(kNow + kDay);
  PendingIdentity started_login = login(testing::make_key());
  started_login.started = started_for(started_login.key);
  const PendingIdentity unstarted_login = login(testing::make_key());

  struct Case {
    const char* name;
    std::function<void(State&)> setup;
    bool busy;
  };
  const Case cases[] = {
      {"active, 31 revocations",
       [&](State& s) { s.active = active; s.revocations.assign(31, RevokeTodo{.active = active}); }, false},
      {"active, 32 revocations",
       [&](State& s) { s.active = active; s.revocations.assign(32, RevokeTodo{.active = active}); }, true},
      {"no active, 32 revocations",
       [&](State& s) { s.revocations.assign(32, RevokeTodo{.active = active}); }, false},
      {"started login, 31 cancellations",
       [&](State& s) { s.pending = started_login; s.cancellations.assign(31, started_login); }, false},
      {"started login, 32 cancellations",
       [&](State& s) { s.pending = started_login; s.cancellations.assign(32, started_login); }, true},
      {"unstarted login, 32 cancellations",
       [&](State& s) { s.pending = unstarted_login; s.cancellations.assign(32, started_login); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    s.generation = 4;
    c.setup(s);
    put_state(s);
    const std::string before = state_text();
    for (int op = 0; op < 2; ++op) {
      Result<std::uint64_t> result = op == 0 ? store().disable_local() : [&]() -> Result<std::uint64_t> {
        auto begun = store().begin_login("desktop", "x", kNow);
        if (!begun) return std::unexpected(begun.error());
        return begun->generation;
      }();
      if (c.busy) {
        EXPECT_EQ(result, std::unexpected(IdentityError::IdentityBusy));
        EXPECT_EQ(state_text(), before);
      } else {
        ASSERT_TRUE(result) << result.error();
        State after = read_state();
        EXPECT_LE(after.revocations.size(), kMaxQueue);
        EXPECT_LE(after.cancellations.size(), kMaxQueue);
        put_state(s);
      }
    }
  }
  // At 31, retiring fills the queue to exactly 32.
  State s;
  s.active = active;
  s.revocations.assign(31, RevokeTodo{.active = active});
  put_state(s);
  ASSERT_TRUE(store().disable_local());
  EXPECT_EQ(read_state().revocations.size(), kMaxQueue);
}

TEST_F(StoreTest, RecordStartedChecksGenerationPhaseAndTransaction) {
  EXPECT_EQ(store().record_started(0, started_for(testing::make_key())).error(),
            IdentityError::CertOperationConflict);
  auto begun = store().begin_login("desktop", "x", kNow);
  ASSERT_TRUE(begun);
  const NativeStarted started = started_for(begun->login.key);
  EXPECT_EQ(store().record_started(0, started).error(), IdentityError::CertOperationConflict);
  NativeStarted bad = started;
  bad.interval = 10;
  EXPECT_EQ(store().record_started(1, bad).error(), IdentityError::ClientCertRejected);
  EXPECT_FALSE(read_state().pending->started);
  ASSERT_TRUE(store().record_started(1, started));
  EXPECT_EQ(store().record_started(1, started_for(begun->login.key, "another")).error(),
            IdentityError::CertOperationConflict);
  EXPECT_EQ(read_state().pending->started, started);
}

TEST_F(StoreTest, ActivateLoginChecksTheCertificateAgainstTheLogin) {
  auto begun = store().begin_login("desktop", "x", kNow);
  ASSERT_TRUE(begun);
  const PendingIdentity& login = begun->login;
  const IssuedCertificate other_device = pki_.issue(login.key, pki_.leaf("6a1f1b8e-2b7c-4d3e-9f00-1a2b3c4d5e6f"));
  EXPECT_EQ(store().activate_login(1, other_device, kNow).error(), IdentityError::ClientCertRejected);
  const IssuedCertificate other_key = pki_.issue(testing::make_key(), pki_.leaf(login.device_id));
  EXPECT_EQ(store().activate_login(1, other_key, kNow).error(), IdentityError::ClientCertRejected);
  const IssuedCertificate good = pki_.issue(login.key, pki_.leaf(login.device_id));
  EXPECT_EQ(store().activate_login(2, good, kNow).error(), IdentityError::CertOperationConflict);
  EXPECT_EQ(read_state().pending, login);

  State with_error = read_state();
  with_error.last_error = "IDENTITY_NETWORK_UNAVAILABLE";
  put_state(with_error);
  ASSERT_TRUE(store().activate_login(1, good, kNow));
  State s = read_state();
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(store().activate_login(1, good, kNow).error(), IdentityError::CertOperationConflict);
}

TEST_F(StoreTest, BeginRenewalWindow) {
  EXPECT_EQ(store().begin_renewal(kNow).error(), IdentityError::CertReauthRequired);
  struct Case {
    std::int64_t not_after;
    std::optional<IdentityError> error;
  };
  const Case cases[] = {
      {kNow + kRenewalWindow + 1, IdentityError::CertOperationConflict},
      {kNow + kRenewalWindow, std::nullopt},
      {kNow + 1, std::nullopt},
      {kNow, IdentityError::CertReauthRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.not_after - kNow);
    State s;
    s.active = active_until(c.not_after);
    put_state(s);
    const std::string before = state_text();
    auto begun = store().begin_renewal(kNow);
    if (c.error) {
      EXPECT_EQ(begun.error(), *c.error);
      EXPECT_EQ(state_text(), before);
    } else {
      ASSERT_TRUE(begun) << begun.error();
      EXPECT_EQ(read_state().renewal, begun->renewal);
    }
  }
  // A renewal in progress is resumed even after the certificate expired.
  State renewing;
  renewing.active = active_until(kNow + kDay);
  renewing.renewal = renewal(testing::make_key());
  put_state(renewing);
  const int renames = os_.renames;
  auto resumed = store().begin_renewal(kNow + 10 * kDay);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->renewal, renewing.renewal);
  EXPECT_EQ(os_.renames, renames);
}

TEST_F(StoreTest, ActivateRenewalChecksTheNewCertificate) {
  State s;
  s.generation = 5;
  s.active = active_until(kNow + kDay);
  put_state(s);
  auto begun = store().begin_renewal(kNow);
  ASSERT_TRUE(begun);
  const ActiveIdentity& active = begun->active;
  const PendingRenewal& renewal = begun->renewal;
  const std::string operation = renewal.operation_id;

  IssuedCertificate same_serial = renewed(active, renewal.key, kNow + 2 * kDay);
  same_serial.serial = active.certificate.serial;
  same_serial.issuer_id = active.certificate.issuer_id;
  testing::LeafSpec other_claims = pki_.leaf(active.certificate.identity.device_id);
  other_claims.claims.user_id = "someone_else";
  const std::pair<const char*, std::function<Result<void>()>> refused[] = {
      {"stale generation", [&] { return store().activate_renewal(4, operation, renewed(active, renewal.key, kNow + 2 * kDay), kNow); }},
      {"another operation", [&] { return store().activate_renewal(5, "other", renewed(active, renewal.key, kNow + 2 * kDay), kNow); }},
      {"the same issuer and serial", [&] { return store().activate_renewal(5, operation, same_serial, kNow); }},
      {"the same end", [&] { return store().activate_renewal(5, operation, renewed(active, renewal.key, kNow + kDay), kNow); }},
      {"other claims", [&] { return store().activate_renewal(5, operation, pki_.issue(renewal.key, other_claims), kNow); }},
      {"the old key", [&] { return store().activate_renewal(5, operation, renewed(active, active.key, kNow + 2 * kDay), kNow); }},
  };
  const std::string before = state_text();
  for (const auto& [name, attempt] : refused) {
    auto result = attempt();
    EXPECT_FALSE(result) << name;
    if (!result) {
      EXPECT_EQ(result.error(), std::string_view(name) == "stale generation"
                                    ? IdentityError::CertOperationConflict
                                    : IdentityError::ClientCertRejected)
          << name;
    }
  }
  EXPECT_EQ(state_text(), before);
  ASSERT_TRUE(store().activate_renewal(5, operation, renewed(active, renewal.key, kNow + 2 * kDay), kNow));
  EXPECT_EQ(read_state().generation, 6u);
  EXPECT_EQ(store().activate_renewal(6, operation, renewed(active, renewal.key, kNow + 3 * kDay), kNow).error(),
            IdentityError::CertOperationConflict);
}

TEST_F(StoreTest, CertificateFeedback) {
  State s;
  s.generation = 3;
  s.active = active_until(kNow + kDay);
  put_state(s);
  const std::string serial = s.active->certificate.serial;

  ASSERT_TRUE(store().certificate_feedback(3, serial, true));
  EXPECT_EQ(read_state().last_error, "CLIENT_CERT_REJECTED");
  ASSERT_TRUE(store().certificate_feedback(3, serial, false));
  EXPECT_FALSE(read_state().last_error);

  // Accepted with nothing to clear: no write at all.
  int renames = os_.renames;
  ASSERT_TRUE(store().certificate_feedback(3, serial, false));
  EXPECT_EQ(os_.renames, renames);

  s.last_error = "CERT_REAUTH_REQUIRED";
  put_state(s);
  ASSERT_TRUE(store().certificate_feedback(3, serial, false));
  EXPECT_EQ(read_state().last_error, "CERT_REAUTH_REQUIRED");
  EXPECT_EQ(os_.renames, renames);
  ASSERT_TRUE(store().certificate_feedback(3, serial, true));
  EXPECT_EQ(read_state().last_error, "CLIENT_CERT_REJECTED");

  EXPECT_EQ(store().certificate_feedback(2, serial, true).error(), IdentityError::CertOperationConflict);
  EXPECT_EQ(store().certificate_feedback(3, serial + "0", true).error(), IdentityError::CertOperationConflict);
  ASSERT_TRUE(store().disable_local());
  EXPECT_EQ(store().certificate_feedback(4, serial, true).error(), IdentityError::CertOperationConflict);
}

TEST_F(StoreTest, Snapshot) {
  auto none = store().snapshot(kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  State s;
  s.generation = 8;
  s.active = active_until(kNow + kDay);
  s.last_error = "CLIENT_CERT_REJECTED";  // still offered: the relay decides again
  put_state(s);
  const int renames = os_.renames;
  auto snap = store().snapshot(kNow);
  ASSERT_TRUE(snap);
  ASSERT_TRUE(*snap);
  EXPECT_EQ((*snap)->generation, 8u);
  EXPECT_EQ((*snap)->active, *s.active);
  EXPECT_EQ(store().snapshot(kNow + kDay).error(), IdentityError::CertReauthRequired);
  EXPECT_EQ(store().snapshot(kNow + kDay + 1).error(), IdentityError::CertReauthRequired);
  // More than 30 days before the end fails the certificate check.
  EXPECT_EQ(store().snapshot(kNow + kDay - 31 * kDay).error(), IdentityError::ClientCertRejected);
  EXPECT_EQ(os_.renames, renames);
}

// Each call takes the state that is on disk now and checks it at the instant it is given,
// whatever an earlier call on the same handle read.
TEST_F(StoreTest, EveryCallSeesTheFileAndTheInstantItIsGiven) {
  State s;
  s.generation = 4;
  // Begins a day before the issuer does (365 days before kNow) and ends a day after.
  testing::LeafSpec leaf_spec = pki_.leaf();
  leaf_spec.not_before = kNow - 366 * kDay;
  leaf_spec.not_after = kNow - 364 * kDay;
  DeviceKey key = testing::make_key();
  s.active = ActiveIdentity{.key = key, .certificate = pki_.issue(key, leaf_spec)};
  put_state(s);
  const std::int64_t issuer_begins = kNow - 365 * kDay;
  const std::string serial = s.active->certificate.serial;
  auto generation_at = [&](std::int64_t now) -> Result<std::uint64_t> {
    auto snap = store().snapshot(now);
    if (!snap) return std::unexpected(snap.error());
    return *snap ? (*snap)->generation : 0;
  };
  EXPECT_EQ(generation_at(issuer_begins - 1), std::unexpected(IdentityError::ClientCertRejected));
  EXPECT_EQ(generation_at(issuer_begins), 4u);
  EXPECT_EQ(generation_at(issuer_begins - 1), std::unexpected(IdentityError::ClientCertRejected));
  EXPECT_EQ(generation_at(kNow - 364 * kDay - 1), 4u);
  EXPECT_EQ(generation_at(kNow - 364 * kDay), std::unexpected(IdentityError::CertReauthRequired));
  const std::int64_t now = issuer_begins;

  // A verdict that changes the state is written, and the identity is still offered.
  ASSERT_TRUE(store().certificate_feedback(4, serial, true));
  EXPECT_NE(state_text().find("CLIENT_CERT_REJECTED"), std::string::npos);
  EXPECT_EQ(generation_at(now), 4u);
  ASSERT_TRUE(store().certificate_feedback(4, serial, false));
  EXPECT_EQ(state_text().find("CLIENT_CERT_REJECTED"), std::string::npos);

  // The file rewritten in place with as many bytes and its times of modification put back.
  const auto rewrite_in_place = [&](std::string_view text) {
    struct stat before{};
    ASSERT_EQ(::stat(state_path().c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
    put_file(state_path(), text);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, state_path().c_str(), times, 0), 0);
  };
  s.generation = 5;
  rewrite_in_place(serialize(s).view());
  EXPECT_EQ(generation_at(now), 5u);
  s.generation = 4;
  rewrite_in_place(serialize(s).view());
  EXPECT_EQ(generation_at(now), 4u);
  EXPECT_EQ(store().certificate_feedback(5, serial, true).error(),
            IdentityError::CertOperationConflict);

  // Another handle replaces the file, as another process would.
  auto other = IdentityStore::for_runtime(tmp_.path(), pki_.trust(), quorlane::fs::Os::system());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->disable_local());
  EXPECT_EQ(generation_at(now), 0u);  // no active identity
  EXPECT_EQ(read_state().generation, 5u);

  // A state that does not pass its rules blocks again, every time; no file is no identity.
  s.generation = 6;
  std::string text(serialize(s).view());
  text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  put_file(state_path(), text);
  EXPECT_EQ(store().snapshot(now).error(), IdentityError::IdentityStateInvalid);
  EXPECT_EQ(store().snapshot(now).error(), IdentityError::IdentityStateInvalid);
  put_state(s);
  EXPECT_EQ(generation_at(now), 6u);
  std::filesystem::remove(state_path());
  EXPECT_EQ(generation_at(now), 0u);
}

TEST_F(StoreTest, SnapshotWaitsForTheLockThenGivesUp) {
  auto held = platform::Lock::acquire(tmp_ / "identity" / "identity.lock", quorlane::fs::Os::system());
  ASSERT_TRUE(held);
  EXPECT_EQ(store().snapshot(kNow).error(), IdentityError::IdentityBusy);
}

TEST_F(StoreTest, GenerationNeverOverflows) {
  State s;
  s.generation = kMaxGeneration;
  s.active = active_until(kNow + kDay);
  put_state(s);
  auto begun = store().begin_renewal(kNow);
  ASSERT_TRUE(begun);
  const std::string before = state_text();
  EXPECT_EQ(store().begin_login("desktop", "x", kNow).error(), IdentityError::IdentityStateInvalid);
  EXPECT_EQ(store().disable_local().error(), IdentityError::IdentityStateInvalid);
  EXPECT_EQ(store()
                .activate_renewal(kMaxGeneration, begun->renewal.operation_id,
                                  renewed(begun->active, begun->renewal.key, kNow + 2 * kDay), kNow)
                .error(),
            IdentityError::IdentityStateInvalid);
  EXPECT_EQ(state_text(), before);
}

TEST_F(StoreTest, EmptyStateDisabledWritesGenerationOne) {
  auto generation = store().disable_local();
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 1u);
  EXPECT_EQ(state_text(),
            R"({"schema_version":1,"generation":1,"active":null,"pending":null,"renewal":null,)"
            R"("revocations":[],"cancellations":[],"last_error":null})");
}

TEST_F(StoreTest, OversizedStateIsNotWritten) {
  // Certificate texts may carry trailing line feeds up to their limits; each is two bytes in
  // JSON. Five padded revocations come close to the file limit, a padded active identity
  // would pass it.
  auto padded = [](ActiveIdentity a) {
    a.certificate.certificate_pem.resize(16384, '\n');
    a.certificate.chain_pem.resize(32768, '\n');
    return a;
  };
  State s;
  s.active = active_until(kNow + kDay);
  s.revocations.assign(5, RevokeTodo{.active = padded(*s.active)});
  ASSERT_LE(serialize(s).size(), platform::kFileSizeLimit);
  put_state(s);
  const std::string before = state_text();
  auto grown = store().change([&](State& state) -> Result<void> {
    state.active = padded(*state.active);
    return {};
  });
  EXPECT_EQ(grown, std::unexpected(IdentityError::IdentityStateInvalid));
  EXPECT_EQ(state_text(), before);
}

TEST_F(StoreTest, FailuresLeaveTheFileAsItWas) {
  ASSERT_TRUE(store().disable_local());
  const std::string before = state_text();
  os_.disk_full = true;
  EXPECT_EQ(store().disable_local().error(), IdentityError::IdentityStorageUnavailable);
  os_.disk_full = false;
  EXPECT_EQ(state_text(), before);

  // A change that fails is not written, even when it altered the state first.
  auto failed = store().change([](State& state) -> Result<void> {
    state.generation = 77;
    return std::unexpected(IdentityError::CertOperationConflict);
  });
  EXPECT_EQ(failed, std::unexpected(IdentityError::CertOperationConflict));
  EXPECT_EQ(state_text(), before);
  // So is one that leaves an invalid state.
  auto invalid = store().change([](State& state) -> Result<void> {
    state.last_error = "nonsense";
    return {};
  });
  EXPECT_EQ(invalid, std::unexpected(IdentityError::IdentityStateInvalid));
  EXPECT_EQ(state_text(), before);
}

TEST_F(StoreTest, AnInvalidStoredStateBlocksEveryOperation) {
  put_file(state_path(), R"({"schema_version":2,"generation":0,"revocations":[],"cancellations":[]})");
  const std::string before = state_text();
  EXPECT_EQ(store().read().error(), IdentityError::IdentityStateInvalid);
  EXPECT_EQ(store().snapshot(kNow).error(), IdentityError::IdentityStateInvalid);
  EXPECT_EQ(store().begin_login("desktop", "x", kNow).error(), IdentityError::IdentityStateInvalid);
  EXPECT_EQ(store().disable_local().error(), IdentityError::IdentityStateInvalid);
  EXPECT_EQ(state_text(), before);

  // A stored login whose start answer fails its checks is unreadable as rejected.
  State s;
  s.pending = login(testing::make_key());
  s.pending->started = started_for(s.pending->key);
  s.pending->started->expires_in = 599;
  put_state(s);
  EXPECT_EQ(store().read().error(), IdentityError::ClientCertRejected);
}

TEST_F(StoreTest, SpacingAloneIsNeverRewritten) {
  State s;
  s.generation = 2;
  s.active = active_until(kNow + kDay);
  std::string spaced = "\n  " + std::string(serialize(s).view()) + "\n";
  put_file(state_path(), spaced);
  ASSERT_TRUE(store().certificate_feedback(2, s.active->certificate.serial, false));
  EXPECT_EQ(state_text(), spaced);
  EXPECT_EQ(os_.renames, 0);
  ASSERT_TRUE(store().certificate_feedback(2, s.active->certificate.serial, true));
  EXPECT_EQ(state_text().front(), '{');
}

TEST_F(StoreTest, RenewalResultIsCheckedAgainstTheRetiredIdentity) {
  const ActiveIdentity active = active_until(kNow + kDay);
  const DeviceKey key = testing::make_key();
  EXPECT_TRUE(store().validate_renewal_result(renewed(active, key, kNow + 2 * kDay), key, active, kNow));
  testing::LeafSpec other = pki_.leaf(active.certificate.identity.device_id);
  other.claims.policy_epoch = 2;
  EXPECT_EQ(store().validate_renewal_result(pki_.issue(key, other), key, active, kNow).error(),
            IdentityError::ClientCertRejected);
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

}  // namespace
}  // namespace quorlane::identity
