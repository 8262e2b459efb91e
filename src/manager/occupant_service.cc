/*
 * Decides whether the process holding the listen port may be killed, and carries out the kill once
 * a caller returns the token handed out for it. inspect_for classifies the current holder and
 * stores a token with the target only when force termination is allowed. force_terminate_inner
 * takes that record, checks the router state and branches by verification mode; both branches look
 * up the listener afresh, compare it with the stored target, signal it and poll for the port's
 * release. Both entry points hold token_mutex_ throughout, so they run one at a time.
 */
#include "manager/occupant_service.h"

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "common/base64.h"
#include "common/random.h"
#include "common/time.h"
#include "common/utf8.h"
#include "manager/legacy.h"
#include "manager/occupant_inspect.h"
#include "manager/port_probe.h"
#include "manager/state.h"

namespace quorlane::manager::occupant {
namespace process = contract::process;
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::size_t kTokenBytes = 32;
constexpr auto kTokenLifetime = std::chrono::seconds(30);
constexpr milliseconds kDefaultReleaseWait{2000};
constexpr milliseconds kDefaultPollInterval{50};
constexpr milliseconds kPortProbeTimeout{50};

// The two states the service tells apart: absent means there is nothing to act on, and only
// unknown_occupant lets an inspection or a termination go on. Any other state is answered with
// Protected.
constexpr std::string_view kAbsent = "absent";
constexpr std::string_view kUnknownOccupant = "unknown_occupant";

std::unexpected<OccupantError> fail(OccupantError error) { return std::unexpected(error); }

// Cuts the sleep at the context's deadline: with 20 ms left, a 50 ms poll wakes after 20 ms. The
// check after waking turns a wait that ran out into an error, which is what ends the polling
// loops.
Result<void> default_sleep(const CallContext& context, milliseconds duration) {
  if (context.stopped()) return fail(OccupantError::ReleaseTimeout);
  auto wake = steady_clock::now() + duration;
  if (context.deadline) wake = std::min(wake, *context.deadline);
  std::this_thread::sleep_until(wake);
  if (context.stopped()) return fail(OccupantError::ReleaseTimeout);
  return {};
}

// Leaves discover_state empty, so force_terminate_inner has to test for it before calling. Every
// other dependency can be called without a test once this has run.
void fill_defaults(Dependencies& d) {
  if (!d.inspect) d.inspect = inspect_linux;
  if (!d.supports_pid_only) d.supports_pid_only = [] { return false; };
  if (!d.listener_pid) {
    d.listener_pid = [](const CallContext&, std::string_view) -> Result<std::int32_t> {
      return fail(OccupantError::IdentityUnavailable);
    };
  }
  if (!d.signal_pid) {
    d.signal_pid = [](std::int32_t) -> Result<void> {
      return fail(OccupantError::IdentityUnavailable);
    };
  }
  // The result is compared as text with the user in the inspected identity, so a substitute must
  // write users in the same form as the inspect function it is paired with.
  if (!d.current_user) {
    d.current_user = []() -> Result<std::string> { return std::to_string(::geteuid()); };
  }
  if (!d.same_identity) {
    d.same_identity = [](const process::Identity& a, const process::Identity& b) -> Result<bool> {
      auto same = process::same_identity(a, b);
      if (!same) return fail(OccupantError::IdentityUnavailable);
      return *same;
    };
  }
  if (!d.validate) {
    d.validate = [](const process::Identity& id,
                    std::string_view executable) -> Result<process::Status> {
      auto status = process::validate(id, executable);
      if (!status) return fail(OccupantError::IdentityUnavailable);
      return *status;
    };
  }
  if (!d.signal_identity) {
    d.signal_identity = [](const process::Identity& id) -> Result<void> {
      auto sent = process::signal_identity(id);
      if (sent) return {};
      // A process that is gone and a pid that now belongs to another process give the same answer:
      // the confirmed target is no longer there to kill.
      switch (sent.error()) {
        case process::ProcessError::NotFound:
        case process::ProcessError::IdentityChanged:
          return fail(OccupantError::Changed);
        case process::ProcessError::PermissionDenied:
          return fail(OccupantError::PermissionDenied);
        default:
          return fail(OccupantError::TerminationFailed);
      }
    };
  }
  if (!d.port_open) {
    d.port_open = [](const CallContext&, std::string_view, std::string_view listen) -> Result<void> {
      ProbeResult probe = probe_port(listen, kPortProbeTimeout);
      if (!probe.parsed) return fail(OccupantError::IdentityUnavailable);
      if (!probe.open) return fail(OccupantError::NotFound);
      return {};
    };
  }
  if (!d.random) {
    d.random = [](std::span<std::uint8_t> out) -> Result<void> {
      auto bytes = random::bytes(out.size());
      if (!bytes) return fail(OccupantError::IdentityUnavailable);
      std::copy(bytes->data(), bytes->data() + out.size(), out.data());
      return {};
    };
  }
  if (!d.now) d.now = [] { return std::chrono::system_clock::now(); };
  if (!d.sleep) d.sleep = default_sleep;
  if (!d.recorded_router) {
    d.recorded_router = [](const std::filesystem::path& path) -> std::optional<process::Identity> {
      auto record = state::read(path, fs::Os::system());
      if (!record) return std::nullopt;
      return legacy::router_identity(*record);
    };
  }
}

// A signal that did not go out: the process left or was replaced, the system refused, or
// something else failed.
OccupantError signal_failure(OccupantError error) {
  switch (error) {
    case OccupantError::NotFound:
    case OccupantError::Changed:
      return OccupantError::Changed;
    case OccupantError::PermissionDenied:
      return OccupantError::PermissionDenied;
    default:
      return OccupantError::TerminationFailed;
  }
}

// Leaves the process out on purpose of the comparison: callers follow up with same_identity, which
// can fail as well as say no. The socket is included, so a listener reopened on the same address
// under another socket does not match.
bool same_listener(const Identity& a, const Identity& b) {
  return a.listen == b.listen && a.protocol == b.protocol && a.socket == b.socket &&
         a.user == b.user;
}

}  // namespace

OccupantService::OccupantService(OccupantConfig config, Dependencies dependencies)
    : config_(std::move(config)), deps_(std::move(dependencies)) {
  if (config_.release_wait.count() == 0) config_.release_wait = kDefaultReleaseWait;
  if (config_.poll_interval.count() == 0) config_.poll_interval = kDefaultPollInterval;
  listener_pid_supplied_ = static_cast<bool>(deps_.listener_pid);
  signal_pid_supplied_ = static_cast<bool>(deps_.signal_pid);
  fill_defaults(deps_);
}

// The lower bound keeps an unknown pid of 0 from matching desktop_pid, which is 0 when not
// configured.
bool OccupantService::own_process(std::int32_t pid) const {
  // This process too, whatever the configuration says: after an in-place restart (execv) it
  // may hold a socket that an earlier image opened.
  return pid >= 1 && (pid == config_.desktop_pid || pid == config_.manager_identity.pid ||
                      pid == ::getpid());
}

// Compares the pid alone, so it also works for a pid-only target, which has no verified identity.
// The records are looked up again on each call, so a router recorded after the inspection is seen
// when the pid-only termination asks again.
bool OccupantService::pid_protected(std::int32_t pid) const {
  if (own_process(pid)) return true;
  for (const auto& path : config_.state_files) {
    auto router = deps_.recorded_router(path);
    if (router && router->pid >= 1 && router->pid == pid) return true;
  }
  return config_.pid_guard && config_.pid_guard(pid);
}

// Compares whole identities through same_identity, where pid_protected looks only at the number. A
// record that gives no router or cannot be compared is passed over and the next one is tried.
bool OccupantService::state_protects_identity(const Target& target) const {
  for (const auto& path : config_.state_files) {
    auto router = deps_.recorded_router(path);
    if (!router) continue;
    auto same = deps_.same_identity(*router, target.identity.process);
    if (same && *same) return true;
  }
  return false;
}

bool OccupantService::complete(const Target& t) const {
  const Identity& id = t.identity;
  return id.listen == config_.listen && id.protocol == "tcp4" && !id.socket.empty() &&
         !id.process.started_at.empty() && !id.process.executable.empty() && !id.user.empty() &&
         id.process.pid >= 1 && t.pid == id.process.pid && t.listen_addr == id.listen;
}

Result<Inspection> OccupantService::inspect_for(const CallContext& context,
                                                std::string_view state) {
  std::lock_guard lock(token_mutex_);
  token_.reset();  // every inspection invalidates the previous token

  // The token is already dropped here, so even an inspection that ends early, on a stopped call or
  // an absent occupant, leaves nothing to confirm with.
  if (context.stopped()) {
    context.give_up("call_deadline");
    return fail(OccupantError::IdentityUnavailable);
  }
  if (state == kAbsent) return fail(OccupantError::NotFound);
  if (state != kUnknownOccupant) return fail(OccupantError::Protected);

  auto found = deps_.inspect(context, config_.listen);
  if (!found) return fail(found.error());
  Target t = std::move(*found);

  Inspection out;
  out.listen_addr = t.listen_addr;
  out.pid = t.pid;
  out.verification_mode = t.verification_mode;
  // Remembers that a supervisor was reported but not valid. Resetting it in the target alone would
  // make the process look unsupervised and let it reach the token step below.
  bool supervisor_invalid = false;
  if (t.supervisor) {
    if (valid_supervisor(*t.supervisor)) {
      out.supervisor = t.supervisor;
    } else {
      t.supervisor.reset();
      supervisor_invalid = true;
    }
  }
  auto finish = [&](RecoveryAction action, std::optional<RecoveryReason> reason) {
    out.recovery = {action, reason};
    return out;
  };
  auto unavailable = [&](RecoveryReason reason) {
    return finish(RecoveryAction::Unavailable, reason);
  };

  const bool verified = t.verification_mode == VerificationMode::VerifiedIdentity;
  const bool whole = verified && complete(t);
  // Name and path are reported only for a complete verified identity. The file name goes through a
  // lossy UTF-8 conversion because a Linux file name may hold arbitrary bytes.
  if (whole) {
    const std::string& path = t.identity.process.executable;
    out.executable = path;
    std::string name = std::filesystem::path(path).filename().string();
    if (!name.empty()) out.process_name = utf8::lossy(name);
  }

  // Protection is decided before completeness and ownership, so a protected process is reported as
  // such even when its identity has gaps. The checks on the identity run only in verified mode; a
  // pid-only target is judged by its reason and its pid.
  bool protect = t.reason == RecoveryReason::ProtectedProcess ||
                 (t.pid >= 1 && pid_protected(t.pid)) ||
                 (verified && ((t.identity.process.pid >= 1 &&
                                pid_protected(t.identity.process.pid)) ||
                               state_protects_identity(t) ||
                               (config_.identity_guard && config_.identity_guard(t))));
  if (protect) {
    out.supervisor.reset();
    return unavailable(RecoveryReason::ProtectedProcess);
  }

  if (!verified) {
    if (supervisor_invalid) return unavailable(RecoveryReason::IdentityUnavailable);
  } else {
    if (!whole) {
      out.supervisor.reset();
      return unavailable(RecoveryReason::IdentityUnavailable);
    }
    auto user = deps_.current_user();
    if (!user || user->empty()) {
      out.supervisor.reset();
      return unavailable(RecoveryReason::IdentityUnavailable);
    }
    // Another user's process is reported by pid and address only; name, path and supervisor are
    // cleared. This comes before the invalid supervisor check, so a foreign owner decides the
    // answer when both apply.
    if (*user != t.identity.user) {
      out.process_name.reset();
      out.executable.reset();
      out.supervisor.reset();
      return finish(RecoveryAction::ManualStopRequired, RecoveryReason::DifferentUser);
    }
    if (supervisor_invalid) return unavailable(RecoveryReason::IdentityUnavailable);
  }

  // Comes before the inspection's own reason, so a supervised process that also carries
  // InsufficientPrivilege is reported as ServiceManaged. No token is made on this path.
  if (t.supervisor) return finish(RecoveryAction::ManualStopRequired, RecoveryReason::ServiceManaged);
  if (t.reason) {
    if (*t.reason == RecoveryReason::IdentityUnavailable) return unavailable(*t.reason);
    if (*t.reason == RecoveryReason::DifferentUser) {
      out.process_name.reset();
      out.executable.reset();
    }
    return finish(RecoveryAction::ManualStopRequired, *t.reason);
  }
  bool forceable = verified;
  // Pid-only termination needs both functions from the caller, since the defaults can only fail
  // and a token minted for them could never lead to a kill.
  if (t.verification_mode == VerificationMode::PidOnly) {
    forceable = deps_.supports_pid_only() && listener_pid_supplied_ && signal_pid_supplied_ &&
                t.listen_addr == config_.listen && t.pid >= 1;
  }
  if (!forceable) return unavailable(RecoveryReason::IdentityUnavailable);

  // 32 random bytes give a 256-bit token. The raw bytes are wiped once encoded; the text form
  // lives on in the answer and in the stored record.
  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (auto filled = deps_.random(bytes); !filled) return fail(filled.error());
  std::string token = base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  secret::wipe(bytes.data(), bytes.size());
  auto expires = deps_.now() + kTokenLifetime;
  out.confirmation_token = token;
  out.expires_at = time::format_rfc3339(expires, 0);
  // Stored last, so a failure of the random source leaves no token behind. Both the token and the
  // target are moved from here, which is why the answer took its copy of the token earlier.
  token_ = TokenRecord{std::move(token), std::move(t), expires};
  return finish(RecoveryAction::ForceTerminate, std::nullopt);
}

Result<TerminateResult> OccupantService::force_terminate_inner(
    const CallContext& context, std::string_view token, std::optional<std::string_view> state) {
  std::lock_guard lock(token_mutex_);
  // The record leaves token_ before anything is compared, so a wrong or late token uses it up too
  // and the caller has to inspect again.
  std::optional<TokenRecord> record = std::exchange(token_, std::nullopt);  // single use
  // The lengths must match first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; it then takes the same time wherever they differ. The expiry is exclusive: a token
  // minted at 12:00:00 is refused from 12:00:30 on.
  if (!record || token.empty() || token.size() != record->token.size() ||
      CRYPTO_memcmp(token.data(), record->token.data(), token.size()) != 0 ||
      deps_.now() >= record->expires_at) {
    return fail(OccupantError::ConfirmationExpired);
  }

  // The release wait must fit in the request, so the steps before it get what is left.
  CallContext work{context.cancelled, std::nullopt, context.gave_up};
  // With 5 s left and a release wait of 2 s, the steps before the wait get 3 s. With only 1 s left
  // the work deadline already lies in the past, and the stopped check below ends the call before
  // anything is signalled. The other branch avoids a deadline before the clock's epoch.
  if (context.deadline) {
    auto since = context.deadline->time_since_epoch();
    work.deadline = since >= config_.release_wait ? *context.deadline - config_.release_wait
                                                  : steady_clock::now();
  }

  // Declared outside the branch because state becomes a view into it and is read until the end of
  // the function.
  std::string found_state;
  if (!state) {
    if (!deps_.discover_state) return fail(OccupantError::IdentityUnavailable);
    auto discovered = deps_.discover_state(work);
    if (!discovered) return fail(discovered.error());
    found_state = std::move(*discovered);
    state = found_state;
  }
  const Target& stored = record->target;
  if (work.stopped()) {
    work.give_up("call_deadline");
    return fail(OccupantError::IdentityUnavailable);
  }
  if (*state == kAbsent) {
    return fail(stored.verification_mode == VerificationMode::PidOnly ? OccupantError::Changed
                                                                       : OccupantError::NotFound);
  }
  if (*state != kUnknownOccupant) return fail(OccupantError::Protected);
  if (stored.verification_mode == VerificationMode::VerifiedIdentity) {
    return force_terminate_verified(work, context, stored);
  }
  if (stored.verification_mode == VerificationMode::PidOnly) {
    return force_terminate_pid_only(work, context, stored);
  }
  return fail(OccupantError::Changed);
}

Result<TerminateResult> OccupantService::force_terminate_verified(const CallContext& work,
                                                                  const CallContext& request,
                                                                  const Target& stored) {
  // The stored target is only a reference for comparison; the decision and the signal use this new
  // inspection. A missing listener becomes Changed, since there was one when the token was made.
  auto found = deps_.inspect(work, config_.listen);
  if (!found) {
    return fail(found.error() == OccupantError::NotFound ? OccupantError::Changed : found.error());
  }
  const Target& n = *found;
  if (n.verification_mode != VerificationMode::VerifiedIdentity || n.supervisor) {
    return fail(OccupantError::Changed);
  }
  // InsufficientPrivilege is let through for now, so that a protected, foreign or replaced process
  // is reported as that. It becomes PermissionDenied only after the target has proved to be the
  // confirmed one.
  if (n.reason) {
    switch (*n.reason) {
      case RecoveryReason::ProtectedProcess:
        return fail(OccupantError::Protected);
      case RecoveryReason::InsufficientPrivilege:
        break;
      default:
        return fail(OccupantError::Changed);
    }
  }
  if (!complete(n)) {
    work.give_up("identity_incomplete");
    return fail(OccupantError::IdentityUnavailable);
  }
  auto user = deps_.current_user();
  if (!user) {
    return fail(user.error() == OccupantError::NotFound ? OccupantError::Changed : user.error());
  }
  if (user->empty()) return fail(OccupantError::IdentityUnavailable);
  if (*user != n.identity.user) return fail(OccupantError::NotOwned);
  if (own_process(n.identity.process.pid) || state_protects_identity(n) ||
      (config_.identity_guard && config_.identity_guard(n))) {
    return fail(OccupantError::Protected);
  }
  if (!same_listener(n.identity, stored.identity)) return fail(OccupantError::Changed);
  auto same = deps_.same_identity(stored.identity.process, n.identity.process);
  if (!same) return fail(same.error());
  if (!*same) return fail(OccupantError::Changed);
  if (n.reason == RecoveryReason::InsufficientPrivilege) {
    return fail(OccupantError::PermissionDenied);
  }
  // Checked once more right before the signal, because the process can exit or be replaced while
  // the steps above run. A failed check counts as Changed, and nothing is sent.
  auto status = deps_.validate(n.identity.process, n.identity.process.executable);
  if (!status || *status != process::Status::Same) return fail(OccupantError::Changed);
  auto sent = deps_.signal_identity(n.identity.process);
  if (!sent) return fail(signal_failure(sent.error()));
  // Takes the request's context, not work: the work deadline has the release wait already
  // subtracted and would cut the wait short.
  return wait_released(request, n);
}

// The wait ends at the earlier of the full release wait and the request's deadline: with a 2000 ms
// wait and 800 ms left, it gets 800 ms.
CallContext OccupantService::wait_context(const CallContext& request) const {
  CallContext wait{request.cancelled, steady_clock::now() + config_.release_wait};
  if (request.deadline) wait.deadline = std::min(*wait.deadline, *request.deadline);
  return wait;
}

// Success takes two things: the killed process is gone and the port no longer accepts. While the
// process still validates as the same one, the port is not probed. With the defaults of 2000 ms
// and 50 ms this is at most about 40 rounds.
Result<TerminateResult> OccupantService::wait_released(const CallContext& request,
                                                       const Target& target) {
  const CallContext wait = wait_context(request);
  const process::Identity& id = target.identity.process;
  for (;;) {
    auto status = deps_.validate(id, id.executable);
    if (!status || *status == process::Status::Changed) return fail(OccupantError::Changed);
    if (*status == process::Status::Gone) {
      if (!deps_.port_open(wait, "tcp4", target.identity.listen)) return released_result();
      // Something still accepts: the same socket (held by another process too) is waited on,
      // anything else is a newcomer.
      if (auto now_there = deps_.inspect(wait, target.identity.listen)) {
        if (!same_listener(now_there->identity, target.identity)) {
          return fail(OccupantError::Changed);
        }
        auto same = deps_.same_identity(id, now_there->identity.process);
        if (!same || !*same) return fail(OccupantError::Changed);
      }
    }
    if (deps_.sleep(wait, config_.poll_interval)) continue;
    // The wait is over, and this last look picks the error: ReleaseTimeout when the process went
    // but no release was seen, TerminationFailed when it is still there.
    auto last = deps_.validate(id, id.executable);
    if (!last || *last == process::Status::Changed) return fail(OccupantError::Changed);
    return fail(*last == process::Status::Gone ? OccupantError::ReleaseTimeout
                                               : OccupantError::TerminationFailed);
  }
}

Result<TerminateResult> OccupantService::force_terminate_pid_only(const CallContext& work,
                                                                  const CallContext& request,
                                                                  const Target& stored) {
  auto pid = deps_.listener_pid(work, stored.listen_addr);
  // The pid is all there is to compare in this mode, so the listener is looked up again and must
  // still be the pid the token was made for.
  if (!pid || *pid != stored.pid) return fail(OccupantError::Changed);
  if (*pid != 0 && pid_protected(*pid)) return fail(OccupantError::Protected);
  if (work.stopped()) return fail(OccupantError::Changed);
  if (auto sent = deps_.signal_pid(*pid); !sent) return fail(signal_failure(sent.error()));
  // Released once nothing listens; another listener is a newcomer.
  auto check = [&](const CallContext& ctx) -> std::optional<Result<TerminateResult>> {
    // An empty result means undecided: the same pid still listens and the caller keeps polling.
    // Only NotFound proves the release; any other lookup error ends the wait as Changed.
    auto now_pid = deps_.listener_pid(ctx, stored.listen_addr);
    if (!now_pid) {
      if (now_pid.error() == OccupantError::NotFound) return released_result();
      return fail(OccupantError::Changed);
    }
    if (*now_pid != *pid) return fail(OccupantError::Changed);
    return std::nullopt;
  };
  const CallContext wait = wait_context(request);
  for (;;) {
    if (auto decided = check(wait)) return *decided;
    if (!deps_.sleep(wait, config_.poll_interval)) break;
  }
  // The wait context has run out or been cancelled by now, so the last look gets its own flag and
  // one poll interval of time. A port released during the final sleep is thus still reported as
  // released.
  CallContext fresh{std::make_shared<std::atomic<bool>>(false),
                    steady_clock::now() + config_.poll_interval};
  if (auto decided = check(fresh)) return *decided;
  return fail(OccupantError::ReleaseTimeout);
}

}  // namespace quorlane::manager::occupant
