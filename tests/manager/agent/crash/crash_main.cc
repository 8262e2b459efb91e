// Crash safety of agent transactions, proven by killing a real process.
//
// For every point, a child process runs a write of all three agents and then a clean-up, each
// one journalled transaction, over a fixture home whose files hold the user's own keys. The
// child is killed with SIGKILL before its N-th file-system call of a transaction (or halfway
// through a write). Some points kill the recovery too. A fresh service then recovers, and the
// agent files together with the last-applied state must equal, byte for byte and mode for mode,
// the state before the write, after the write, or after the clean-up; no journal and no
// temporary may remain; writes must be enabled; every backup and rollback copy must be complete
// and owner-only; the key file must be valid.
//
//   quorlane-agent-crash [--seed S] [--points N]   N points drawn from seed S (printed)
//   quorlane-agent-crash --seed S --point P        replays one point
//   quorlane-agent-crash --sample                  each kind of step at its first and last
//   occurrence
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
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "manager/agent/journal.h"
#include "manager/agent/service.h"
#include "manager/agent/trust.h"
#include "support/temp_dir.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kApiKey = "sk-crash-0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// --- Killing and counting ------------------------------------------------------------------------

// Counts the calls a transaction makes and kills the process before call `kill_at` (1-based).
class KillingOs : public fs::Os {
 public:
  std::uint64_t kill_at = 0;  // 0: never
  std::uint64_t count = 0;
  std::vector<std::string> kinds;  // the kind of every call, when recording

  int open(const char* path, int flags, mode_t mode) override {
    step((flags & O_DIRECTORY) != 0 ? "open directory" : "open");
    return Os::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (next("write") && size > 1) {
      (void)Os::write(fd, data, size / 2);  // halfway through
      die();
    }
    return Os::write(fd, data, size);
  }
  int fsync(int fd) override {
    struct stat meta {};
    step(::fstat(fd, &meta) == 0 && S_ISDIR(meta.st_mode) ? "fsync directory" : "fsync");
    return Os::fsync(fd);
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
    step("link");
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
};

// --- The fixture home ----------------------------------------------------------------------------

struct FileState {
  std::string content;
  mode_t mode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
using Snapshot = std::map<std::string, FileState>;  // relative path -> state

const char* const kTracked[] = {
    "home/.claude/settings.json",
    "home/.codex/config.toml",
    "home/.codex/auth.json",
    "home/.config/opencode/opencode.jsonc",
    "home/.config/opencode/opencode.json",
    "state/last-applied-model-config.json",
};

void put(const stdfs::path& path, std::string_view text, mode_t mode) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Snapshot snapshot(const stdfs::path& root) {
  Snapshot out;
  for (const char* rel : kTracked) {
    struct stat meta {};
    if (::lstat((root / rel).c_str(), &meta) != 0) continue;
    out[rel] = FileState{read_text(root / rel), meta.st_mode & 07777};
  }
  return out;
}

void make_fixture(const stdfs::path& root) {
  put(root / "home/.claude/settings.json",
      "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"users-own-claude-key\"\n  },\n"
      "  \"theme\": \"dark\"\n}\n",
      0644);
  put(root / "home/.codex/config.toml", "model = \"users-own\"\n[profiles.x]\nmodel = \"o\"\n",
      0644);
  put(root / "home/.codex/auth.json", "{\"OPENAI_API_KEY\":\"users-own-codex-key\"}\n", 0600);
  put(root / "home/.config/opencode/opencode.jsonc",
      "// mine\n{\"provider\":{\"mine\":{\"options\":{\"apiKey\":\"users-own-oc-key\"}}}}\n", 0644);
  stdfs::create_directories(root / "state");
  ::chmod((root / "state").c_str(), 0700);
  if (!load_or_create_signing_key(root / "state", false, false)) std::abort();
}

modelconfig::TokenSigner load_signer(const stdfs::path& state) {
  auto key = load_signing_key(state / kSigningKeyFileName);
  if (!key) std::abort();
  return *signer_from_key(*key);
}

// One planned file of `agent` that turns `source` into `next` at `target` (deleted when absent).
PlannedFile planned(const modelconfig::TokenSigner& signer, std::optional<Agent> agent,
                    const stdfs::path& source, const stdfs::path& target,
                    std::optional<std::string> next, bool sensitive) {
  const bool state = !agent;
  const std::string_view kind = state ? "manager-state-sidecar" : "agent-file";
  auto read = read_keyed_revision(signer, source, kind);
  auto target_read = read_keyed_revision(signer, target, kind);
  if (!read || !target_read) std::abort();
  PlannedFile f;
  f.source_path = f.backup_source = f.restore_from = source;
  f.target_path = target;
  f.source_revision = read->revision;
  f.target_revision = target_read->revision;
  f.backup_content = std::move(read->content);
  f.backup_mode = read->write_mode;
  f.target_mode = target_read->write_mode;
  f.backup_required = read->revision.exists;
  f.role = state ? "state" : "config";
  f.sensitive = sensitive;
  f.agent = agent;
  f.scope = state ? JournalScope::manager_state : JournalScope::agent;
  if (next) {
    f.render = render_kind::Raw{secret::Bytes(*next)};
    f.operation = target_read->revision.exists ? Operation::replace : Operation::create;
  } else {
    f.operation = Operation::delete_;
  }
  return f;
}

WritePlan write_plan(const modelconfig::TokenSigner& signer, const stdfs::path& root) {
  const stdfs::path home = root / "home";
  const std::string key(kApiKey);
  WritePlan p;
  p.agent_plans = {{ConfigMode::merge, Agent::claude},
                   {ConfigMode::merge, Agent::opencode},
                   {ConfigMode::merge, Agent::codex}};
  p.agents = {Agent::claude, Agent::opencode, Agent::codex};
  const auto add = [&](std::optional<Agent> agent, stdfs::path source, stdfs::path target,
                       std::optional<std::string> next, bool sensitive) {
    p.files.push_back(planned(signer, agent, source, target, std::move(next), sensitive));
  };
  const stdfs::path claude = home / ".claude/settings.json";
  add(Agent::claude, claude, claude,
      "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + key +
          "\"\n  },\n  \"theme\": \"dark\"\n}\n",
      true);
  const stdfs::path oc = home / ".config/opencode";
  add(Agent::opencode, oc / "opencode.jsonc", oc / "opencode.json",
      "{\"provider\":{\"mine\":{\"options\":{\"apiKey\":\"users-own-oc-key\"}},\"quorlane\":"
      "{\"options\":{\"apiKey\":\"" +
          key + "\"}}}}\n",
      true);
  const stdfs::path toml = home / ".codex/config.toml";
  add(Agent::codex, toml, toml,
      "model = \"gpt\"\nmodel_provider = \"quorlane\"\n[profiles.x]\nmodel = \"o\"\n", false);
  const stdfs::path auth = home / ".codex/auth.json";
  add(Agent::codex, auth, auth, "{\"OPENAI_API_KEY\":\"" + key + "\",\"auth_mode\":\"apikey\"}\n",
      true);
  const stdfs::path state = root / "state" / kSidecarFileName;
  add(std::nullopt, state, state, "{\"agents\":{\"claude\":{},\"codex\":{},\"opencode\":{}}}",
      false);
  return p;
}

WritePlan cleanup_plan(const modelconfig::TokenSigner& signer, const stdfs::path& root) {
  const stdfs::path home = root / "home";
  WritePlan p;
  p.agent_plans = {{ConfigMode::merge, Agent::codex}};
  p.agents = {Agent::codex};
  const stdfs::path toml = home / ".codex/config.toml";
  p.files.push_back(
      planned(signer, Agent::codex, toml, toml, "[profiles.x]\nmodel = \"o\"\n", false));
  const stdfs::path auth = home / ".codex/auth.json";
  p.files.push_back(planned(signer, Agent::codex, auth, auth, std::nullopt, true));
  const stdfs::path state = root / "state" / kSidecarFileName;
  p.files.push_back(planned(signer, std::nullopt, state, state,
                            "{\"agents\":{\"claude\":{},\"opencode\":{}}}", false));
  return p;
}

// Both transactions, each through `os`.
bool run_transactions(const stdfs::path& root, fs::Os& os) {
  const auto signer = load_signer(root / "state");
  WritePlan write = write_plan(signer, root);
  if (!execute_plan(signer, root / "state", signer.generation(), write, kApiKey, std::nullopt,
                    os)) {
    return false;
  }
  WritePlan cleanup = cleanup_plan(signer, root);
  return execute_plan(signer, root / "state", signer.generation(), cleanup, "", std::nullopt, os)
      .has_value();
}

// The recovery a new session runs, through `os` (the killable part).
void recover(const stdfs::path& root, fs::Os& os) {
  const auto signer = load_signer(root / "state");
  (void)recover_locked(&signer, signer.generation(), root / "state", os);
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
  Snapshot before, written, cleaned;
  std::vector<std::string> kinds;  // the kind of each call of both transactions
};

Reference reference(const stdfs::path& root) {
  Reference r;
  make_fixture(root);
  r.before = snapshot(root);
  KillingOs os;
  const auto signer = load_signer(root / "state");
  WritePlan write = write_plan(signer, root);
  if (!execute_plan(signer, root / "state", signer.generation(), write, kApiKey, std::nullopt,
                    os)) {
    std::fprintf(stderr, "the reference write failed\n");
    std::exit(2);
  }
  r.written = snapshot(root);
  WritePlan cleanup = cleanup_plan(signer, root);
  if (!execute_plan(signer, root / "state", signer.generation(), cleanup, "", std::nullopt, os)) {
    std::fprintf(stderr, "the reference clean-up failed\n");
    std::exit(2);
  }
  r.cleaned = snapshot(root);
  r.kinds = std::move(os.kinds);
  return r;
}

std::string relative(const Snapshot& s) {
  std::string out;
  for (const auto& [path, state] : s) out += path + " ";
  return out;
}

// The checks after recovery; an empty list when everything holds.
std::vector<std::string> check(const stdfs::path& root, const Reference& ref) {
  std::vector<std::string> failures;
  const Snapshot now = snapshot(root);
  if (now != ref.before && now != ref.written && now != ref.cleaned) {
    failures.push_back("files are neither before, written nor cleaned: " + relative(now));
  }
  if (journal_present(root / "state")) failures.push_back("a journal remains");
  // Every version a tracked file ever had, to prove backups complete.
  std::set<std::string> versions;
  for (const Snapshot* s : {&ref.before, &ref.written, &ref.cleaned}) {
    for (const auto& [path, state] : *s) versions.insert(state.content);
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (fs::is_atomic_temporary_name(name)) failures.push_back("temporary left: " + name);
    if (name.find(".bak-") != std::string::npos || name.find(".rollback-") != std::string::npos) {
      struct stat meta {};
      ::lstat(entry.path().c_str(), &meta);
      if ((meta.st_mode & 077) != 0) failures.push_back("backup readable by others: " + name);
      if (!versions.contains(read_text(entry.path()))) {
        failures.push_back("backup incomplete: " + name);
      }
    }
  }
  if (!load_signing_key(root / "state" / kSigningKeyFileName)) {
    failures.push_back("key file invalid");
  }
  return failures;
}

struct Outcome {
  bool ok = true;
  std::string kind;
  bool recovery_killed = false;
};

// One point: kill the transactions at call `point`; for odd points also kill the first recovery
// at a call drawn from `rng`.
Outcome run_point(const Reference& ref, std::uint64_t point, std::mt19937_64& rng, bool verbose) {
  testing::TempDir dir;
  const stdfs::path root = dir.path();
  make_fixture(root);
  Outcome outcome;
  outcome.kind = ref.kinds.at(point - 1);
  in_child([&] {
    KillingOs os;
    os.kill_at = point;
    run_transactions(root, os);
  });
  if (point % 2 == 1 && journal_present(root / "state")) {
    const std::uint64_t at = 1 + rng() % 40;
    outcome.recovery_killed = in_child([&] {
      KillingOs os;
      os.kill_at = at;
      recover(root, os);
    });
  }
  // A new session.
  auto service =
      AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                               .state_dir = root / "state",
                                               .detector = Detector::isolated(root / "home"),
                                               .simplify = true});
  std::vector<std::string> failures;
  if (!service) {
    failures.push_back("the service could not be built: " + service.error().message);
  } else if (service->writes_disabled()) {
    failures.push_back("writes are disabled");
  }
  for (auto& f : check(root, ref)) failures.push_back(std::move(f));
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

  quorlane::testing::TempDir ref_dir;
  const Reference ref = reference(ref_dir.path());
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
    for (const auto& [kind, at] : by_kind) {
      for (std::uint64_t p : {at.front(), at.back()}) {
        if (std::ranges::find(chosen, p) == chosen.end()) chosen.push_back(p);
      }
    }
  } else {
    for (std::uint64_t i = 0; i < points; ++i) chosen.push_back(1 + rng() % total);
  }

  std::printf("crash points: %zu of %llu calls, seed %llu\n", chosen.size(),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(*seed));
  std::map<std::string, std::pair<int, int>> counts;  // kind -> (run, failed)
  int failed = 0;
  int recovery_killed = 0;
  for (std::uint64_t point : chosen) {
    const Outcome outcome = run_point(ref, point, rng, only.has_value());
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
