// Timing of agent transactions on a disk file system: a write of all three agents with every
// flush, a clean-up, detection, and the same files written by plain fs::atomic_replace.
//
//   quorlane-bench-agent [DIR] [RUNS]   DIR defaults to the current directory; RUNS to 30

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/random.h"
#include "manager/agent/journal.h"
#include "manager/agent/service.h"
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
    return Os::fsync(fd);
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

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::current_path();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  auto hex = random::uuid_v4();
  if (!hex) return 1;
  const stdfs::path work = base / (".quorlane-bench-agent-" + *hex);
  stdfs::create_directories(work);

  CountingOs os;
  Measure write_m, cleanup_m, detect_m, plain_m;
  for (int i = 0; i < runs; ++i) {
    const stdfs::path root = work / std::to_string(i);
    make_fixture(root);
    const auto signer = load_signer(root / "state");
    WritePlan write = write_plan(signer, root);
    std::vector<std::string> contents;
    for (const PlannedFile& f : write.files) {
      contents.emplace_back(std::get<render_kind::Raw>(*f.render).bytes.view());
    }
    settle(root);
    if (!write_m.run(os, [&] {
          return execute_plan(signer, root / "state", signer.generation(), write, kApiKey,
                              std::nullopt, os)
              .has_value();
        })) {
      std::fprintf(stderr, "the write failed\n");
      return 1;
    }

    WritePlan cleanup = cleanup_plan(signer, root);
    settle(root);
    if (!cleanup_m.run(os, [&] {
          return execute_plan(signer, root / "state", signer.generation(), cleanup, "",
                              std::nullopt, os)
              .has_value();
        })) {
      std::fprintf(stderr, "the clean-up failed\n");
      return 1;
    }

    auto service =
        AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                                 .state_dir = root / "state",
                                                 .detector = Detector::isolated(root / "home"),
                                                 .simplify = true});
    if (!service) return 1;
    if (!detect_m.run(os, [&] { return service->detect().has_value(); })) return 1;

    // The same five files, each written by plain atomic replace.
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
  row("clean-up (ms)", cleanup_m, "");
  row("detection (ms)", detect_m, "<= 10 ms");
  row("same files by plain atomic_replace (ms)", plain_m, "");
  std::printf("\nwrite / plain atomic_replace: %.1fx (median), %.1fx (flushes)\n",
              stats(write_m.times).median / stats(plain_m.times).median,
              static_cast<double>(write_m.flushes) / plain_m.flushes);
  return 0;
}
