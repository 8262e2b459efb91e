// A thread still at work while the process exits, as a session of the in-process manager is when
// the application quits: a detached thread reads the agent engine's tables in a loop (the marks a
// write leaves, the switch tables, the members a write takes over, the layers above the user's,
// the process environment) while main returns. The static destructors then run while it reads;
// were any of those tables among them, AddressSanitizer would report the thread's next read of
// the freed memory and end the process with status 1. An exit handler registered before any
// static is made runs after every static destructor: it lets the thread go round twice more,
// then the process ends with status 0.
//
// Run by CTest (agent_late_reader): a pass is status 0 and nothing from the sanitizers.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manager/agent/marks.h"
#include "manager/agent/paths.h"
#include "manager/agent/plan.h"
#include "manager/agent/reads.h"
#include "manager/agent/replaced.h"
#include "signer.h"
#include "support/late_thread.h"

namespace quorlane::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRouter = "http://127.0.0.1:19099";

std::atomic<std::uint64_t> refused{0};
std::atomic<std::size_t> sink{0};

// The files a write of Claude Code's and of Codex's configuration found, as the members a write
// takes over are read from them.
WritePlan* planned() {
  auto* plan = new WritePlan;
  plan->input.router_base_url = std::string(kRouter);
  for (auto [agent, content] :
       {std::pair{Agent::claude, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:19099"}})"},
        std::pair{Agent::codex, "model_provider = \"quorlane\"\n"}}) {
    PlannedFile file;
    file.agent = agent;
    file.role = "config";
    file.source_revision.exists = true;
    file.backup_content = secret::Bytes(content);
    plan->files.push_back(std::move(file));
  }
  return plan;
}

// One round over the tables, reading every text they hold.
std::size_t read_tables(const modelconfig::TokenSigner& signer, const WritePlan& plan,
                        const Layer& layer) {
  std::size_t n = 0;
  const auto add = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      n += name.size() + static_cast<unsigned char>(name.front());
    }
  };
  for (Agent agent : {Agent::claude, Agent::codex, Agent::opencode}) {
    const AgentMarks& marks = marks_of(agent);
    add(marks.router.member);
    add(marks.key.member);
    if (!marks.provider.empty()) add(marks.provider);
    n += marks_left_in(agent, "config").size();
    for (const ProviderSwitch& setting : switches_of(agent)) add(setting.member);
    // What a write takes over is judged by the file's router member, read as it is made.
    const TakenValues taken(signer, plan, agent);
  }
  if (layer_refusal(Agent::claude, {layer}, kRouter, quorlane::fs::Os::system())) ++refused;
  n += process_environment()->system_root().size();
  return n;
}

// Runs after every static destructor of the program, having been registered before any of them.
void after_destructors() { quorlane::testing::await_two_more_rounds("late_reader"); }

__attribute__((constructor(101))) void register_first() { std::atexit(after_destructors); }

}  // namespace
}  // namespace quorlane::agent

int main() {
  using namespace quorlane::agent;
  // An administrator's layer that allows providers without pinning the router beside them, which
  // the judgement refuses; a file of the process's own, which leaves nothing behind.
  const int layer_file = ::memfd_create("managed-settings.json", MFD_CLOEXEC);
  const std::string_view layer_text = R"({"allowedProviders":["customEndpoint"]})";
  if (layer_file < 0 || ::write(layer_file, layer_text.data(), layer_text.size()) !=
                            static_cast<ssize_t>(layer_text.size())) {
    return 3;
  }
  const auto* layer = new Layer{.path = "/proc/self/fd/" + std::to_string(layer_file)};
  const auto* signer = new modelconfig::TokenSigner(quorlane::testing::test_signer());
  const WritePlan* plan = planned();
  std::thread([signer, plan, layer] {
    for (;;) {
      sink += read_tables(*signer, *plan, *layer);
      ++quorlane::testing::late_rounds;
    }
  }).detach();
  // Every table the thread reads is made by the end of its first round.
  while (quorlane::testing::late_rounds.load() < 1) std::this_thread::sleep_for(1ms);
  if (refused.load() == 0) {
    std::fputs("late_reader: the layer above was not judged\n", stderr);
    return 4;
  }
  return 0;
}
