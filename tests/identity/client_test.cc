// The native client's decisions, with a scripted wire and a real store.

#include "identity/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "fixture.h"
#include "identity/files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/time_factor.h"

namespace quorlane::identity {

using quorlane::testing::scaled;
namespace {

using fixture::kDay;
using fixture::kNow;

class ScriptedWire final : public WireBackend {
 public:
  struct Sent {
    WireEndpoint endpoint;
    std::string body;
    bool identity;
  };
  std::vector<Sent> sent;
  // Each post takes one reply from the front, so the order here is the order of requests. A test
  // that sets fewer replies than the client sends requests gets the network error for the rest.
  std::deque<Result<Reply>> replies;  // none left: no network

  Result<Reply> post(WireEndpoint endpoint, secret::Bytes& body,
                     std::optional<ActiveIdentity> identity, std::stop_token) override {
    // The body is copied before it is cleared below; taken afterwards, the record would be empty.
    // Of the identity only its presence is kept, which is enough to tell the two kinds of request
    // apart.
    sent.push_back({endpoint, std::string(body.view()), identity.has_value()});
    body.clear();
    if (replies.empty()) return std::unexpected(IdentityError::IdentityNetworkUnavailable);
    auto reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }
};

Result<Reply> ok(std::string body) { return Reply{.status = 200, .body = std::move(body)}; }

class Client : public ::testing::Test {
 protected:
  // The client asks for the time through the lambda, so a test moves the clock by assigning now_
  // and needs no new client.
  Client()
      : store_(*IdentityStore::for_runtime(dir_.path(), pki_.trust(), quorlane::fs::Os::system())),
        client_(store_, wire_, [this] { return now_; }) {}

  // Runs the edit inside one store change. The ASSERT returns only from this helper, so a failed
  // change is reported but does not stop the calling test.
  void set(const std::function<void(State&)>& edit) {
    ASSERT_TRUE(store_.change([&](State& state) -> Result<void> {
      edit(state);
      return {};
    }));
  }

  // A started login for `device_id`; its key.
  DeviceKey start_login(std::string device_id = std::string(fixture::kDeviceId)) {
    // The same key goes into the login and its started part, and is returned so that a test can
    // issue a certificate for it.
    DeviceKey key = testing::make_key();
    set([&](State& state) {
      // Tests rely on this number: a summary must show generation 3, and note_error must be given
      // 3 to have an effect.
      state.generation = 3;
      state.pending = fixture::login(key, device_id);
      // The started part lives inside the pending login, so the login has to be assigned first.
      // Without it the client treats a poll as a conflict.
      state.pending->started = fixture::started_for(key);
    });
    return key;
  }

  // Builds the poll answer as raw JSON. The interval is a whole fragment with its leading comma,
  // so an empty one leaves the field out. For "issued" without a certificate the result is
  // {"status":"issued","interval":5}.
  std::string result_with(std::string_view status, std::optional<IssuedCertificate> certificate,
                          std::string_view interval = R"(,"interval":5)") {
    std::string body = R"({"status":")" + std::string(status) + '"' + std::string(interval);
    if (certificate) body += R"(,"certificate":)" + write_wire(*certificate);
    return body + "}";
  }

  // Members are built in the order declared here. The store needs the trust and the directory, and
  // the client needs the store and the wire, so the order must stay.
  testing::TestPki pki_{kNow};
  testing::TempDir dir_;
  IdentityStore store_;
  std::shared_ptr<ScriptedWire> wire_ = std::make_shared<ScriptedWire>();
  std::int64_t now_ = kNow;
  NativeClient client_;
};

TEST_F(Client, EmptyStateSummary) {
  auto summary = client_.status();
  ASSERT_TRUE(summary.has_value());
  // The whole text is compared, which fixes the field order and shows that absent values are
  // written as null and not left out.
  EXPECT_EQ(summary->body(),
            R"({"generation":0,"phase":"disconnected","user_id":null,"device_id":null,)"
            R"("expires_at":null,"revocation_pending":false,"error_code":null})");
}

TEST_F(Client, PollWithoutAStartedLoginSendsNothing) {
  EXPECT_EQ(client_.poll(), std::unexpected(IdentityError::CertOperationConflict));
  EXPECT_TRUE(wire_->sent.empty());
}

// Each row is one service answer to a fresh login. An empty error means the poll succeeds, and the
// phase is the one status() reports afterwards. Having no network is noted as an error but leaves
// the phase at "authorizing", so the login can still be polled.
TEST_F(Client, PollAnswersAreJudgedAndRefusalsNoted) {
  struct Case {
    const char* name;
    Result<Reply> reply;
    std::optional<IdentityError> error;
    const char* phase;
  };
  const std::vector<Case> cases = {
      {"still waiting", ok(R"({"status":"pending","interval":5})"), std::nullopt, "authorizing"},
      {"approved, not issued", ok(R"({"status":"approved","interval":5,"certificate":null})"),
       std::nullopt, "authorizing"},
      {"no interval", ok(R"({"status":"pending"})"), IdentityError::ClientCertRejected, "rejected"},
      {"wrong interval", ok(R"({"status":"pending","interval":10})"),
       IdentityError::ClientCertRejected, "rejected"},
      {"denied", ok(R"({"status":"denied","interval":5})"), IdentityError::ClientCertRejected,
       "rejected"},
      {"issued without certificate", ok(R"({"status":"issued","interval":5})"),
       IdentityError::ClientCertRejected, "rejected"},
      {"expired by the service", Reply{.status = 400, .body = R"({"code":"ENROLL_EXPIRED"})"},
       IdentityError::CertReauthRequired, "reauth_required"},
      {"no network", std::unexpected(IdentityError::IdentityNetworkUnavailable),
       IdentityError::IdentityNetworkUnavailable, "authorizing"},
  };
  for (const Case& c : cases) {
    set([](State& state) { state = State{}; });
    // The state was reset just before, so an error noted by the previous row cannot leak into this
    // one.
    start_login();
    wire_->replies = {c.reply};
    auto out = client_.poll();
    // Success and failure are both turned into an optional error, so one comparison covers every
    // row.
    EXPECT_EQ(out.has_value() ? std::nullopt : std::optional(out.error()), c.error) << c.name;
    auto state = store_.read();
    ASSERT_TRUE(state.has_value());
    // Even a refused or expired login stays in the store; only last_error changes what the status
    // says about it.
    EXPECT_TRUE(state->pending.has_value()) << c.name;
    EXPECT_EQ(state->last_error,
              c.error ? std::optional(std::string(c.error->code())) : std::nullopt)
        << c.name;
    EXPECT_EQ(client_.status()->phase, c.phase) << c.name;
  }
  // One request per row shows that the client does not retry within a poll, not even after a
  // network failure.
  ASSERT_EQ(wire_->sent.size(), cases.size());
  EXPECT_EQ(wire_->sent[0].endpoint, WireEndpoint::LoginPoll);
  EXPECT_THAT(wire_->sent[0].body, ::testing::HasSubstr(R"("verifier":")" + fixture::verifier()));
}

TEST_F(Client, IssuedCertificateActivatesOnlyForItsLogin) {
  DeviceKey key = start_login();
  // The key is the right one but the id in the leaf is not the login's, so a matching key alone
  // must not activate the certificate.
  IssuedCertificate other = pki_.issue(key, pki_.leaf("11111111-2222-4333-8444-555555555555"));
  wire_->replies = {ok(result_with("issued", other))};
  EXPECT_EQ(client_.poll(), std::unexpected(IdentityError::ClientCertRejected));
  EXPECT_TRUE(store_.read()->pending.has_value());
  EXPECT_EQ(client_.status()->phase, "rejected");

  // This replaces the pending login with one for a new key but does not clear last_error. The poll
  // below therefore starts from a rejected state and must still end as connected.
  key = start_login();
  IssuedCertificate good = pki_.issue(key);
  wire_->replies = {ok(result_with("issued", good))};
  auto summary = client_.poll();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->phase, "connected");
  // Activation keeps the generation the login was started with.
  EXPECT_EQ(summary->generation, 3u);
  EXPECT_EQ(summary->expires_at, good.not_after);
  EXPECT_EQ(summary->device_id, fixture::kDeviceId);
}

TEST_F(Client, LapsedLoginIsNotPolled) {
  start_login();
  // The login has lapsed by this time. The client decides that from its own clock, before anything
  // is sent, and status() reports it too.
  now_ = kNow + 600;
  EXPECT_EQ(client_.poll(), std::unexpected(IdentityError::CertReauthRequired));
  EXPECT_TRUE(wire_->sent.empty());
  EXPECT_EQ(client_.status()->phase, "reauth_required");
}

// A renewal left in the store is first recovered without an identity. If the service answers with
// a conflict, the client renews through the relay using the active certificate, which works only
// while that certificate is valid.
TEST_F(Client, RecoveryConflictGoesToTheRelayOnlyWhileTheCertificateIsValid) {
  const Result<Reply> conflict =
      Reply{.status = 409, .body = R"({"code":"CERT_OPERATION_CONFLICT"})"};
  ActiveIdentity active = fixture::active(pki_, testing::make_key());
  set([&](State& state) {
    state.active = active;
    state.renewal = fixture::renewal(testing::make_key());
  });

  wire_->replies = {conflict};  // the relay then has no network
  // The conflict is used up by the recovery, so the renewal finds no reply left. The error of this
  // last attempt is returned and noted, not the conflict.
  EXPECT_EQ(client_.renew(), std::unexpected(IdentityError::IdentityNetworkUnavailable));
  ASSERT_EQ(wire_->sent.size(), 2u);
  EXPECT_EQ(wire_->sent[0].endpoint, WireEndpoint::Recover);
  EXPECT_FALSE(wire_->sent[0].identity);
  EXPECT_EQ(wire_->sent[1].endpoint, WireEndpoint::Renew);
  EXPECT_TRUE(wire_->sent[1].identity);
  EXPECT_EQ(store_.read()->last_error, "IDENTITY_NETWORK_UNAVAILABLE");

  wire_->sent.clear();
  // A certificate counts as ended at not_after itself, not one step later. The renewal is still
  // stored from the first half, so recovery is tried again, but the relay is not.
  now_ = active.certificate.not_after;
  wire_->replies = {conflict};
  EXPECT_EQ(client_.renew(), std::unexpected(IdentityError::CertOperationConflict));
  ASSERT_EQ(wire_->sent.size(), 1u);
  EXPECT_EQ(store_.read()->last_error, "CERT_OPERATION_CONFLICT");
}

TEST_F(Client, RenewalTooEarlySendsNothing) {
  set([&](State& state) { state.active = fixture::active(pki_, testing::make_key()); });
  now_ = kNow - 7 * kDay;  // the certificate ends a day after kNow: eight days to go
  EXPECT_EQ(client_.renew(), std::unexpected(IdentityError::CertOperationConflict));
  // The refusal comes from the time left on the certificate, so no request is needed to learn it.
  EXPECT_TRUE(wire_->sent.empty());
}

TEST_F(Client, NoteErrorIgnoresAReplacedLogin) {
  start_login();
  // The stored login has generation 3. An error reported for generation 2 belongs to an earlier
  // login and must not mark the current one.
  client_.note_error(2, IdentityError::ClientCertRejected);
  EXPECT_EQ(store_.read()->last_error, std::nullopt);
  client_.note_error(3, IdentityError::ClientCertRejected);
  EXPECT_EQ(store_.read()->last_error, "CLIENT_CERT_REJECTED");
}

TEST_F(Client, FlushPrunesExpiredEntriesAndKeepsUndelivered) {
  ActiveIdentity ended = fixture::active(pki_, testing::make_key());
  ActiveIdentity renewing = fixture::active(pki_, testing::make_key());
  set([&](State& state) {
    state.revocations.push_back(RevokeTodo{.active = ended});
    state.revocations.push_back(
        RevokeTodo{.active = renewing, .renewal = fixture::renewal(testing::make_key())});
  });
  // Both certificates have now ended. The entry without a renewal is dropped unsent, while the one
  // with a renewal is kept and worked on.
  now_ = ended.certificate.not_after;
  // Requests that fail for lack of a network do not make the flush itself fail; the entry simply
  // stays queued.
  EXPECT_TRUE(client_.flush_deactivations().has_value());
  auto state = store_.read();
  ASSERT_EQ(state->revocations.size(), 1u);
  EXPECT_EQ(state->revocations[0].active, renewing);
  // The renewal was recovered (no network), then the revocation tried (no network).
  ASSERT_EQ(wire_->sent.size(), 2u);
  EXPECT_EQ(wire_->sent[0].endpoint, WireEndpoint::Recover);
  EXPECT_EQ(wire_->sent[1].endpoint, WireEndpoint::Revoke);
  EXPECT_EQ(client_.status()->phase, "revocation_pending");
}

// Answers every revocation with "revoked", but first has another process take the identity lock
// and hold it for 4 s, so the flush's next store change must wait for it.
class LockTakingWire final : public WireBackend {
 public:
  explicit LockTakingWire(std::filesystem::path lock_file) {
    holder_.emplace(testing::ChildProcess::start([lock_file](testing::ChildChannel& channel) {
      // The exit code tells what went wrong: 1 for an unexpected message, 2 when the lock could
      // not be taken, 0 when it was held for the full time.
      if (channel.receive() != "take") return 1;
      auto lock = platform::Lock::acquire(lock_file, quorlane::fs::Os::system());
      if (!lock) return 2;
      // Sent only once the lock is held, so the client cannot reach its next store change before
      // the holder is in place.
      channel.send("taken");
      // Four seconds is longer than the 2 s flush limit but shorter than the 5 s a lock attempt
      // waits. An unbounded flush would therefore get the lock and remove the entry.
      std::this_thread::sleep_for(std::chrono::seconds(4));
      return 0;
    }));
  }

  Result<Reply> post(WireEndpoint endpoint, secret::Bytes& body, std::optional<ActiveIdentity>,
                     std::stop_token) override {
    body.clear();
    if (endpoint != WireEndpoint::Revoke) return std::unexpected(IdentityError::IdentityNetworkUnavailable);
    // Only the first revocation triggers the holder. The client must not hold the identity lock
    // while posting, or the child could not take it and taken_ would stay false.
    if (!taken_) {
      holder_->send("take");
      taken_ = holder_->receive() == std::optional<std::string>("taken");
    }
    return ok(R"({"status":"revoked"})");
  }

  bool taken() const { return taken_; }
  bool holder_ended_well() { return holder_->wait().ok(); }

 private:
  std::optional<testing::ChildProcess> holder_;
  bool taken_ = false;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The 2 s bound of a flush covers its waits for the identity lock: with another process holding
// the lock for 4 s, the flush gives up after 2 s and the revocation stays queued.
TEST_F(Client, FlushBoundCoversWaitsForTheLock) {
  const ActiveIdentity retired = fixture::active(pki_, testing::make_key());
  set([&](State& state) { state.revocations.push_back(RevokeTodo{.active = retired}); });
  // This must be the store's own lock file, or the holder would block nobody.
  auto wire = std::make_shared<LockTakingWire>(store_.directory() / "identity.lock");
  const NativeClient client(store_, wire, [this] { return now_; });

  const auto start = std::chrono::steady_clock::now();
  client.flush_for(kLogoutFlushLimit, {});
  const double took = seconds_since(start);
  ASSERT_TRUE(wire->taken());
  // With a time factor of 1 the accepted range is 1.9 s to 3 s. That stays clear of the holder's 4
  // s, so a flush that waited for the release fails here.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 2.0 + scaled(std::chrono::seconds(1)).count() / 1000.0);
  // Waiting for the child first also means that the lock is free again when the store is read
  // below.
  EXPECT_TRUE(wire->holder_ended_well());
  // Delivered, but the removal never got the lock: still queued for the next flush.
  EXPECT_EQ(store_.read()->revocations.size(), 1u);
}

TEST_F(Client, LogoutLeavesWhatItsFlushCouldNotFinishQueued) {
  const ActiveIdentity current = fixture::active(pki_, testing::make_key());
  set([&](State& state) { state.active = current; });
  auto wire = std::make_shared<LockTakingWire>(store_.directory() / "identity.lock");
  const NativeClient client(store_, wire, [this] { return now_; });

  const auto start = std::chrono::steady_clock::now();
  auto summary = client.logout();
  const double took = seconds_since(start);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  ASSERT_TRUE(wire->taken());
  // The flush gave up at 2 s; reading the status then waited for the holder's 4 s. The phase
  // below is what tells a bounded flush apart; the time only has to stay short of a second wait.
  EXPECT_LT(took, 4.0 + scaled(std::chrono::milliseconds(3500)).count() / 1000.0);
  // Had the flush waited for the lock, it would have removed the delivered entry and the phase
  // would not be pending.
  EXPECT_EQ(summary->phase, "revocation_pending");
  EXPECT_TRUE(summary->revocation_pending);
  EXPECT_TRUE(wire->holder_ended_well());
}

}  // namespace
}  // namespace quorlane::identity
