// Crash safety of agent transactions, proven by killing a real process.
//
// For every point, a child process runs the service's own road over a fixture home whose files
// hold the user's own keys: models, preview and the manager's write chain for all three agents,
// twice (the second configuration no longer sets members whose values of the user's the first
// took, which it gives back), the second once more (it leaves every file as it is: no backup, no
// journal), then a clean-up (clean-up preview, clean-up write) of each agent, five journalled
// transactions.
// The child is killed with SIGKILL before its N-th file-system call (or halfway through a write).
// Odd points also kill the recovery that the next service runs at construction. A fresh service
// then recovers, and the agent files together with the last-applied state must equal, byte for
// byte and mode for mode, the state before or after the transaction the kill fell in; no journal
// and no temporary may remain; writes must be enabled; every backup and rollback copy must be
// complete and owner-only; the key file must be valid.
//
//   quorlane-agent-crash [--seed S] [--points N]   N points drawn from seed S (printed)
//   quorlane-agent-crash --seed S --point P        replays one point
//   quorlane-agent-crash --sample [--seed S]       each kind of call once, at an occurrence
//                                                  drawn from the seed
//
// Exit status 0 when every point holds.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "manager/agent/journal.h"
#include "manager/agent/service.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/trust.h"
#include "support/temp_dir.h"
#include "transaction_fixture.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;

// --- Killing and counting ------------------------------------------------------------------------

// Counts the calls a transaction makes and kills the process before call `kill_at` (1-based).
class KillingOs : public fs::Os {
 public:
  std::uint64_t kill_at = 0;  // 0: never
  std::uint64_t count = 0;
  std::vector<std::string> kinds;  // the kind of every call, when recording

  int open(const char* path, int flags, mode_t mode) override {
    step((flags & O_DIRECTORY) != 0 ? "open directory" : "open");
    const int fd = Os::open(path, flags, mode);
    if (fd >= 0) fds_[fd] = stdfs::path(path).filename();
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    const bool journal = fds_[fd].starts_with("." + std::string(kJournalFileName) + "-");
    if (next(journal ? "journal write" : "write") && size > 1) {
      (void)Os::write(fd, data, size / 2);  // halfway through
      die();
    }
    return Os::write(fd, data, size);
  }
  // The kill comes before the flush; the flush itself is skipped, since what a killed process
  // wrote stays in the page cache whether flushed or not (the order of flushes, which matters
  // for a power cut, is proven by the flush-order test). It keeps a thousand points fast.
  int fsync(int fd) override {
    struct stat meta {};
    step(::fstat(fd, &meta) == 0 && S_ISDIR(meta.st_mode) ? "fsync directory" : "fsync");
    return 0;
  }
  int fchmod(int fd, mode_t mode) override {
    step("fchmod");
    return Os::fchmod(fd, mode);
  }
  int chmod(const char* path, mode_t mode) override {
    step("chmod");
    return Os::chmod(path, mode);
  }
  int rename(const char* from, const char* to) override {
    step(stdfs::path(to).filename() == kJournalFileName ? "journal rename" : "rename");
    return Os::rename(from, to);
  }
  int link(const char* from, const char* to) override {
    step("backup link");
    return Os::link(from, to);
  }
  int unlink(const char* path) override {
    step("unlink");
    return Os::unlink(path);
  }
  int mkdir(const char* path, mode_t mode) override {
    step("mkdir");
    return Os::mkdir(path, mode);
  }

 private:
  // True when this call is the one to die at.
  bool next(const char* kind) {
    ++count;
    kinds.emplace_back(kind);
    return count == kill_at;
  }
  void step(const char* kind) {
    if (next(kind)) die();
  }
  [[noreturn]] static void die() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(99);
  }
  std::map<int, std::string> fds_;  // descriptor -> file name
};

// The service's road, every transaction's calls through `os`: a write of all three agents that
// takes values of the user's, a second one that no longer sets those members and so gives them
// back, the same again, then the clean-up of each. `done` is called after the service is built
// and after each step.
template <class Done>
bool run_road(const stdfs::path& root, fs::Os& os, Done done) {
  auto service = open_service(root, os);
  if (!service) return false;
  done();
  for (const std::string_view config :
       {kConfigWithLimits, std::string_view(), std::string_view()}) {
    if (!write_all(*service, config)) return false;
    done();
  }
  for (Agent agent : kAgents) {
    if (!clean_up(*service, agent)) return false;
    done();
  }
  return true;
}

// Runs `body` in a child; true when it was killed.
template <class Body>
bool in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct Reference {
  // The state after each step: the service built (the state before), the write, each clean-up;
  // and the number of calls made by then.
  std::vector<Snapshot> states;
  std::vector<std::uint64_t> calls;
  std::vector<std::string> kinds;  // the kind of each call
};

// Lays a fresh copy of the fixture at `root`.
void fresh(const stdfs::path& fixture, const stdfs::path& root) {
  stdfs::remove_all(root);
  copy_fixture(fixture, root);
}

Reference reference(const stdfs::path& fixture, const stdfs::path& root) {
  Reference r;
  fresh(fixture, root);
  KillingOs os;
  std::vector<std::size_t> backups;  // after each step
  const bool ran = run_road(root, os, [&] {
    r.states.push_back(snapshot(root));
    r.calls.push_back(os.count);
    backups.push_back(static_cast<std::size_t>(std::ranges::count_if(
        stdfs::recursive_directory_iterator(root), [](const stdfs::directory_entry& entry) {
          return entry.path().filename().string().find(".bak-") != std::string::npos;
        })));
  });
  if (!ran) {
    std::fprintf(stderr, "the reference road failed after %zu steps\n", r.states.size());
    std::exit(2);
  }
  // The road proves what it means to: the state names the backup holding Codex's sign-in; the
  // write repeated changes nothing and takes no backup; the user's values the first write took
  // are back, and Codex's sign-in as it was.
  const auto written = r.states[1].find("state/" + std::string(kSidecarFileName));
  if (written == r.states[1].end() ||
      written->second.content.find(R"("sign_in_backup":")") == std::string::npos ||
      r.states[3] != r.states[2] || backups[3] != backups[2]) {
    std::fprintf(stderr, "the writes did not name the sign-in's backup, or the repeated write "
                         "changed files or took backups\n");
    std::exit(2);
  }
  const Snapshot& end = r.states.back();
  const auto holds = [&](const char* rel, std::string_view text) {
    const auto found = end.find(rel);
    return found != end.end() && found->second.content.find(text) != std::string::npos;
  };
  if (!holds("dotfiles/claude-settings.json", R"("CLAUDE_CODE_MAX_CONTEXT_TOKENS":"123456")") ||
      !holds("home/.codex/config.toml", "model_verbosity = \"low\"") ||
      !end.contains("home/.codex/auth.json") ||
      end.find("home/.codex/auth.json")->second.content != kCodexSignIn) {
    std::fprintf(stderr, "the reference road lost the user's values\n");
    std::exit(2);
  }
  r.kinds = std::move(os.kinds);
  return r;
}

// The states a kill before call `point` may leave: those before and after its step.
std::vector<const Snapshot*> allowed(const Reference& ref, std::uint64_t point) {
  std::size_t step = 0;
  while (step < ref.calls.size() && ref.calls[step] < point) ++step;
  std::vector<const Snapshot*> out{&ref.states[step == 0 ? 0 : step - 1]};
  if (step < ref.states.size()) out.push_back(&ref.states[step]);
  return out;
}

std::string relative(const Snapshot& s) {
  std::string out;
  for (const auto& [path, state] : s) out += path + " ";
  return out;
}

// The checks after recovery; an empty list when everything holds.
std::vector<std::string> check(const stdfs::path& root, const Reference& ref,
                               std::uint64_t point) {
  std::vector<std::string> failures;
  const Snapshot now = snapshot(root);
  const auto states = allowed(ref, point);
  if (std::ranges::none_of(states, [&](const Snapshot* s) { return *s == now; })) {
    failures.push_back("files are neither the state before nor after the step: " +
                       relative(now));
  }
  if (journal_present(root / "state")) failures.push_back("a journal remains");
  // Every version a tracked file ever had, to prove backups complete.
  std::set<std::string> versions;
  for (const Snapshot& s : ref.states) {
    for (const auto& [path, state] : s) versions.insert(state.content);
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (fs::is_atomic_temporary_name(name)) failures.push_back("temporary left: " + name);
    if (name.find(".bak-") != std::string::npos || name.find(".rollback-") != std::string::npos) {
      struct stat meta {};
      ::lstat(entry.path().c_str(), &meta);
      if ((meta.st_mode & 077) != 0) failures.push_back("backup readable by others: " + name);
      if (!versions.contains(without_local_names(read_text(entry.path())))) {
        failures.push_back("backup incomplete: " + name);
      }
    }
  }
  // The backup the state names as holding Codex's sign-in is there and holds it.
  static const std::regex named(R"re("sign_in_backup":"([^"/]+)")re");
  std::smatch found;
  const std::string state = read_text(root / "state" / kSidecarFileName);
  if (std::regex_search(state, found, named) &&
      read_text(root / "home/.codex" / found[1].str()) != kCodexSignIn) {
    failures.push_back("the sign-in's backup is not there: " + found[1].str());
  }
  if (!load_signing_key(root / "state" / kSigningKeyFileName, quorlane::fs::Os::system())) {
    failures.push_back("key file invalid");
  }
  return failures;
}

struct Outcome {
  bool ok = true;
  std::string kind;
  bool recovery_killed = false;
};

// One point: kill the road at call `point`; for odd points also kill the first recovery at a
// call drawn from `rng`.
Outcome run_point(const stdfs::path& fixture, const stdfs::path& root, const Reference& ref,
                  std::uint64_t point, std::mt19937_64& rng, bool verbose) {
  fresh(fixture, root);
  Outcome outcome;
  outcome.kind = ref.kinds.at(point - 1);
  in_child([&] {
    KillingOs os;
    os.kill_at = point;
    run_road(root, os, [] {});
  });
  if (point % 2 == 1 && journal_present(root / "state")) {
    const std::uint64_t at = 1 + rng() % 40;
    outcome.recovery_killed = in_child([&] {
      KillingOs os;
      os.kill_at = at;
      (void)open_service(root, os);
    });
  }
  // A new session.
  auto service = open_service(root);
  std::vector<std::string> failures;
  if (!service) {
    failures.push_back("the service could not be built: " + service.error().message);
  } else if (service->writes_disabled()) {
    failures.push_back("writes are disabled");
  }
  for (auto& f : check(root, ref, point)) failures.push_back(std::move(f));
  if (!failures.empty()) {
    outcome.ok = false;
    std::printf("point %llu (%s%s) FAILED:\n", static_cast<unsigned long long>(point),
                outcome.kind.c_str(), outcome.recovery_killed ? ", recovery killed" : "");
    for (const auto& f : failures) std::printf("  %s\n", f.c_str());
  } else if (verbose) {
    std::printf("point %llu (%s%s) ok\n", static_cast<unsigned long long>(point),
                outcome.kind.c_str(), outcome.recovery_killed ? ", recovery killed" : "");
  }
  return outcome;
}

}  // namespace
}  // namespace quorlane::agent

int main(int argc, char** argv) {
  using namespace quorlane::agent;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a failure shows while the run goes on
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> only;
  std::uint64_t points = 1000;
  bool sample = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::uint64_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (arg == "--seed") {
      seed = value();
    } else if (arg == "--points") {
      points = value();
    } else if (arg == "--point") {
      only = value();
    } else if (arg == "--sample") {
      sample = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seed S] [--points N | --point P | --sample]\n", argv[0]);
      return 2;
    }
  }
  if (!seed) seed = std::random_device{}();
  std::mt19937_64 rng(*seed);

  // Every point runs at the same path, so that files naming paths compare byte for byte.
  quorlane::testing::TempDir dir;
  const std::filesystem::path fixture = dir.path() / "fixture";
  const std::filesystem::path root = dir.path() / "point";
  make_fixture(fixture);
  const Reference ref = reference(fixture, root);
  const std::uint64_t total = ref.kinds.size();

  std::vector<std::uint64_t> chosen;
  if (only) {
    if (*only < 1 || *only > total) {
      std::fprintf(stderr, "point %llu is outside 1..%llu\n",
                   static_cast<unsigned long long>(*only), static_cast<unsigned long long>(total));
      return 2;
    }
    chosen.push_back(*only);
  } else if (sample) {
    std::map<std::string, std::vector<std::uint64_t>> by_kind;
    for (std::uint64_t i = 0; i < total; ++i) by_kind[ref.kinds[i]].push_back(i + 1);
    for (const auto& [kind, at] : by_kind) chosen.push_back(at[rng() % at.size()]);
  } else {
    for (std::uint64_t i = 0; i < points; ++i) chosen.push_back(1 + rng() % total);
  }

  std::printf("crash points: %zu of %llu calls, seed %llu\n", chosen.size(),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(*seed));
  std::map<std::string, std::pair<int, int>> counts;  // kind -> (run, failed)
  int failed = 0;
  int recovery_killed = 0;
  for (std::uint64_t point : chosen) {
    const Outcome outcome = run_point(fixture, root, ref, point, rng, only.has_value());
    auto& c = counts[outcome.kind];
    ++c.first;
    if (!outcome.ok) {
      ++c.second;
      ++failed;
      std::printf("  replay: --seed %llu --point %llu\n", static_cast<unsigned long long>(*seed),
                  static_cast<unsigned long long>(point));
    }
    recovery_killed += outcome.recovery_killed ? 1 : 0;
  }
  for (const auto& [kind, c] : counts) {
    std::printf("  %-16s %5d points, %d failed\n", kind.c_str(), c.first, c.second);
  }
  std::printf("recoveries killed: %d; failed points: %d; seed %llu\n", recovery_killed, failed,
              static_cast<unsigned long long>(*seed));
  return failed == 0 ? 0 : 1;
}
