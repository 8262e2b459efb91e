#pragma once
// The user's own values that a write takes over: where an owned path lies in an agent's file,
// the scalar found there, and its return into a clean-up's output. The values may be keys of the
// user's own, so they travel in wiped buffers and no error quotes them.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/json_secret.h"
#include "common/secret.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/recovery.h"
#include "manager/agent/render.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/taken.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Where an owned path of `agent` lies in its file with `role`: the member names from the root
// ("env.X" of Claude Code is env → X, "auth.X" of Codex is X of auth.json, a root key of Codex's
// config.toml is itself, opencode's "model" is itself). Nothing for a path of the agent's other
// file and for the provider entries, which are whole tables of this system's own.
std::optional<std::vector<std::string>> owned_member(Agent agent, std::string_view role,
                                                     std::string_view owned_path);

// The owned path that lies at `member` of the agent's file with `role`, the way back of
// `owned_member`; nothing where no owned path does.
std::optional<std::string> owned_path_at(Agent agent, std::string_view role,
                                         std::span<const std::string> member);

// The RFC 8785 texts a router address found at a member (`value_jcs`) is checked under: as found,
// then, where it is an address spelled otherwise ("HTTP://127.0.0.1:19099/"), in the spelling
// this system writes (`address_form`). A check made over the text a write left tells the address
// by either.
std::vector<secret::SecretString> address_texts(std::string_view value_jcs);

// Whether `value_jcs` is one of the router addresses whose checks (`router_mac`) `routers` keeps,
// however it is spelled (`address_texts`).
bool listed_address(const modelconfig::TokenSigner& signer, Agent agent,
                    std::span<const std::string> routers, std::string_view value_jcs);

// An agent's JSON, JSONC (comments stripped first) or TOML file as an object (TOML as
// `toml_value_to_json` gives it), in a tree wiped when released; nothing when it is not one.
std::optional<secret::WipedJson> json_document(std::string_view content, Format format);

// The value at `member` (names from the root, through objects) of `root`; null where there is
// none.
const json::Value* member_of(const json::Value& root, std::span<const std::string> member);

// Where `member` (names from the root) of the file at `path` is: "<file>#<its JSON Pointer>".
std::string member_at(const std::string& path, std::span<const std::string> member);

// The owned path where a write leaves the API key for `agent`: Claude Code's
// "env.ANTHROPIC_AUTH_TOKEN", Codex's "auth.OPENAI_API_KEY"; nothing for opencode, whose key is
// inside its provider entry.
std::optional<std::string_view> key_owned_path(Agent agent);

// What `member` of a file's content (json, jsonc or toml; names from the root, through objects or
// tables) holds: whether there is a value (JSON null counts as none), and the value when it is a
// string, number or boolean, as its RFC 8785 text (TOML floats and date-times are not taken).
// Nothing when the content does not parse.
struct MemberValue {
  bool present = false;
  std::optional<secret::SecretString> scalar;
  // The value whatever it is, JSON null, arrays and objects included, as its own text (`TakenText`):
  // what a write that takes the member over keeps to give back. Nothing where there is no member.
  std::optional<secret::SecretString> whole = {};
};

MemberValue value_at(std::string_view content, Format format, std::span<const std::string> member);

// What `replaced_value_mac` binds for what a member holds: the scalar's text, `kNoValue` when it
// holds nothing; nothing when it holds an object or an array.
std::optional<secret::SecretString> held_text(MemberValue held);

// Whether a value (RFC 8785 text) at an owned path selects this system's provider: Codex's
// "model_provider" "quorlane", opencode's "model" "quorlane/<id>". Such a value is never the
// user's to keep: the clean-up removes the provider it names.
bool selects_our_provider(Agent agent, std::string_view owned_path, std::string_view value_jcs);

// The format the agent's file of `role` at `path` is read in.
Format recorded_format(Agent agent, std::string_view role, std::string_view path);

// Whether the recorded write's file still holds at `owned_path` exactly what that write left
// there (`found` is what it holds now; checked by the record's MAC, made with the path the record
// names). Nothing when the record holds no MAC for the member: the write did not own it, or the
// state was written by an earlier build that kept what its write put only where it took a value.
Answer holds_what_was_left(const modelconfig::TokenSigner& signer, const LastAppliedAgent& entry,
                           const LastAppliedFile& recorded, std::string_view owned_path,
                           const MemberValue& found);

// Whose the values are that a merge of one agent finds in its files at the members it owns after
// the write: this system's own, or the user's, which the write takes over.
// - At a member the plan's previous entry owned in the same file: while the member holds what
//   that write left there (by the record's MAC; nothing, where it left the member empty), the
//   value that write took over, if any; so too where it holds a key or router address of this
//   system's, which is never the user's; anything else is the user's newer value, also one an
//   earlier write chose (that write overwrote it, so the user put it back) and another model of
//   this system's provider (the user picked it). A record of an
//   earlier build, which kept what its write put only where it took a value, says nothing of the
//   other members: they are taken as that write's.
// - At any other member of a file the state holds a record of (`PlannedFile::record`), the value
//   is the user's, whatever it equals: that write did not set it.
// - In a file no record covers (the state was lost or set aside, or the agent is new), a value is
//   this system's only when this system writes such a value: the router's address (however
//   spelled, `same_address`; an earlier write's too, by the record's checks), a value that
//   selects this system's provider, in a file that points at the router a value equal to the one
//   this write sets there, and any value of an earlier release's Codex layout.
// - Everywhere, a value equal to the write's API key is this system's (the preview, which has no
//   key, names it as taken over, which it is), and so is a key an earlier write left for the
//   agent (the record's checks of keys).
// Anything else is the user's.
class TakenValues {
 public:
  // `api_key` is the key the write sets, empty for a preview.
  TakenValues(const modelconfig::TokenSigner& signer, const WritePlan& plan, Agent agent,
              std::string_view api_key = {});

  struct Taken {
    bool users_now = false;  // the member holds the user's value now: the preview names it
    // The user's value the clean-up gives back (its own text): the one found now, or the one an
    // earlier write recorded while the member still holds what that write left there. Also where
    // this write leaves the member empty.
    std::optional<secret::SecretString> value;
  };
  // At `owned_path` of `file`, one of the plan's files of the agent; nothing for a path of
  // another file or a file that does not exist yet. A rebuild, which cannot read the member,
  // carries the value the previous write took there.
  Taken at(const PlannedFile& file, std::string_view owned_path) const;

  // What a merge of `file` does at `owned_path`, which the previous entry owned and this write no
  // longer sets. Where the member still holds what that write left there, the user's value it had
  // taken comes back (`value`), or, when it took none, the member goes (`remove`). Anything else
  // there, a value of the user's set since or in a file that write did not write, stays.
  struct Released {
    bool remove = false;
    std::optional<secret::SecretString> value;
  };
  Released released(const PlannedFile& file, std::string_view owned_path) const;

  // The members of `file` the previous write took a value of the user's at that a rebuild of the
  // file no longer owns (`owned_now`, ascending): a rebuild writes only this system's own, so the
  // value stays recorded there (`at` carries it) for the clean-up to give back.
  std::vector<std::string> kept_through_rebuild(const PlannedFile& file,
                                                std::span<const std::string> owned_now) const;

  // Whether the user changed `owned_path` of `file` since the previous write: the member no
  // longer holds what that write left there (emptied, or another value that is not this
  // system's), or, at a member no write of this system owned in the file, it holds a value. Also
  // where the record cannot tell (a state of an earlier build that kept no MAC of what its write
  // left), and for a rebuild, which cannot read the member.
  bool changed(const PlannedFile& file, std::string_view owned_path) const;

  // What this write leaves at `member` of `file`, rendered without the key (so that the preview
  // and the write decide alike); nothing present where the render fails.
  MemberValue written_at(const PlannedFile& file, std::span<const std::string> member) const;

 private:
  // What the previous write left at a member it owned in the same file: whether the member still
  // holds it (`still`; a record of an earlier build, which kept what its write put only where it
  // took a value, says so of every other member), and the value of the user's that write took
  // there, if any. Nothing when the previous entry did not own the member in this file.
  struct Earlier {
    bool still = false;
    const ReplacedValue* kept = nullptr;
  };
  std::optional<Earlier> earlier_write(const PlannedFile& file, std::string_view owned_path,
                                  const MemberValue& found) const;
  // The value the previous write took, unless it is this system's own.
  std::optional<secret::SecretString> users(const PlannedFile& file,
                                            std::span<const std::string> member,
                                            std::string_view owned_path,
                                            const ReplacedValue* kept) const;
  // Whether `value` at `member` is this system's; `recorded`: the state holds a record of the
  // file, so only the keys and router addresses this system puts anywhere are its own, and a
  // value selecting its provider other than the one the last write left there is the user's
  // choice.
  bool ours(const PlannedFile& file, std::span<const std::string> member,
            std::string_view owned_path, std::string_view value, bool recorded) const;
  // Whether `value` (RFC 8785 text) is this system's router address: the one this write sets, or
  // one an earlier write left for the agent (the record's checks), however spelled.
  bool router(std::string_view value) const;
  const LastAppliedFile* recorded(const PlannedFile& file) const;

  const modelconfig::TokenSigner& signer_;
  const WritePlan& plan_;
  Agent agent_;
  const LastAppliedAgent* previous_ = nullptr;
  bool routed_ = false;      // the agent's files point at this system's router
  bool historical_ = false;  // Codex files exactly in an earlier release's layout
  std::optional<secret::SecretString> api_key_;  // the write's key, RFC 8785 text
  // Each file's bytes as this write renders them without the key, once asked for.
  mutable std::map<const PlannedFile*, secret::Bytes> written_;
};

struct ValueRestore {
  std::vector<std::string> member;
  std::string owned_path;
  secret::SecretString value;  // its own text (`taken_format`)
};

// Puts each value back at its member of a clean-up's output (the empty document when the
// transform would delete the file), which is then rewritten rather than deleted; the owned paths
// join `removed`. The output is compact JSON, or TOML for `Format::toml`, each value written with
// its own text.
std::expected<void, OperationError> restore_values(CleanupTransform& cleaned, Format format,
                                                   std::span<const ValueRestore> restores);

}  // namespace quorlane::agent
