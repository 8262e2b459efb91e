#pragma once
// The marks a write of this system leaves in an agent's files, one table for the three agents:
// the router's address, the API key, and (Codex, opencode) the provider entry "quorlane". Every
// router address and every key a write left for an agent stays recognised, by the record's
// checks, until the agent is cleaned up. A file carries the write when it holds one of our router
// addresses and one of our keys where a write leaves them; a file with one mark alone may be the
// user's own doing (a profile they filled by hand): it is never changed, only named.

#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/secret.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/render.h"
#include "manager/agent/replaced.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Where a write leaves one of its marks: the file's role, the member (names from the root), and
// the owned path that member is (empty where it lies inside an entry owned whole).
struct MarkPlace {
  std::string_view role;
  std::vector<std::string> member;
  std::string_view owned;
};

struct AgentMarks {
  MarkPlace router;
  MarkPlace key;
  // The provider entry (role "config"), and the members whose value selects it (Codex's
  // "model_provider", opencode's model selectors); empty for Claude Code, which has none.
  std::vector<std::string> provider = {};
  std::span<const Selector> selects = {};
};
const AgentMarks& marks_of(Agent agent);

// The marks a write leaves in the agent's file of `role`, in the order router, key, provider.
std::vector<Mark> marks_left_in(Agent agent, std::string_view role);

// The agent's files, by role, as it reads them now; a role whose file cannot be followed is left
// out.
using CurrentFiles = std::map<std::string, std::string, std::less<>>;

// Where a recorded file is looked for: where it was written (`written_at`), when a folder link
// on the recorded path leads elsewhere now, else the recorded path.
std::string recorded_place(const LastAppliedFile& recorded, fs::Os& os);

// Whether `content`, read wherever the recorded file stands now, is what the last write left
// there: its MAC, made with the path the write wrote, is the record's.
bool as_written(const modelconfig::TokenSigner& signer, const LastAppliedFile& recorded,
                std::string_view content);

// Reads the marks of the last write of an agent (`entry`) in the agent's files: each file read
// once, on demand.
class MarkReader {
 public:
  MarkReader(const modelconfig::TokenSigner& signer, Agent agent, const LastAppliedAgent& entry,
             fs::Os& os);

  // The record of the last write whose marks it reads.
  const LastAppliedAgent& entry() const { return entry_; }
  // The key its checks are made with.
  const modelconfig::TokenSigner& signer() const { return signer_; }

  // The content of the file at `path`; nothing when it is not there or unreadable.
  const secret::Bytes* content(const std::string& path);
  MemberValue at(const std::string& path, std::string_view role,
                 std::span<const std::string> member);

  // Whether the file of `role` at `path` holds a key this system wrote for the agent where a
  // write leaves it: one the record keeps a check of, the one the last write left there (by its
  // MAC), or the one a file a write left unedited holds. Nothing when the record cannot tell (a
  // state written before every key was checked).
  Answer key(const std::string& path, std::string_view role);
  // Whether it holds a router address this system wrote for the agent where a write leaves it,
  // however it is spelled there (`address_texts`: "HTTP://127.0.0.1:19099/" is the address
  // written as "http://127.0.0.1:19099"). For a state written before every address was checked:
  // the last write's (by its MAC), or, in a provider entry, one in the form this system writes.
  bool router(const std::string& path, std::string_view role);
  // The same of `content`, the file's content as read elsewhere (a plan's).
  Answer key_in(const std::string& path, std::string_view role,
                             std::string_view content);
  bool router_in(const std::string& path, std::string_view role, std::string_view content);
  // Whether `content` holds either, by the record's checks: a key (not one it cannot tell) or a
  // router address this system wrote for the agent.
  bool marked_in(const std::string& path, std::string_view role, std::string_view content);
  // Whether it holds this system's provider entry, or a value selecting it at any member that
  // selects one (`AgentMarks::selects`).
  bool provider(const std::string& path, std::string_view role);
  // Every mark the file holds.
  std::vector<Mark> held(const std::string& path, std::string_view role);

  // Whether the content the file now holds is one a write of this system left there, unedited
  // since: the recorded file's MAC, or the record's checks of contents.
  bool unedited(const LastAppliedFile& recorded, std::string_view content) const;

  // Whether the agent's files `files` (by role) carry the write as a copy of the written files
  // would: the router's address and a key, both ours (Codex: the configuration's provider entry
  // and the auth.json beside it, judged as one home). Untold where the address is ours and the
  // key one the record cannot tell.
  Answer copy_of_write(const CurrentFiles& files);

  // Whether the file at `path`, of `recorded`'s role, holds anything the write left that no file
  // of the user's holds: this system's router address or a key it wrote where a write left
  // them, its provider entry, or a value selecting it.
  bool carries_any(const LastAppliedFile& recorded, const std::string& path);

 private:
  // Whether `found`, a string at `place` of a file of `role`, is the value the last write left
  // there: by the record's check of that member, or as a file a write left unedited holds it.
  bool written_by_last(const MarkPlace& place, std::string_view role, const MemberValue& found);
  // The value a file of `role` that a write left unedited holds at `member`: the last write's
  // own, wherever the recorded file stands now. Nothing when there is none to compare with.
  std::optional<secret::SecretString> unedited_value(std::string_view role,
                                                    std::span<const std::string> member);

  const modelconfig::TokenSigner& signer_;
  Agent agent_;
  const LastAppliedAgent& entry_;
  fs::Os& os_;
  std::map<std::string, std::optional<secret::Bytes>, std::less<>> read_;
};

// The record of the agent's file of `role`, if the entry has one.
const LastAppliedFile* record_of(const LastAppliedAgent& entry, std::string_view role);

}  // namespace quorlane::agent
