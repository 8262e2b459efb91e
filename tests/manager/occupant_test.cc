/*
 * Checks how the process that holds a loopback TCP port is found, judged and, after a
 * confirmation, killed. The tests climb from parts to whole: supervisor records and their JSON,
 * the text of kernel socket tables, inspect_linux against real child processes, then
 * OccupantService. The service tests share one path: inspect_for looks at the port and may hand
 * out a confirmation token, and force_terminate_inner takes that token back before it signals.
 * Clock and World plug into the service as lambdas that point back at them, so a test can change
 * the world between calls, and both must outlive the service.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "manager/listener.h"
#include "manager/occupant.h"
#include "manager/occupant_inspect.h"
#include "manager/occupant_service.h"

namespace quorlane::manager::occupant {
namespace {

namespace process = contract::process;
using quorlane::testing::Bind;
using quorlane::testing::ChildOptions;
using quorlane::testing::Listener;
using quorlane::testing::ListenerOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string listen_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Port 0 leaves the choice to the kernel, and the tests read the real number back from
// listener.port(). A fixed port is passed where a second listener must follow the first on the
// same one.
ListenerOptions options(Bind bind = Bind::Loopback4, std::uint16_t port = 0, bool shared = false,
                        ChildOptions child = {}) {
  ListenerOptions out;
  out.bind = bind;
  out.port = port;
  out.shared = shared;
  out.child = child;
  return out;
}

OccupantConfig config(std::string listen) {
  OccupantConfig out;
  out.listen = std::move(listen);
  return out;
}

// The deadline is a fixed point on the steady clock, counted from this call, so each operation
// takes a context of its own. within(milliseconds(0)) gives one that has passed by the time the
// callee looks at it.
CallContext within(milliseconds budget) {
  CallContext context;
  context.deadline = std::chrono::steady_clock::now() + budget;
  return context;
}

// Still running as itself: not killed, not a zombie.
bool alive(pid_t pid) {
  // inspect reads who has the pid now, and validate then checks that identity against the pid once
  // more. The answer is about whoever has the pid at this moment; it does not compare with an
  // identity taken earlier in the test.
  auto id = process::inspect(pid);
  return id && process::validate(*id, id->executable) == process::Status::Same;
}

// --- Records -----------------------------------------------------------------------------------

Supervisor units(std::vector<std::string> ids, SupervisorKind kind = SupervisorKind::SystemdUser,
                 SupervisorScope scope = SupervisorScope::User) {
  // Filled by position. The default kind and scope go together; the cases below that mix a kind
  // with the wrong scope are refused.
  return {kind, scope, std::move(ids)};
}

// Gives ua.service for 0 up to uq.service for 16, so a list built in order is already ascending
// and free of duplicates and can fail on its length alone.
std::string fmt_name(int i) {
  return std::string("u") + static_cast<char>('a' + i) + ".service";
}

Supervisor services(std::vector<std::string> ids) {
  return {SupervisorKind::WindowsService, SupervisorScope::System, std::move(ids)};
}

TEST(ValidSupervisor, FollowsTheNamingRules) {
  std::vector<std::string> sixteen, seventeen, long_names;
  for (int i = 0; i < 17; ++i) {
    std::string name = fmt_name(i);
    if (i < 16) sixteen.push_back(name);
    seventeen.push_back(name);
  }
  // Sixteen names of 256 bytes keep within the limits on count and name length, yet their letters
  // alone make 16 * 256 = 4096 bytes. Quotes and commas then carry the compact form past 4096, so
  // this list is refused for its total size.
  for (char c = 'a'; c < 'a' + 16; ++c) long_names.push_back(std::string(256, c));
  struct Case {
    const char* what;
    Supervisor supervisor;
    bool valid;
  };
  // Several cases sit on both sides of a limit. The suffix .service is 8 bytes, so 247 letters
  // give a unit of 255 bytes, which is accepted, and 248 give 256, which is refused. Names must
  // ascend without duplicates: a.service may stand before a.service.service because a proper
  // prefix sorts first.
  const Case cases[] = {
      {"empty list", units({}), false},
      {"sixteen units", units(sixteen), true},
      {"seventeen units", units(seventeen), false},
      {"one-letter stem", units({"a.service"}), true},
      {"suffix alone", units({".service"}), false},
      {"one @ inside", units({"getty@tty1.service"}), true},
      {"@ first", units({"@tty1.service"}), false},
      {"two @", units({"a@b@c.service"}), false},
      {"hex escape", units({"a\\x2db.service"}), true},
      {"short escape", units({"a\\x2.service"}), false},
      {"escape not hex", units({"a\\xzzb.service"}), false},
      {"byte above 0x7f", units({"caf\xc3\xa9.service"}), false},
      {"256-byte unit", units({std::string(248, 'a') + ".service"}), false},
      {"255-byte unit", units({std::string(247, 'a') + ".service"}), true},
      {"other suffix", units({"a.socket"}), false},
      {"descending", units({"b.service", "a.service"}), false},
      {"duplicate", units({"a.service", "a.service"}), false},
      {"proper prefix first", units({"a.service", "a.service.service"}), true},
      {"system unit", units({"a.service"}, SupervisorKind::SystemdSystem, SupervisorScope::System),
       true},
      {"user unit in system scope",
       units({"a.service"}, SupervisorKind::SystemdUser, SupervisorScope::System), false},
      {"service in user scope",
       units({"Spooler"}, SupervisorKind::WindowsService, SupervisorScope::User), false},
      {"service of letters", services({"Spooler"}), true},
      {"service with comma", services({"a,b"}), false},
      {"service with slash", services({"a/b"}), false},
      {"service with backslash", services({"a\\b"}), false},
      {"service with quote", services({"a\"b"}), false},
      {"service with tab", services({"a\tb"}), false},
      {"service with U+0085", services({"a\xc2\x85"}), false},
      {"three spaces", services({"   "}), false},
      {"257-byte service", services({std::string(257, 'a')}), false},
      {"compact form over 4096 bytes", services(long_names), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_supervisor(c.supervisor), c.valid) << c.what;
}

TEST(InspectionRecord, LeavesOutWhatIsAbsentButWritesANullMode) {
  Inspection bare;
  bare.pid = 7;
  bare.listen_addr = "127.0.0.1:19099";
  bare.recovery = {RecoveryAction::Unavailable, std::nullopt};
  // Sorted keys make the output one fixed string, so the record is compared whole and an
  // unexpected key fails the test too. The missing reason inside recovery is left out in the same
  // way as the absent top-level fields.
  EXPECT_EQ(json::write(to_json(bare), {.sort_keys = true}),
            R"({"listen_addr":"127.0.0.1:19099","pid":7,"recovery":{"action":"unavailable"},)"
            R"("verification_mode":null})");

  // Copied from `bare`, so the fields set below are the only difference. Here recovery carries a
  // reason, and the supervisor appears as a nested object with its identifiers, kind and scope.
  Inspection full = bare;
  full.verification_mode = VerificationMode::VerifiedIdentity;
  full.process_name = "srv";
  full.executable = "/usr/bin/srv";
  full.recovery = {RecoveryAction::ManualStopRequired, RecoveryReason::ServiceManaged};
  full.supervisor = units({"srv.service"});
  EXPECT_EQ(json::write(to_json(full), {.sort_keys = true}),
            R"({"executable":"/usr/bin/srv","listen_addr":"127.0.0.1:19099","pid":7,)"
            R"("process_name":"srv","recovery":{"action":"manual_stop_required",)"
            R"("reason":"service_managed"},"supervisor":{"identifiers":["srv.service"],)"
            R"("kind":"systemd_user","scope":"user"},"verification_mode":"verified_identity"})");
  EXPECT_EQ(json::write(to_json(released_result()), {.sort_keys = true}),
            R"({"port_state":"released","termination":"process_terminated"})");
  EXPECT_EQ(code(OccupantError::NotFound), contract::protocol::ErrorCode::OccupantNotFound);
  EXPECT_EQ(code(OccupantError::ConfirmationExpired),
            contract::protocol::ErrorCode::ConfirmationExpired);
  EXPECT_EQ(message(OccupantError::ReleaseTimeout), "router port was not released");
}

// --- Socket tables -----------------------------------------------------------------------------

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

std::array<std::uint8_t, 16> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                    std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(SocketTable, ReadsBothTablesOnThePort) {
  // Each 32-bit group is printed from the kernel's memory word, so on this (little-endian)
  // machine 127.0.0.1 reads 0100007F.
  std::string v4 = std::string(kHeader) +
                   "   0: 0100007F:4A9B 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
                   "1000 0 4242 1 0000000000000000 100 0 0 10 0\n"
                   "   1: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
                   "0 0 77 1 0000000000000000 100 0 0 10 0\n"
                   "   2: 00000000:4A9B 0100007F:D431 01 00000000:00000000 00:00000000 00000000 "
                   "0 0 0 1 0000000000000000 100 0 0 10 0\n";
  // Port 4A9B is 4*4096 + 10*256 + 9*16 + 11 = 19099, so rows 0 and 2 are kept and row 1, on port
  // 0016 (22), is dropped. The reader selects by local port and not by state: row 2 is an
  // established connection (01) with inode 0 and still comes back, so picking out the listeners
  // (0A) is left to the caller.
  auto rows = read_socket_table(v4, false, 19099);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (SocketRow{mapped(127, 0, 0, 1), 19099, 0x0A, 4242}));
  EXPECT_EQ((*rows)[1], (SocketRow{mapped(0, 0, 0, 0), 19099, 0x01, 0}));

  std::string v6 = std::string(kHeader) +
                   "   0: 0000000000000000FFFF00000100007F:4A9B 00000000000000000000000000000000:0000 "
                   "0A 00000000:00000000 00:00000000 00000000 1000 0 99 1 0 100 0 0 10 0\n"
                   "   1: 00000000000000000000000001000000:4A9B 00000000000000000000000000000000:0000 "
                   "0A 00000000:00000000 00:00000000 00000000 1000 0 98 1 0 100 0 0 10 0\n";
  // An IPv6 address is four words, each with its bytes reversed: FFFF0000 becomes 00 00 FF FF and
  // 0100007F becomes 7F 00 00 01, which together make the mapped 127.0.0.1. In the second row the
  // last word, 01000000, ends in 01, so the address is ::1.
  rows = read_socket_table(v6, true, 19099);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].address, mapped(127, 0, 0, 1));
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  EXPECT_EQ((*rows)[1].address, loopback6);

  // The rows are, in turn, cut short after the state, given a seven-digit address, a digit that is
  // not hex, and an inode that is not a number. The reader fails the whole table instead of
  // skipping the row, since a skipped row could hide a listener.
  for (std::string bad : {std::string(kHeader) + "   0: 0100007F:4A9B 00000000:0000 0A\n",
                          std::string(kHeader) + "   0: 100007F:4A9B 00000000:0000 0A 0:0 0:0 0 0 "
                                                 "0 5\n",
                          std::string(kHeader) + "   0: 0100007G:4A9B 00000000:0000 0A 0:0 0:0 0 "
                                                 "0 0 5\n",
                          std::string(kHeader) + "   0: 0100007F:4A9B 00000000:0000 0A 0:0 0:0 0 "
                                                 "0 0 x5\n"}) {
    EXPECT_FALSE(read_socket_table(bad, false, 19099)) << bad;
  }
}

// --- Inspection of real listeners --------------------------------------------------------------

TEST(InspectLinux, NamesTheOneProcessListeningOnTheAddress) {
  for (Bind bind : {Bind::Loopback4, Bind::Mapped6}) {
    Listener listener(options(bind));
    ASSERT_NE(listener.port(), 0);
    auto target = inspect_linux(within(seconds(2)), listen_text(listener.port()));
    ASSERT_TRUE(target) << static_cast<int>(target.error());
    EXPECT_EQ(target->pid, listener.pid());
    // The whole identity is compared, start time and executable included, because a pid alone can
    // belong to another process later.
    EXPECT_EQ(target->identity.process, *process::inspect(listener.pid()));
    EXPECT_EQ(target->identity.user, std::to_string(::geteuid()));
    EXPECT_EQ(target->identity.protocol, "tcp4");
    EXPECT_EQ(target->identity.listen, listen_text(listener.port()));
    EXPECT_EQ(target->listen_addr, listen_text(listener.port()));
    // The socket text differs from run to run, so only its form is checked: one or more lower-case
    // hex digits.
    EXPECT_THAT(target->identity.socket, ::testing::MatchesRegex("[0-9a-f]+"));
    EXPECT_EQ(target->verification_mode, VerificationMode::VerifiedIdentity);
    EXPECT_FALSE(target->supervisor);
  }
}

// Identity unavailable, and the step that gave up says why.
void expect_gives_up(const CallContext& context, std::string_view listen, std::string_view step,
                     std::string_view what) {
  // inspect_linux leaves the name of the step that stopped it in the context, so the step is read
  // after the call. A temporary passed as the context lives until the caller's whole statement
  // ends, which is long enough.
  EXPECT_EQ(inspect_linux(context, listen), std::unexpected(OccupantError::IdentityUnavailable))
      << what;
  EXPECT_EQ(context.step(), step) << what;
}

TEST(InspectLinux, RefusesToGuessWhenTheListenerIsNotOneVisibleProcess) {
  struct Case {
    const char* what;
    ListenerOptions options;
    std::string_view step;
  };
  // In each case something does listen on the port, so NotFound would be false. The step tells a
  // wildcard socket from a socket with more than one holder.
  const Case cases[] = {
      {"dual-stack [::]", options(Bind::DualStackAny), "wildcard_listener"},
      {"0.0.0.0", options(Bind::Any4), "wildcard_listener"},
      {"socket shared by two processes", options(Bind::Loopback4, 0, true), "several_holders"},
  };
  for (const Case& c : cases) {
    Listener listener(c.options);
    ASSERT_NE(listener.port(), 0) << c.what;
    expect_gives_up(within(seconds(2)), listen_text(listener.port()), c.step, c.what);
  }
  // Named, because its step is read afterwards. An unused port is a clear answer, NotFound, and
  // leaves the step empty; that is how a caller tells it from an inspection that gave up.
  CallContext free = within(seconds(2));
  EXPECT_EQ(inspect_linux(free, listen_text(quorlane::testing::free_port())),
            std::unexpected(OccupantError::NotFound));
  EXPECT_EQ(free.step(), "");
  // The IPv6 loopback, another host, a host name, port 0, port 65536 (one past 16 bits) and a
  // missing port stop at the address step, and the answer is not NotFound: nothing has been learnt
  // about a port.
  for (const char* listen : {"[::1]:19099", "10.0.0.1:19099", "127.0.0.1:0", "localhost:19099",
                             "127.0.0.1:65536", "127.0.0.1"}) {
    expect_gives_up(within(seconds(2)), listen, "listen_address", listen);
  }
  // An ordinary listener that could be found, so the cancel flag and the spent deadline are the
  // only causes left for giving up. Both are noticed in the descriptor scan.
  Listener listener(options());
  CallContext cancelled = within(seconds(2));
  cancelled.cancelled->store(true);
  expect_gives_up(cancelled, listen_text(listener.port()), "descriptor_scan", "cancelled");
  expect_gives_up(within(milliseconds(0)), listen_text(listener.port()), "descriptor_scan",
                  "deadline passed");
}

TEST(InspectLinux, SeesAnotherUsersListenerOnlyWhenItMayReadItsDescriptors) {
  // Starting a child under another uid needs privileges, and so does reading that child's
  // descriptors afterwards. Without them the test is skipped, not failed.
  if (!quorlane::testing::can_switch_user()) GTEST_SKIP() << "needs root to switch users";
  ChildOptions nobody;
  nobody.uid = quorlane::testing::kNobodyUid;
  nobody.gid = quorlane::testing::kNobodyGid;
  Listener theirs(options(Bind::Loopback4, 0, false, nobody));
  ASSERT_NE(theirs.port(), 0);
  auto target = inspect_linux(within(seconds(2)), listen_text(theirs.port()));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->identity.user, std::to_string(quorlane::testing::kNobodyUid));

  // The process was found, yet the service offers no token for another user's process. It also
  // keeps back the executable and the name, and the advice is to stop the process by hand.
  OccupantService service(config(listen_text(theirs.port())), {});
  auto inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->recovery,
            (Recovery{RecoveryAction::ManualStopRequired, RecoveryReason::DifferentUser}));
  EXPECT_FALSE(inspection->executable);
  EXPECT_FALSE(inspection->process_name);
  EXPECT_FALSE(inspection->confirmation_token);

  // Root's listener, seen by nobody: its socket is in the table, its holder is invisible.
  Listener ours(options());
  std::string listen = listen_text(ours.port());
  // The check runs in a child with nobody's uid and gid, and the returned number is its verdict: 0
  // only if both the error and the step match. The context is made in there, so its two seconds
  // start in the child.
  auto seen = quorlane::testing::run_in_child(
      [listen](quorlane::testing::ChildChannel&) {
        CallContext context = within(seconds(2));
        auto result = inspect_linux(context, listen);
        return !result && result.error() == OccupantError::IdentityUnavailable &&
                       context.step() == "holder_not_visible"
                   ? 0
                   : 1;
      },
      nobody);
  EXPECT_TRUE(seen.ok()) << seen.code;
}

// --- The service -------------------------------------------------------------------------------

struct Clock {
  // The 700 ms show in the expiry text: 10:20:30.700 plus 30 s is 10:21:00.700, which must be
  // written as 10:21:00Z. The fraction is cut off; rounding would give 10:21:01.
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2031), std::chrono::May,
                                                        std::chrono::day(4))) +
      std::chrono::hours(10) + std::chrono::minutes(20) + std::chrono::seconds(30) +
      std::chrono::milliseconds(700);
};

Dependencies with_clock(Clock& clock, Dependencies deps = {}) {
  // The lambda holds a reference, so setting clock.now moves time for a service that already
  // exists, and the Clock has to outlive that service.
  deps.now = [&clock] { return clock.now; };
  return deps;
}

TEST(OccupantService, KillsTheConfirmedOccupantAndSeesThePortReleased) {
  Listener listener(options());
  ASSERT_NE(listener.port(), 0);
  Clock clock;
  // Apart from the clock the dependencies are the defaults, so the inspection, the signal and the
  // wait for the port work on the real child.
  OccupantService service(config(listen_text(listener.port())), with_clock(clock));
  auto inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  ASSERT_TRUE(inspection) << static_cast<int>(inspection.error());
  // Read before the kill, while the process still has an identity to read.
  auto self = process::inspect(listener.pid());
  EXPECT_EQ(inspection->pid, listener.pid());
  EXPECT_EQ(inspection->executable, self->executable);
  EXPECT_EQ(inspection->process_name, std::filesystem::path(self->executable).filename().string());
  EXPECT_EQ(inspection->verification_mode, VerificationMode::VerifiedIdentity);
  EXPECT_EQ(inspection->recovery, (Recovery{RecoveryAction::ForceTerminate, std::nullopt}));
  ASSERT_TRUE(inspection->confirmation_token);
  EXPECT_THAT(*inspection->confirmation_token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(inspection->expires_at, "2031-05-04T10:21:00Z");

  auto result = service.force_terminate_inner(within(seconds(3)), *inspection->confirmation_token,
                                              "unknown_occupant");
  ASSERT_TRUE(result) << static_cast<int>(result.error());
  EXPECT_EQ(*result, released_result());
  // Reaping the child here shows what ended it, before the Listener's destructor kills and reaps
  // on its own account.
  auto ended = listener.child().wait();
  EXPECT_EQ(ended.signal, SIGKILL);
}

TEST(OccupantService, RefusesEveryTokenButTheFreshOneAndLeavesTheOccupantAlive) {
  Listener listener(options());
  ASSERT_NE(listener.port(), 0);
  const std::string listen = listen_text(listener.port());
  Clock clock;
  int signals = 0;
  Dependencies deps = with_clock(clock);
  // Counts and refuses, so even a token that passes every check leaves the listener alive for the
  // steps after it. `other` lacks this function and is therefore used for minting alone.
  deps.signal_identity = [&](const process::Identity&) -> Result<void> {
    ++signals;
    return std::unexpected(OccupantError::PermissionDenied);
  };
  OccupantService service(config(listen), deps);
  OccupantService other(config(listen), with_clock(clock));
  // An inspection without a token gives an empty string, and redeeming that is refused as expired.
  // The PermissionDenied step below therefore also proves that minting worked.
  auto token = [&](OccupantService& s) {
    auto inspection = s.inspect_for(within(seconds(2)), "unknown_occupant");
    return inspection && inspection->confirmation_token ? *inspection->confirmation_token
                                                        : std::string();
  };
  auto redeem = [&](OccupantService& s, std::string_view t) {
    return s.force_terminate_inner(within(seconds(3)), t, "unknown_occupant");
  };
  const auto expired = std::unexpected(OccupantError::ConfirmationExpired);

  // 30 s after minting is too late; 29.9 s passes the token test (and reaches the signal).
  auto minted = clock.now;
  std::string t = token(service);
  // At exactly 30 s the token is already refused: its life ends before that instant, not on it.
  clock.now = minted + seconds(30);
  EXPECT_EQ(redeem(service, t), expired);
  clock.now = minted;
  t = token(service);
  clock.now = minted + milliseconds(29'900);
  // PermissionDenied comes from the injected signal function, so this answer proves that the token
  // test and the checks after it were passed.
  EXPECT_EQ(redeem(service, t), std::unexpected(OccupantError::PermissionDenied));
  EXPECT_EQ(signals, 1);
  // Used once, even though that attempt failed.
  EXPECT_EQ(redeem(service, t), expired);

  clock.now = minted;
  std::string first = token(service);
  std::string second = token(service);
  EXPECT_EQ(redeem(service, first), expired);  // a new inspection replaced it

  t = token(service);
  std::string last_changed = t;
  // The replacement is sure to differ from the old last character: an A becomes B and anything
  // else becomes A.
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(redeem(service, last_changed), expired);
  // Mints again so that `service` has a live token of its own while it is shown one from `other`.
  // The refusal then comes from the mismatch and not from there being nothing to confirm.
  t = token(service);
  EXPECT_EQ(redeem(service, token(other)), expired);
  EXPECT_EQ(redeem(service, ""), expired);
  // Still the one signal from above: none of the refused tokens got as far as signal_identity.
  EXPECT_EQ(signals, 1);
  EXPECT_TRUE(alive(listener.pid()));

  // The desktop itself, or a router a state record names, is never offered.
  OccupantConfig desktop_config = config(listen);
  desktop_config.desktop_pid = listener.pid();
  OccupantService desktop(desktop_config, with_clock(clock));
  Dependencies recorded = with_clock(clock);
  auto router = *process::inspect(listener.pid());
  // The record is found under the second name in state_files and the first gives nullopt, so the
  // service has to go on through the list. The lambda refers to `router`, which must live as long
  // as by_record.
  recorded.recorded_router = [&](const std::filesystem::path& path)
      -> std::optional<process::Identity> {
    if (path == "desktop-state.json") return router;
    return std::nullopt;
  };
  OccupantConfig record_config = config(listen);
  record_config.state_files = {"router-state.json", "desktop-state.json"};
  OccupantService by_record(record_config, recorded);
  // One service knows the listener by pid, the other by a recorded identity, and both must refuse
  // alike. Without a token there is no expiry either.
  for (OccupantService* s : {&desktop, &by_record}) {
    auto inspection = s->inspect_for(within(seconds(2)), "unknown_occupant");
    ASSERT_TRUE(inspection);
    EXPECT_EQ(inspection->recovery,
              (Recovery{RecoveryAction::Unavailable, RecoveryReason::ProtectedProcess}));
    EXPECT_FALSE(inspection->confirmation_token);
    EXPECT_FALSE(inspection->expires_at);
  }
  EXPECT_TRUE(alive(listener.pid()));
}

TEST(OccupantService, NeverOffersItsOwnProcess) {
  // A socket of this very process, with no desktop or manager identity configured.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, so the kernel picks one, and getsockname below
  // writes it back into `a`.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  OccupantService service(config(listen_text(ntohs(a.sin_port))), {});
  auto inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  ::close(fd);
  // Checked after the descriptor is closed, because a failed ASSERT_TRUE returns from the test at
  // once and would leave the socket open.
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->pid, ::getpid());
  EXPECT_EQ(inspection->recovery,
            (Recovery{RecoveryAction::Unavailable, RecoveryReason::ProtectedProcess}));
  EXPECT_FALSE(inspection->confirmation_token);
}

TEST(OccupantService, NeverSignalsANewcomerOnThePort) {
  // Held by pointer so that it can be ended in the middle of the test, between the inspection and
  // the confirmation.
  auto first = std::make_unique<Listener>(options());
  const std::uint16_t port = first->port();
  ASSERT_NE(port, 0);
  OccupantService service(config(listen_text(port)), {});
  auto inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  ASSERT_TRUE(inspection && inspection->confirmation_token);
  first.reset();  // killed and reaped
  // Takes over the same port from the same helper and under the same user, so those cannot tell it
  // from the process that was confirmed; the process identity and the socket can.
  Listener newcomer(options(Bind::Loopback4, port));
  ASSERT_EQ(newcomer.port(), port);
  // The token is still fresh. The answer is Changed because the port no longer shows the process
  // the user agreed to kill.
  EXPECT_EQ(service.force_terminate_inner(within(seconds(3)), *inspection->confirmation_token,
                                          "unknown_occupant"),
            std::unexpected(OccupantError::Changed));
  EXPECT_TRUE(alive(newcomer.pid()));
}

TEST(OccupantService, AnswersByTheDiscoveredStateFirst) {
  // The config is empty, so there is no address to look at: the answers below come from the spent
  // deadline or from the state name alone.
  OccupantService service({}, {});
  CallContext late = within(milliseconds(0));
  EXPECT_EQ(service.inspect_for(late, "unknown_occupant"),
            std::unexpected(OccupantError::IdentityUnavailable));
  EXPECT_EQ(late.step(), "call_deadline");
  EXPECT_EQ(service.inspect_for(within(seconds(2)), "absent"),
            std::unexpected(OccupantError::NotFound));
  for (const char* state :
       {"desktop_owned", "external_compatible", "degraded", "stale", "legacy_managed"}) {
    EXPECT_EQ(service.inspect_for(within(seconds(2)), state),
              std::unexpected(OccupantError::Protected))
        << state;
  }
}

// A listener that the injected world describes; what it does after the signal is set per test.
struct World {
  Target target;
  std::vector<process::Status> statuses;  // validate's answers in turn; the last one repeats
  std::size_t validations = 0;
  // Answers port_open: true means that somebody still accepts on the port, false gives NotFound,
  // the answer for a port that is free again.
  bool port_accepts = true;
  // The waiting budget, counted in calls and not in time: three sleeps succeed at once and the
  // fourth reports ReleaseTimeout, so a wait ends without real delay.
  int sleeps_left = 3;
  int signals = 0;
  std::optional<Supervisor> supervisor;

  World() {
    // Filled by position: address, protocol, socket, the process (pid, start time, executable) and
    // the user. The user is the same 1000 that current_user returns below, so the occupant counts
    // as the caller's own and can be offered for killing.
    target.identity = {"127.0.0.1:19099", "tcp4", "1f2e",
                       {4242, "2031-05-04T10:00:00.000000000Z", "/usr/bin/srv"}, "1000"};
    target.listen_addr = "127.0.0.1:19099";
    target.pid = 4242;
    target.verification_mode = VerificationMode::VerifiedIdentity;
  }

  // The lambdas hold `this`, so they see what a test changes between calls. The World must outlive
  // the service, and a copy of it would not be the one they read.
  Dependencies dependencies() {
    Dependencies d;
    d.inspect = [this](const CallContext&, std::string_view) -> Result<Target> {
      Target t = target;
      t.supervisor = supervisor;
      return t;
    };
    d.current_user = []() -> Result<std::string> { return std::string("1000"); };
    d.same_identity = [](const process::Identity& a, const process::Identity& b) -> Result<bool> {
      return a == b;
    };
    d.validate = [this](const process::Identity&, std::string_view) -> Result<process::Status> {
      // Answers run through the list and stay on the last: with {Same, Gone} the calls give Same,
      // Gone, Gone. The list needs at least one entry, since size() - 1 wraps around on an empty
      // one.
      std::size_t i = std::min(validations++, statuses.size() - 1);
      return statuses[i];
    };
    d.signal_identity = [this](const process::Identity&) -> Result<void> {
      ++signals;
      return {};
    };
    d.port_open = [this](const CallContext&, std::string_view, std::string_view) -> Result<void> {
      if (port_accepts) return {};
      return std::unexpected(OccupantError::NotFound);
    };
    d.sleep = [this](const CallContext&, milliseconds) -> Result<void> {
      if (sleeps_left-- > 0) return {};
      return std::unexpected(OccupantError::ReleaseTimeout);
    };
    return d;
  }
};

Result<TerminateResult> confirm_and_terminate(World& world) {
  // Both steps go through one service, because a token is good only with the service that minted
  // it. An inspection that offers no token is returned as Protected, so a test that gets Protected
  // stopped before any signal.
  OccupantService service({}, world.dependencies());
  auto inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  if (!inspection) return std::unexpected(inspection.error());
  if (!inspection->confirmation_token) return std::unexpected(OccupantError::Protected);
  return service.force_terminate_inner(within(seconds(3)), *inspection->confirmation_token,
                                       "unknown_occupant");
}

TEST(OccupantService, TellsAnOccupantThatOutlivesTheWaitFromOneThatLeftThePortTaken) {
  using S = process::Status;
  World survives;
  // validate says Same however often it is asked, so when the sleeps run out the occupant itself
  // is still there: the kill failed, although the signal was sent once.
  survives.statuses = {S::Same};
  EXPECT_EQ(confirm_and_terminate(survives),
            std::unexpected(OccupantError::TerminationFailed));
  EXPECT_EQ(survives.signals, 1);

  World gone_but_port_taken;
  // Gone from the second look on, while the port keeps accepting until the sleeps run out. The
  // process has ended and something still serves the port, hence a different error.
  gone_but_port_taken.statuses = {S::Same, S::Gone};
  EXPECT_EQ(confirm_and_terminate(gone_but_port_taken),
            std::unexpected(OccupantError::ReleaseTimeout));

  World released;
  // The process is seen twice before it is gone, and the port no longer accepts; the two together
  // give the released result.
  released.statuses = {S::Same, S::Same, S::Gone};
  released.port_accepts = false;
  EXPECT_EQ(confirm_and_terminate(released), released_result());
}

TEST(OccupantService, ReportsAServiceManagerOnlyWhenItsRecordIsValid) {
  World world;
  world.statuses = {process::Status::Same};
  // The inspect lambda copies this field into the target at each call, so the same service can be
  // asked again with another record.
  world.supervisor = units({"srv.service"});
  OccupantService service({}, world.dependencies());
  auto inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->recovery,
            (Recovery{RecoveryAction::ManualStopRequired, RecoveryReason::ServiceManaged}));
  EXPECT_EQ(inspection->supervisor, world.supervisor);
  EXPECT_EQ(inspection->executable, "/usr/bin/srv");
  EXPECT_FALSE(inspection->confirmation_token);

  // Descending names break the naming rules tested above. The bad record is not simply ignored,
  // which would offer a managed process for killing: the service reports the identity as
  // unavailable and leaves the supervisor out.
  world.supervisor = units({"b.service", "a.service"});
  inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->recovery,
            (Recovery{RecoveryAction::Unavailable, RecoveryReason::IdentityUnavailable}));
  EXPECT_FALSE(inspection->supervisor);

  // The pid-only route stays closed with the default dependencies.
  world.supervisor.reset();
  // With no supervisor and a matching user, the mode is the one thing left that keeps this
  // occupant from being offered.
  world.target.verification_mode = VerificationMode::PidOnly;
  inspection = service.inspect_for(within(seconds(2)), "unknown_occupant");
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->recovery,
            (Recovery{RecoveryAction::Unavailable, RecoveryReason::IdentityUnavailable}));
}

}  // namespace
}  // namespace quorlane::manager::occupant
