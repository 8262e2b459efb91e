#pragma once
// A fixture home for agent transactions, shared by the crash harness and the benchmark: the
// three agents' files holding the user's own keys, a state directory with its signing key, and a
// write of all three agents followed by a clean-up of Codex, each as one plan.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"

namespace quorlane::agent {

inline constexpr std::string_view kApiKey = "sk-crash-0f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct FileState {
  std::string content;
  mode_t mode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
using Snapshot = std::map<std::string, FileState>;  // path relative to the root -> state

// The agents' files and the last-applied state under `root`, as they are now.
Snapshot snapshot(const std::filesystem::path& root);
std::string read_text(const std::filesystem::path& path);

// root/home with the agents' files, root/state (0700) with a new signing key.
void make_fixture(const std::filesystem::path& root);
modelconfig::TokenSigner load_signer(const std::filesystem::path& state);

WritePlan write_plan(const modelconfig::TokenSigner& signer, const std::filesystem::path& root);
WritePlan cleanup_plan(const modelconfig::TokenSigner& signer, const std::filesystem::path& root);

}  // namespace quorlane::agent
