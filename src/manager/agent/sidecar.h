#pragma once
// The last-applied model state: "last-applied-model-config.json" in the agent transaction
// directory, the system's own record of what it last applied to each managed agent (the model
// section, a keyed MAC of every file it wrote, the members it owns in them). Stored in RFC 8785
// form and only ever replaced by a journalled transaction; this module reads and writes the form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/secret.h"
#include "manager/agent/revision.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

namespace modelconfig {
class TokenSigner;
}

inline constexpr std::string_view kSidecarFileName = "last-applied-model-config.json";
inline constexpr std::size_t kMaxSidecarBytes = 2 * 1024 * 1024;

struct LastAppliedFile {
  std::string role;          // "config" or "auth"
  std::string path;          // absolute target path as planned
  std::string revision_mac;  // token_value of the keyed "agent-file" revision as written
  friend bool operator==(const LastAppliedFile&, const LastAppliedFile&) = default;
};

struct LastAppliedAgent {
  JsonValue model_config;                // the agent's section as last applied; never null
  std::vector<LastAppliedFile> files;    // in the write plan's order
  std::vector<std::string> owned_paths;  // strictly ascending by bytes
  friend bool operator==(const LastAppliedAgent&, const LastAppliedAgent&) = default;
};

struct LastAppliedState {
  std::int64_t version = 1;
  std::string key_generation;  // the key every MAC in the file was made with
  std::map<Agent, LastAppliedAgent> agents;
  friend bool operator==(const LastAppliedState&, const LastAppliedState&) = default;
};

// The file as read: its state, its keyed revision ("manager-state-sidecar"), its bytes and its
// permission bits (0600 when it does not exist).
struct SidecarSnapshot {
  LastAppliedState state;
  FileRevision revision;
  secret::Bytes content;
  std::uint32_t mode = kDefaultWriteMode;
};

// Reads the state of `state_dir`. A missing file is the empty state under `key_generation`.
// Errors, all MODEL_STATE_INVALID: "Agent model state cannot be read" (the revision read
// failed), "Agent model state is invalid" (mode, size, JSON, shape, values, another key
// generation), "Agent model state is not canonical".
std::expected<SidecarSnapshot, OperationError> read_sidecar(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, fs::Os& os = fs::Os::system());

// The canonical bytes of a state; "Agent model state is invalid" when they cannot be written.
std::expected<std::string, OperationError> sidecar_to_canonical(const LastAppliedState& state);

}  // namespace quorlane::agent
