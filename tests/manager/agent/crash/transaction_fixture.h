#pragma once
// A fixture home for agent transactions, shared by the crash harness, the flush-order test and the
// benchmark: the three agents' files holding the user's own keys, a state directory with its
// signing key, and the service's own road through writes of all three agents (models, preview,
// the manager's write chain) and the clean-up of each (clean-up preview, clean-up write).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "manager/agent/service.h"

namespace quorlane::agent {

inline constexpr std::string_view kApiKey = "sk-crash-0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Codex's auth.json as its ChatGPT sign-in leaves it.
inline constexpr std::string_view kCodexSignIn =
    "{\n  \"OPENAI_API_KEY\": null,\n  \"auth_mode\": \"chatgpt\",\n  \"tokens\": {\n"
    "    \"id_token\": \"users-own-id-token\",\n    \"access_token\": \"users-own-access-token\",\n"
    "    \"refresh_token\": \"users-own-refresh-token\",\n    \"account_id\": \"acct-1\"\n  },\n"
    "  \"last_refresh\": \"2026-12-01T08:00:00.000000Z\"\n}";

struct FileState {
  std::string content;
  mode_t mode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
using Snapshot = std::map<std::string, FileState>;  // path relative to the root -> state

// The agents' files and the last-applied state under `root`, as they are now; what each run makes
// afresh left out of the state (`without_local_names`): the name of the backup holding Codex's
// sign-in, and the identity of each folder written, a copy of the fixture's own.
Snapshot snapshot(const std::filesystem::path& root);
std::string without_local_names(const std::string& text);
std::string read_text(const std::filesystem::path& path);

// root/home with the agents' files, root/state (0700) with a new signing key.
void make_fixture(const std::filesystem::path& root);
// Copies a fixture made by `make_fixture` to `to` (which must not exist), modes included.
void copy_fixture(const std::filesystem::path& from, const std::filesystem::path& to);

// The service over the fixture; the transactions' file calls go through `os`.
std::expected<AgentService, OperationError> open_service(const std::filesystem::path& root,
                                                         fs::Os& os = fs::Os::system());

// A model configuration that also sets Claude Code's context window and Codex's verbosity, where
// the fixture's files hold values of the user's; the default one sets neither, so a write with it
// after one with this gives the user's values back.
extern const std::string_view kConfigWithLimits;

// The write request the user confirms after discovering models and previewing all three agents
// with `model_config` (empty: the default configuration).
std::expected<WriteRequest, OperationError> preview_all(AgentService& service,
                                                        std::string_view model_config = {});
// The manager's "agent.write" chain: validate_preview, catalog_binding, the router's list (the
// bound models), validate_refreshed_models, write.
std::expected<WriteResult, OperationError> write_chain(AgentService& service,
                                                       const WriteRequest& request);
// preview_all, then write_chain.
std::expected<WriteResult, OperationError> write_all(AgentService& service,
                                                     std::string_view model_config = {});
// cleanup_preview, then cleanup_write of `agent`.
std::expected<WriteResult, OperationError> clean_up(AgentService& service, Agent agent);

}  // namespace quorlane::agent
