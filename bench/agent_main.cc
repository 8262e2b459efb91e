// Timing of agent transactions on a disk file system, through the agent service: a write of all
// three agents with every flush (the manager's write chain after a preview), the clean-up of each
// (clean-up preview and write), detection of the written agents, and the same files written by
// plain fs::atomic_replace. Beside the times, the flushes and the file calls each one makes.
//
//   quorlane-bench-agent [DIR] [RUNS]   DIR defaults to the current directory; RUNS to 30

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/random.h"
#include "manager/agent/journal.h"
#include "manager/agent/service.h"
#include "results.h"
#include "transaction_fixture.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quorlane;
using namespace quorlane::agent;
using Clock = std::chrono::steady_clock;

std::string fs_type(const stdfs::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs (not a disk)";
    case 0x794C7630:
      return "overlayfs";
    case 0x65735546:
      return "fuse";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

// Passes every call on and counts them: wall time on a shared machine varies with everyone's disk
// traffic, the number of flushes a transaction waits for does not.
class CountingOs : public fs::Os {
 public:
  int flushes = 0;
  int calls = 0;
  // For the share of a write that is not waiting for the disk.
  bool skip_flushes = false;
  int open(const char* path, int flags, mode_t mode) override {
    ++calls;
    return Os::open(path, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    ++calls;
    return Os::read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    ++calls;
    return Os::write(fd, data, size);
  }
  int fsync(int fd) override {
    ++calls;
    ++flushes;
    return skip_flushes ? 0 : Os::fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    ++calls;
    return Os::rename(from, to);
  }
  int unlink(const char* path) override {
    ++calls;
    return Os::unlink(path);
  }
  int fchmod(int fd, mode_t mode) override {
    ++calls;
    return Os::fchmod(fd, mode);
  }
  int chmod(const char* path, mode_t mode) override {
    ++calls;
    return Os::chmod(path, mode);
  }
  int link(const char* from, const char* to) override {
    ++calls;
    return Os::link(from, to);
  }
  int mkdir(const char* path, mode_t mode) override {
    ++calls;
    return Os::mkdir(path, mode);
  }
  void reset() { flushes = calls = 0; }
};

// Writes back whatever the file system holds dirty (the fixture's files), so that the operation
// timed next waits only for its own flushes.
void settle(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = 0;
  double p95 = 0;
};
Stats stats(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.95)};
}

// One measured operation: its times, and the flushes and calls of its last run (the same in
// every run).
struct Measure {
  std::vector<double> times;
  int flushes = 0;
  int calls = 0;

  template <class Body>
  bool run(CountingOs& os, Body body) {
    os.reset();
    const auto t0 = Clock::now();
    if (!body()) return false;
    times.push_back(ms(Clock::now() - t0));
    flushes = os.flushes;
    calls = os.calls;
    return true;
  }
};

void row(const char* what, const Measure& m, const char* target) {
  const Stats s = stats(m.times);
  // Detection reads through the service, which counts nothing here.
  const std::string flushes = m.calls == 0 ? "-" : std::to_string(m.flushes);
  const std::string calls = m.calls == 0 ? "-" : std::to_string(m.calls);
  std::printf("| %-40s | %8.2f | %8.2f | %7s | %5s | %-9s |\n", what, s.median, s.p95,
              flushes.c_str(), calls.c_str(), target);
}

int fail(const char* what, const OperationError& error) {
  std::fprintf(stderr, "%s failed: %s\n", what, error.debug_string().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: the agents' paths must be.
  const stdfs::path base =
      stdfs::absolute(argc > 1 ? stdfs::path(argv[1]) : stdfs::current_path());
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  auto hex = random::uuid_v4();
  if (!hex) return 1;
  const stdfs::path work = base / (".quorlane-bench-agent-" + *hex);
  stdfs::create_directories(work);

  CountingOs os;
  Measure write_m, cleanup_m, detect_m, plain_m, bare_m;
  for (int i = 0; i < runs; ++i) {
    const stdfs::path root = work / std::to_string(i);
    make_fixture(root);
    auto service = open_service(root, os);
    if (!service) return fail("the service", service.error());
    auto request = preview_all(*service);
    if (!request) return fail("the preview", request.error());

    const Snapshot before = snapshot(root);
    settle(root);
    std::optional<OperationError> error;
    const auto ok = [&](const auto& result) {
      if (!result) error = result.error();
      return result.has_value();
    };
    if (!write_m.run(os, [&] { return ok(write_chain(*service, *request)); })) {
      return fail("the write", *error);
    }
    std::vector<std::string> contents;  // of the files the write changed
    for (const auto& [path, state] : snapshot(root)) {
      const auto old = before.find(path);
      if (old == before.end() || old->second != state) contents.push_back(state.content);
    }

    if (!detect_m.run(os, [&] { return ok(service->detect()); })) {
      return fail("detection", *error);
    }

    settle(root);
    if (!cleanup_m.run(os, [&] {
          return std::ranges::all_of(kAgents,
                                     [&](Agent agent) { return ok(clean_up(*service, agent)); });
        })) {
      return fail("the clean-up", *error);
    }

    // The same write on a copy of the fixture, its flushes skipped: what is left is computing and
    // the other calls.
    const stdfs::path bare = work / (std::to_string(i) + "-bare");
    make_fixture(bare);
    auto bare_service = open_service(bare, os);
    if (!bare_service) return fail("the service", bare_service.error());
    auto bare_request = preview_all(*bare_service);
    if (!bare_request) return fail("the preview", bare_request.error());
    os.skip_flushes = true;
    const bool bare_written =
        bare_m.run(os, [&] { return ok(write_chain(*bare_service, *bare_request)); });
    os.skip_flushes = false;
    if (!bare_written) return fail("the write", *error);

    // The files the write left, each written by plain atomic replace.
    const stdfs::path flat = root / "plain";
    stdfs::create_directories(flat);
    settle(root);
    if (!plain_m.run(os, [&] {
          for (std::size_t f = 0; f < contents.size(); ++f) {
            if (!fs::atomic_replace(flat / ("file" + std::to_string(f)), contents[f], {}, os)) {
              return false;
            }
          }
          return true;
        })) {
      return 1;
    }
  }
  stdfs::remove_all(work);

  std::printf("\nAgent transactions on %s, file system %s, %d runs\n\n", base.c_str(),
              fs_type(base).c_str(), runs);
  std::printf("| %-40s | %8s | %8s | %7s | %5s | %-9s |\n", "operation", "median", "p95",
              "flushes", "calls", "target");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(9, '-').c_str(),
              std::string(7, '-').c_str(), std::string(11, '-').c_str());
  row("write of all three agents (ms)", write_m, "<= 50 ms");
  row("clean-up of all three agents (ms)", cleanup_m, "");
  row("detection (ms)", detect_m, "<= 10 ms");
  row("same files by plain atomic_replace (ms)", plain_m, "");
  row("write, flushes skipped (ms)", bare_m, "");
  std::printf("\nwrite / plain atomic_replace: %.1fx (median), %.1fx (flushes)\n",
              stats(write_m.times).median / stats(plain_m.times).median,
              static_cast<double>(write_m.flushes) / plain_m.flushes);

  const Stats write_s = stats(write_m.times), cleanup_s = stats(cleanup_m.times),
              plain_s = stats(plain_m.times);
  const std::string plain = "plain atomic_replace, same files";
  const double none = std::nan("");
  bench::result_row("write of all three agents, median", "ms", write_s.median, plain_s.median, plain,
                    "<= 50 ms");
  bench::result_row("write of all three agents, p95", "ms", write_s.p95, plain_s.p95, plain, "<= 50 ms");
  bench::result_row("write of all three agents, flushes", "", write_m.flushes, plain_m.flushes, plain);
  bench::result_row("clean-up of all three agents, median", "ms", cleanup_s.median, plain_s.median, plain);
  bench::result_row("clean-up of all three agents, p95", "ms", cleanup_s.p95, plain_s.p95, plain);
  bench::result_row("detection, median", "ms", stats(detect_m.times).median, none, "", "<= 10 ms");
  bench::result_note("file system " + fs_type(base) + ", " + std::to_string(runs) + " runs");
  return 0;
}
