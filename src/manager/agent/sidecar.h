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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/secret.h"
#include "manager/agent/modelconfig/types.h"
#include "manager/agent/revision.h"
#include "manager/agent/types.h"
#include "manager/agent/volume.h"

namespace quorlane::agent {

namespace modelconfig {
class TokenSigner;
}

inline constexpr std::string_view kSidecarFileName = "last-applied-model-config.json";
inline constexpr std::size_t kMaxSidecarBytes = 2 * 1024 * 1024;

// The rule a last-applied state file that cannot be used breaks, in the error's details with the
// file's path.
inline constexpr std::string_view kValidStateRule = "valid_model_state";

// `error` naming the last-applied state file of `state_dir` and `kValidStateRule`.
OperationError naming_state_file(OperationError error, const std::filesystem::path& state_dir);

// A folder as the system knows it whatever its path: the device it is on and its inode there.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The folder `path` names, its links followed; nothing where there is none.
std::optional<FolderIdentity> folder_identity(const std::string& path, fs::Os& os);

struct LastAppliedFile {
  std::string role;          // "config" or "auth"
  std::string path;          // absolute target path as planned
  std::string revision_mac;  // token_value of the keyed "agent-file" revision as written
  // The permission bits the file had before this system first wrote it ("prior_mode"). Absent
  // when this system created the file, and in states written before it was recorded: the
  // clean-up then deletes a file it leaves empty, as it always did.
  std::optional<std::uint32_t> prior_mode = std::nullopt;
  // Where `path` led when the write wrote the file, its folders' links resolved then
  // ("written_at"), when that differs from `path`: a folder link re-pointed since leads `path` to
  // another file, while the file the write wrote stays here. Absent in states written before it
  // was recorded, whose files are where `path` leads now.
  std::optional<std::string> written_at = std::nullopt;
  // Where the write wrote it ("device", "device_root" and "volume", the last an empty object
  // where the system reported nothing of the volume); absent in states written before it was
  // recorded, and when the way to the file could not be followed.
  std::optional<Storage> storage = std::nullopt;
  // The folder the write wrote the file in ("folder"): the very folder, whatever path leads to it
  // now (a folder of the same name made since is another); one the write made is identified once
  // the file is written in it. Absent in states written before it was recorded, and where the
  // folder could not be told as the one written.
  std::optional<FolderIdentity> folder = std::nullopt;
  friend bool operator==(const LastAppliedFile&, const LastAppliedFile&) = default;
};

// A value of the user's that a write replaced at a member it then owned ("replaced", by owned
// path). The clean-up gives it back unless the member no longer holds what the write put there.
struct ReplacedValue {
  // The user's value, whatever it is (null, an array, an object too), as its own text in the
  // syntax of its file (`taken_format`); it may be a key of the user's own.
  secret::SecretString value;
  // The keyed MAC of the value the write put in its place (`replaced_value_mac`), or of
  // `kNoValue` where the write left the member without one.
  std::string written;
  friend bool operator==(const ReplacedValue&, const ReplacedValue&) = default;
};

struct LastAppliedAgent {
  JsonValue model_config;                // the agent's section as last applied; never null
  std::vector<LastAppliedFile> files;    // in the write plan's order
  std::vector<std::string> owned_paths;  // strictly ascending by bytes
  // Keys are owned paths; empty in states written before it was recorded.
  std::map<std::string, ReplacedValue> replaced = {};
  // What the write left at each owned member holding a string, number or boolean or nothing at
  // all: by owned path, the keyed MAC of that value or of `kNoValue` (`replaced_value_mac`), so
  // that a member found holding anything else holds the user's newer value. Empty in states
  // written before it was recorded; states written before members left empty were recorded
  // lack those members.
  std::map<std::string, std::string> written = {};
  // A check of every API key a write of this system left for the agent since it was last cleaned
  // up (`key_mac`), in the order written, each once, the last `kMaxMarkChecks` ("keys"): a copy of
  // a file written with an earlier key is still told as this system's. Empty in states written
  // before it was recorded; ascending in states written before the order was kept.
  std::vector<std::string> keys = {};
  // A check of every router address a write of this system left for the agent since it was last
  // cleaned up (`router_mac`), kept as "keys" is ("routers"): a copy written before the router
  // moved to another port is still told as this system's. Empty in states written before it was
  // recorded.
  std::vector<std::string> routers = {};
  // A check of every file's content a write of this system left for the agent since it was last
  // cleaned up (`content_mac`), in the order written, each once, the last `kMaxContents`
  // ("contents"): a copy of a file an earlier write left, never edited since, is not taken for a
  // file the user changed. Empty in states written before it was recorded.
  std::vector<std::string> contents = {};
  // A check (`value_mac`) of every other value a write of this system left at a member it owned
  // since the agent was last cleaned up (a model it chose, a flag it set; never the key, which
  // "keys" checks), in the order written, each once, the last `kMaxValues` ("values"): a member
  // found holding one of them holds this system's value, anything else is the user's, set since.
  // Empty in states written before it was recorded.
  std::vector<std::string> values = {};
  // Codex: a check (`sign_in_mac`) of auth.json as it was before the write that removed the
  // user's sign-in from it ("sign_in"), kept by later writes while auth.json holds what the last
  // one left; the clean-up finds the private backup holding those bytes by it. Never the sign-in
  // itself. Empty when no write removed one, and in states written before it was recorded.
  std::string sign_in = {};
  // Codex: the file name of that private backup beside auth.json ("sign_in_backup"), carried with
  // `sign_in`: the clean-up reads it first, however many backups later writes took. Empty in
  // states written before it was recorded, where the clean-up looks among the newest backups.
  std::string sign_in_backup = {};
  // Claude Code: a check (`value_mac` at "env.<name>") of each text that the table Codex's
  // `/import` fills with Claude Code's "env" (`[shell_environment_policy.set]` of its
  // config.toml) held before the write, at most `kMaxValues`, the first by name
  // ("import_before"); kept by later writes while that table carries this system's key or router
  // address (a copy `/import` made since). A member of the table holding one of them holds what the
  // user had there: a clean-up of such a copy leaves it. Absent in states written before it was
  // recorded, and where Codex's file could not be read; present and empty where the table held
  // nothing.
  std::optional<std::vector<std::string>> import_before = std::nullopt;
  // The moment the agent was first written since it was last cleaned up ("since"), taken before
  // that write changed anything and carried by every later write: a process of the agent's that
  // started at it or later read what a write left. Absent in states written before it was
  // recorded (and carried so: the first write is not known).
  std::optional<Moment> since = std::nullopt;
  // The records of earlier writes whose written folder was no longer where it was written when a
  // later write wrote the agent anew ("earlier"): each that write's entry, holding no "earlier"
  // of its own. A clean-up looks for each such folder as for the last write's
  // (`LastAppliedFile::folder`), cleans it where found, and keeps its record while it is not.
  // Empty in states written before it was recorded.
  std::vector<LastAppliedAgent> earlier = {};
  friend bool operator==(const LastAppliedAgent&, const LastAppliedAgent&) = default;
};

// The keys of the user's own that an agent's writes took out of its files, never forwarded by the
// router: their digests (`withheld_digest`), in the order taken, each once, the last
// `kMaxMarkChecks` ("keys"), and the moment of the last write that took one ("before"): only a
// process of the agent that started before it can hold one. Absent where the system could not tell
// the moment: then any process of the agent may.
struct WithheldKeys {
  std::vector<std::string> keys;
  std::optional<Moment> before = std::nullopt;
  friend bool operator==(const WithheldKeys&, const WithheldKeys&) = default;
};

// What a clean-up keeps of an agent's record where it leaves files the agent reads holding marks
// of this system's: the checks of the keys and router addresses its writes left (never a value),
// so that detection tells those marks as the clean-up told them. The agent's next write takes
// them over.
struct LeftChecks {
  std::vector<std::string> keys;
  std::vector<std::string> routers;
  friend bool operator==(const LeftChecks&, const LeftChecks&) = default;
};

struct LastAppliedState {
  std::int64_t version = 1;
  std::string key_generation;  // the key every MAC in the file was made with
  std::map<Agent, LastAppliedAgent> agents;
  // By agent cleaned up, where the clean-up left such files ("left"); an agent has a record here
  // or in `agents`, never both.
  std::map<Agent, LeftChecks> left = {};
  // By agent, the running processes its last write or clean-up found ("running"), whatever became
  // of each: detection names those that still run. The agent's next write or clean-up replaces
  // them; the state file stays for them as it does for `left`.
  std::map<Agent, std::vector<AgentProcess>> running = {};
  // By agent, the keys of the user's own that its writes took out of its files ("withheld"): a
  // program that read one before a write, and the router's address since, sends it to the router,
  // which never passes it on. Kept past the clean-up that gives the keys back while a process that
  // may hold one runs; every write and clean-up lets go of those no running process may hold.
  std::map<Agent, WithheldKeys> withheld = {};
  friend bool operator==(const LastAppliedState&, const LastAppliedState&) = default;
};

// An agent's section as last applied (`LastAppliedAgent::model_config`) as a model
// configuration of its own, {"version": 1, <agent>: section}, through the structural decoder;
// nothing when it is not one.
std::optional<modelconfig::Config> last_applied_config(Agent agent, const JsonValue& section);

// The file as read: its state, its keyed revision ("manager-state-sidecar"), its bytes and its
// permission bits (0600 when it does not exist).
struct SidecarSnapshot {
  LastAppliedState state;
  FileRevision revision;
  secret::Bytes content;
  std::uint32_t mode = kDefaultWriteMode;
};

// Reads the state of `state_dir`. A missing file is the empty state under `key_generation`.
// Errors, all MODEL_STATE_INVALID and naming the file (`naming_state_file`), never what it holds:
// "Agent model state cannot be read" (the revision read failed), "Agent model state is invalid"
// (mode, size, JSON, shape, values, another key generation), "Agent model state is not
// canonical".
std::expected<SidecarSnapshot, OperationError> read_sidecar(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, fs::Os& os);

// The canonical bytes of a state; "Agent model state is invalid" when they cannot be written.
// They may hold a replaced value of the user's: the caller keeps them in a wiped buffer.
std::expected<std::string, OperationError> sidecar_to_canonical(const LastAppliedState& state);

// Whether the state can keep a replaced value taken at `owned_path` of `agent` (its own text) in
// the form it keeps it (`kept_form`): the reader takes no string over 16 KiB, no array of more
// than 1024 elements, and nothing nested deeper than 64 levels from the state's root; nothing
// that is no value of its file's syntax.
bool keepable_value(Agent agent, std::string_view owned_path, std::string_view value);

// What `replaced_value_mac` binds for a member a write left without a value (no value's RFC 8785
// text is empty).
inline constexpr std::string_view kNoValue = {};

// The MAC that stands for a value a write put at `owned_path` of the file at `path`: the value's
// RFC 8785 text (or `kNoValue`) bound to the path and the member. Nothing when the key cannot
// make one.
std::optional<std::string> replaced_value_mac(const modelconfig::TokenSigner& signer,
                                              std::string_view path, std::string_view owned_path,
                                              std::string_view value_jcs);

// The check of an API key (RFC 8785 text of the string) this system wrote for `agent`, wherever
// it stands. Nothing when the key cannot make one.
std::optional<std::string> key_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                   std::string_view key_jcs);

// The check of a router address (RFC 8785 text of the string) this system wrote for `agent`,
// wherever it stands. Nothing when the key cannot make one.
std::optional<std::string> router_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                      std::string_view address_jcs);

// The check of the bytes of an agent's file of `role` from which a write removed the user's
// sign-in (`LastAppliedAgent::sign_in`), wherever they stand. Nothing when the key cannot make
// one.
std::optional<std::string> sign_in_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                       std::string_view role, std::string_view content);

// The digest of a key of the user's own that a write took out of an agent's file (the key's own
// text, not its RFC 8785 form), as the router looks up a request's credential in
// `contract::withheld`; made with `withheld_digest_key`.
std::string withheld_digest(const modelconfig::TokenSigner& signer, std::string_view key);

// The key every withheld digest is made with, derived from the installation key.
secret::Bytes withheld_digest_key(const modelconfig::TokenSigner& signer);

// How many checks of contents an agent's record keeps: a copy of a file older than that many
// writes is taken for one the user changed (the clean-up asks before it cleans it).
inline constexpr std::size_t kMaxContents = 64;

// How many checks of values an agent's record keeps: a value older than that many is taken for
// one the user set.
inline constexpr std::size_t kMaxValues = 512;

// How many checks of keys, and of router addresses, an agent's record keeps: a copy of a file
// written with a key older than that many keys is no longer told as this system's. A state
// written before the bound may hold more, until the agent's next write.
inline constexpr std::size_t kMaxMarkChecks = 64;

// The check of a value (RFC 8785 text) a write left at `owned_path` of an agent's file, wherever
// the file stands. Nothing when the key cannot make one.
std::optional<std::string> value_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                     std::string_view owned_path, std::string_view value_jcs);

// The check of the whole content a write left in the agent's file of `role`, wherever it stands.
// Nothing when the key cannot make one.
std::optional<std::string> content_mac(const modelconfig::TokenSigner& signer, Agent agent,
                                       std::string_view role, std::string_view content);

}  // namespace quorlane::agent
