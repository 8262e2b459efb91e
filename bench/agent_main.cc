// Timing of agent transactions on a disk file system: a write of all three agents with every
// flush, a clean-up, detection, and the same files written by plain fs::atomic_replace.
//
//   quorlane-bench-agent [DIR] [RUNS]   DIR defaults to the current directory; RUNS to 30

#include <sys/statfs.h>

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

void row(const char* what, const Stats& s, const char* target) {
  std::printf("| %-44s | %8.2f | %8.2f | %-10s |\n", what, s.median, s.p95, target);
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::current_path();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  auto hex = random::uuid_v4();
  if (!hex) return 1;
  const stdfs::path work = base / (".quorlane-bench-agent-" + *hex);
  stdfs::create_directories(work);

  std::vector<double> writes, cleanups, detections, plain;
  for (int i = 0; i < runs; ++i) {
    const stdfs::path root = work / std::to_string(i);
    make_fixture(root);
    const auto signer = load_signer(root / "state");
    WritePlan write = write_plan(signer, root);
    const std::vector<std::string> contents = [&] {
      std::vector<std::string> out;
      for (const PlannedFile& f : write.files) {
        auto bytes = std::get<render_kind::Raw>(*f.render).bytes.view();
        out.emplace_back(bytes);
      }
      return out;
    }();
    auto t0 = Clock::now();
    if (!execute_plan(signer, root / "state", signer.generation(), write, kApiKey, std::nullopt)) {
      std::fprintf(stderr, "the write failed\n");
      return 1;
    }
    writes.push_back(ms(Clock::now() - t0));

    WritePlan cleanup = cleanup_plan(signer, root);
    t0 = Clock::now();
    if (!execute_plan(signer, root / "state", signer.generation(), cleanup, "", std::nullopt)) {
      std::fprintf(stderr, "the clean-up failed\n");
      return 1;
    }
    cleanups.push_back(ms(Clock::now() - t0));

    auto service =
        AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                                 .state_dir = root / "state",
                                                 .detector = Detector::isolated(root / "home"),
                                                 .simplify = true});
    if (!service) return 1;
    t0 = Clock::now();
    if (!service->detect()) return 1;
    detections.push_back(ms(Clock::now() - t0));

    // The same five files, each written by plain atomic replace.
    const stdfs::path flat = root / "plain";
    stdfs::create_directories(flat);
    t0 = Clock::now();
    for (std::size_t f = 0; f < contents.size(); ++f) {
      if (!fs::atomic_replace(flat / ("file" + std::to_string(f)), contents[f])) return 1;
    }
    plain.push_back(ms(Clock::now() - t0));
  }
  stdfs::remove_all(work);

  const Stats w = stats(writes), c = stats(cleanups), d = stats(detections), p = stats(plain);
  std::printf("\nAgent transactions on %s (%s), %d runs\n\n", base.c_str(), fs_type(base).c_str(),
              runs);
  std::printf("| %-44s | %8s | %8s | %-10s |\n", "operation", "median", "p95", "target");
  std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(10, '-').c_str(),
              std::string(10, '-').c_str(), std::string(12, '-').c_str());
  row("write of all three agents, every flush (ms)", w, "<= 50 ms");
  row("clean-up of Codex (ms)", c, "");
  row("detection (ms)", d, "<= 10 ms");
  row("same five files by plain atomic_replace (ms)", p, "");
  std::printf("\nwrite / plain atomic_replace: %.1fx (median)\n", w.median / p.median);
  return 0;
}
