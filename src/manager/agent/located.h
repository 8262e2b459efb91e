#pragma once
// Where the files the last write of an agent wrote are now, on evidence: one answer for a
// recorded file (`recorded_now`), from the volume it was written on (volume.h) and the way to it
// as the system follows it (walk.h). On it rest what stands in the way of the agent
// (`standing_refusal`: the agent's own refusal, detect.h, then the records') and where each file
// the write wrote is now (`written_files_now`).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fs.h"
#include "manager/agent/marks.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// --- Where a file the last write wrote is now ----------------------------------------------------

// The rule a recorded file breaks whose storage is not mounted where the write wrote it, in the
// error's details with the recorded file as the path and where that storage was mounted as the
// other.
inline constexpr std::string_view kMountedStorageRule = "mounted_agent_storage";
inline constexpr std::string_view kStorageAway =
    "Agent configuration storage is away: the file the last write wrote is on a drive or volume "
    "that is not mounted";
inline constexpr std::string_view kStorageAwayMessage =
    "Agent configuration is on a drive or volume that is not mounted where it was (another may "
    "be mounted in its place); mount it again, or, if it is gone for good, remove the link that "
    "leads there or point the agent elsewhere, then try again: the clean-up then drops the record "
    "of the missing file once approved";

// The rule a recorded file breaks where another drive or volume is mounted on the way to it,
// within the file system the write wrote on (a vault mounted over the folder written): the file
// found there, if any, is that volume's. In the error's details with the recorded file as the
// path and where that volume is mounted as the other.
inline constexpr std::string_view kCoveredStorageRule = "covered_agent_storage";
inline constexpr std::string_view kStorageCovered =
    "Agent configuration storage is covered: another drive or volume is mounted on the way to the "
    "file the last write wrote";
inline constexpr std::string_view kStorageCoveredMessage =
    "Agent configuration was written on a drive or volume that another one is now mounted over, "
    "on the way to the file; unmount the one mounted over it, or point the agent elsewhere, then "
    "try again";

// The rule a recorded file breaks where a drive or volume is mounted where the write wrote it
// that nothing tells from the one written (no identity, no birth time, a source any such volume
// may take, another mount), or where nothing tells whether a folder on the way within the file
// system written is a mount showing something else there (a kernel that reports neither the mount
// nor the mount table): whatever the file there holds, it may be another volume's. A write is
// refused; the clean-up asks the user whether it is the volume written. In the error's details
// with the recorded file as the path and where that storage was mounted (or that folder) as the
// other.
inline constexpr std::string_view kIdentifiableStorageRule = "identifiable_agent_storage";
inline constexpr std::string_view kStorageUntold =
    "Agent configuration storage cannot be told: the drive or volume mounted where the last write "
    "wrote cannot be told from another one mounted in its place";
inline constexpr std::string_view kStorageUntoldMessage =
    "Agent configuration is on a drive or volume that cannot be told from another one mounted in "
    "its place; if it is the one the last write wrote on, clean up and approve that it is; if it "
    "is another, mount the one written there, then try again";

// The rule a recorded file breaks where a folder of the file system written is mounted on the
// way to it (bound over another folder, as ostree binds /ostree/deploy/<os>/var over /var) and
// the record, made by a build that noted no mounts (it found the file system's top where the
// device number changes, above every such bind), does not tell whether that mount was there when
// the write wrote: the file found there is the written one if it was, and another folder's if it
// was mounted since. A write is refused; the clean-up asks the user. In the error's details with
// the recorded file as the path and where that folder is mounted as the other.
inline constexpr std::string_view kIdentifiableMountRule = "identifiable_agent_mount";
inline constexpr std::string_view kMountUntold =
    "Agent configuration storage cannot be told: a folder is mounted on the way to the file the "
    "last write wrote, and the record of that write does not tell whether it was mounted there "
    "then";
inline constexpr std::string_view kMountUntoldMessage =
    "Agent configuration is beneath a folder mounted on the way to it, and the record of the last "
    "write, made by an earlier version, does not tell whether it was mounted there then; if it "
    "was, clean up and approve that it was; if it was mounted since, unmount it, then try again";

// A recorded file on a drive or volume that nothing tells from the one written, or beneath a
// mount that the record does not tell was there at the write (`shows`), as the clean-up asks the
// user about it: the recorded file, where that volume or folder is mounted, and what is there;
// with what the system reported of the mount there when asked (`mount_seen`), which the
// clean-up's token binds, so that the approval holds for that mount only.
struct UntoldFile {
  enum class Is { as_written, changed, missing };
  std::string path;
  std::string place;
  Is is = Is::missing;
  std::string seen = {};
  // Of a folder of the file system written bound at `place`: the folder it shows there, as the
  // mount table names it (`mount_shows`). Empty for a drive or volume.
  std::string shows = {};
  friend bool operator==(const UntoldFile&, const UntoldFile&) = default;
};

// What refuses a write, and a clean-up not approved, where `asked` is asked about: the rule
// `kIdentifiableStorageRule`, or `kIdentifiableMountRule` beneath a mount the record does not
// tell of, with the recorded file and the place.
OperationError untold_refusal(const UntoldFile& asked);
// "as_written", "changed", "missing".
std::string_view untold_name(UntoldFile::Is is);

// One answer for a recorded file, on evidence, for detection, the write and the clean-up alike.
struct RecordedNow {
  // At its place: `path` is where the recorded place leads, links resolved, then cleaned
  // (`located_path`).
  struct There {
    std::string path;
  };
  // On a drive or volume mounted where the write wrote that nothing tells from the one written,
  // while the user still leads there, or beneath a folder on the way that nothing tells is not
  // a mount over it, or that the record does not tell was mounted there at the write (`place`):
  // the file found at `path` (links resolved, cleaned), if any, is the written one only where the
  // user says so. A write is refused with `refusal` (`untold_refusal`); the clean-up asks.
  struct Untold {
    std::string path;
    std::string place;  // where that volume is mounted
    UntoldFile::Is is = UntoldFile::Is::missing;
    std::string seen;   // what the system reports of the mount there (`mount_seen`)
    std::string shows;  // of a folder bound there, the folder it shows (`UntoldFile::shows`)
    OperationError refusal;
  };
  // Out of reach while the user still leads there; `refusal` names what to mount again
  // (`kMountedStorageRule`), a volume there that cannot be told from the one written
  // (`kIdentifiableStorageRule`), one mounted over it on the way (`kCoveredStorageRule`), or the
  // link to remove (a link that loops, or one that leads to a
  // place that is not there).
  struct Away {
    OperationError refusal;
  };
  // Not there, on evidence (`why`): the file system the write wrote on is mounted where it was and
  // is the same file system, so the file was moved or removed on it (`removed`; for a record
  // without a file system: no link on the way to it, nor on the agent's own, leads to nothing);
  // or nothing of the user's leads to where it was any more (the link removed, the agent pointed
  // elsewhere) while that file system is away (`unreached`): the clean-up can drop its record once
  // the user approves it as absent, whatever another volume there holds, and names the file,
  // which may still hold what the write left.
  struct Gone {
    enum class Why { removed, unreached };
    Why why = Why::removed;
  };
  std::variant<There, Away, Untold, Gone> is;
};

// Where the file a write recorded is now, read in steps as the system walks a path: the way to it,
// what is mounted over that way, the volume at the place written, the file there, the links that
// lead there. A file found at its place is the written one only on the volume written
// (`same_volume`: the very mount written, or what the volume reports); where nothing tells that
// volume from another, it is `Untold`, whatever it holds (`as_written`, by the record of `last`,
// the marks of the agent's last write, says what); a record of a build that kept no identity takes
// the file found for the written one, as it did. Any other volume there, holding files or not, is
// another volume in the place of the one written. A volume mounted on the way within the file
// system written (`mount_point`: another file system, or another folder of the same one bound
// over it) covers it; a folder bound onto itself is the same place; a mount nothing tells of is
// `Untold` there, and so is a folder of the file system written bound there under a record that
// noted no mounts, in which a bind made at the write and one made since look the same. A place on
// the way that cannot be examined (a folder that may not be searched, a name too long, an I/O
// error) is no evidence that the file is gone: it is taken for the written file, which the
// clean-up then refuses naming it. `reads`: the agent's file of the same role as it names it now
// (empty when none): the user leads to the recorded place while the agent reads there
// (`reads_at`), and a record without a file system checks its way too.
RecordedNow recorded_now(const LastAppliedFile& recorded, const std::string& reads,
                         MarkReader& last, fs::Os& os);

// --- What stands in the way ----------------------------------------------------------------------

// What stands in the way of an agent, the first that holds: its own refusal (`own_refusal`: a
// variable that is no absolute path; on the way to its configuration file, then to Codex's
// auth.json, links that loop or a link that leads to nothing); then, but in a clean-up, a layer
// above the user's that takes the agent away from the router or the key a write pointing it at
// `router_base_url` gives (`layer_refusal`); then, for each file the last write wrote (`last`, its
// marks, when there was one; in its order), its refusal (`records_refusal`). `cleanup`: the
// agent's own file at a place a record names that is gone (`RecordedNow::Gone`) is no refusal:
// the clean-up drops the record.
std::optional<OperationError> standing_refusal(const State& state, MarkReader* last,
                                               bool cleanup,
                                               fs::Os& os,
                                               std::string_view router_base_url = {});

// The refusal of the first file the last write of the agent (`last`, its marks) wrote, in its
// order, that is away, or, but in a clean-up, on a volume nothing tells from the one written
// (`recorded_now`, with the agent's file of that role as `state` names it).
std::optional<OperationError> records_refusal(const State& state, MarkReader& last,
                                              fs::Os& os, bool cleanup = false);

// Whether the folder the recorded file was written in, known by its identity, is no longer at the
// recorded place (another folder there, or none); false where the record keeps no identity or
// nothing tells.
bool folder_left_its_place(const LastAppliedFile& recorded, fs::Os& os);

// Whether the agent's file at `path` (as the agent names it) is the one `recorded` names: the
// same path, or one that leads to the recorded place.
bool reads_at(const std::string& path, const LastAppliedFile& recorded,
              fs::Os& os);

// --- Where the files a write wrote are now ---------------------------------------------------------

// A file another agent copies an agent's settings into, and that agent's home.
struct ImportedCopy {
  std::string path;
  std::string home;
};

// An agent as it is now: its detection record (the paths as it names them, the variable that
// placed them), its files through their links, by role, where a write would write them, and the
// other files it merges its configuration from.
struct AgentNow {
  std::optional<State> state;
  CurrentFiles files;
  std::vector<std::string> merged;
  // The files another agent copies this agent's settings into on a command of its own (Codex's
  // config.toml, where its `/import` puts Claude Code's "env"; `copies_made_by`), each with the
  // home of the agent that reads it (Codex's, as the system follows its path).
  std::vector<ImportedCopy> imported = {};
  // The files this user's running sessions of the agent read, as each names them by its own
  // environment (a CODEX_HOME or CLAUDE_CONFIG_DIR set in a shell only): where a written folder
  // moved since is looked for.
  std::vector<std::string> sessions = {};
};

// One file that carries what the last write wrote, or the place of one that carries nothing now.
struct WrittenFile {
  enum class Is {
    recorded,  // the file the write wrote, at the recorded place
    moved,     // the file the write wrote, where the agent reads it now; nothing carrying the
               // write is at the recorded place
    copy,      // another file the agent reads now that carries the write too
    nowhere,   // gone, or a link or anything else in its place: `path` is the recorded place
  };
  std::size_t record = 0;  // the entry's file it is
  std::string path;
  Is is = Is::nowhere;
};

struct WrittenNow {
  // For each recorded file in the entry's order: the file itself (recorded, moved or nowhere),
  // then a copy of it, if there is one.
  std::vector<WrittenFile> files;
  // Every other file the agent reads now that holds a mark of this system's (its router's
  // address, a key it wrote, its provider; a key the record cannot tell, in a home that points at
  // the router): left as it is, and named with what it holds.
  std::vector<LeftFile> left;
  // The recorded files on a drive or volume nothing tells from the one written: each is taken
  // for the written one (`files`) only where the user approves the clean-up that asks.
  std::vector<UntoldFile> untold;
  // The recorded files that nothing of the user's leads to any more while their file system is
  // away: their records go, and each is named with the marks the write left in it.
  std::vector<LeftFile> unreached;
  // The recorded files whose written folder, known by its identity (`LastAppliedFile::folder`),
  // is no longer where it was written and is found nowhere the agent's files lead (moved away or
  // removed; a new folder at that place is another): their records stay, and each is named with
  // the marks the write left in it, which may remain there.
  std::vector<LeftFile> moved_away;
};

// Where the files the last write of `agent` (`entry`) wrote are now, beside the agent's files as
// it reads them now (`current`) and the other files it merges its configuration from (`merged`).
// A file other than the recorded one carries the write only as a copy of the written file would:
// one of this system's router addresses and one of its keys, where a write leaves them (Codex:
// the configuration's provider entry and, beside it, the auth.json holding such a key, the two as
// one home); such a file is cleaned too. A file with one of them alone is the user's, and named.
// At the recorded place the file is the written one unless it carries nothing of the write while
// the agent's file elsewhere does: then the user put a new file there and the written one moved.
// Where the recorded file is gone (`RecordedNow::Gone`), the agent's file elsewhere is the moved
// one when it holds this system's router address or provider as a write left them (its key may be
// the user's since), and Codex's auth.json beside such a configuration when it holds a key of
// ours, whatever the user did to the provider entry (the home judged as one). A link in the
// recorded place that leads to a file carrying the write makes that file the moved one. A folder
// the write wrote in, known by its identity, that is no longer at the recorded place is looked for
// where the agent's files lead (`current`, and `sessions`: the files its running sessions read, as
// each names them by its own environment): the file there is the written one, moved with its
// folder; found nowhere, it is named among `WrittenNow::moved_away`, and whatever is at the recorded
// place now is not taken for it. Refused with the refusal of a recorded file that is away.
std::expected<WrittenNow, OperationError> written_files_now(const modelconfig::TokenSigner& signer,
                                                            Agent agent,
                                                            const LastAppliedAgent& entry,
                                                            const CurrentFiles& current,
                                                            std::span<const std::string> merged,
                                                            fs::Os& os,
                                                            std::span<const std::string> sessions = {});

// The files of a record kept of an earlier write whose folder had moved away before a later write
// (`LastAppliedAgent::earlier`), judged by the written folder's identity alone, since the files
// where the agent reads now are the later write's: each file in that folder, at the recorded
// place or where the agent's files (`current`) or its running sessions (`sessions`) lead now;
// named among `WrittenNow::moved_away` where the folder is found nowhere.
WrittenNow earlier_files_now(Agent agent, const LastAppliedAgent& earlier, const CurrentFiles& current,
                              std::span<const std::string> sessions, fs::Os& os);

}  // namespace quorlane::agent
