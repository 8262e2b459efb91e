#pragma once
// Clean-up planning and preview: taking one managed agent back out of this system's management.
// The plan removes the members this system owns (as the last-applied state records them) from
// the agent's files, deletes a file that has nothing else left, and drops the agent's entry
// from the last-applied state (deleting that file when no other agent remains). The plan is a
// WritePlan that `execute_plan` carries out with an empty API key; the clean-up revision token
// binds the preview the user confirmed to the plan the write builds again from disk.
//
// Everything here only reads: a failure changes nothing on disk. File bytes, which may hold the
// user's own keys, stay in wiped buffers, and no error quotes them.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "manager/agent/located.h"
#include "manager/agent/lock.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/preview.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// The plan of one agent's clean-up. Move-only, like the WritePlan it carries. Where it leaves files
// the agent reads holding marks of this system's, the state keeps the agent's checks of keys and
// router addresses (`LastAppliedState::left`), and the state file stays for them.
struct CleanupPlan {
  // The files to replace or delete (recorded order, the state file last), the guards of
  // recorded files found absent, the state snapshot and the drift finding.
  WritePlan plan;
  // One token entry per recorded file the clean-up changes or finds absent, in recorded order.
  std::vector<modelconfig::CleanupRevisionFile> cleanup_files;
  // For each planned agent file, by its target path as planned: the owned paths removed.
  std::map<std::string, std::vector<std::string>> removed_by_path;
  // The owned paths where the clean-up puts the user's value from before back in the files the
  // write wrote (among those removed): named in the preview as given back, not as removed.
  std::vector<std::string> given_back;
  // replace while other agents keep entries in the last-applied state, delete when none does.
  Operation state_operation = Operation::replace;
  // Files the agent reads that the clean-up leaves as they are while they hold marks of this
  // system's (`WrittenNow::left`): named in the preview and the result.
  std::vector<LeftFile> left;
  // The members of the files it cleans that hold a value the user set since the write, which the
  // clean-up leaves as they are, and, where the auth.json the write wrote is gone, the members of
  // a login of the user's in the one Codex reads now: named in the preview and the result.
  std::vector<KeptFile> kept;
  // The members of this system's provider entry holding what the user put there (an address, a
  // key, a header of theirs), which go with the entry: named in the preview and the result.
  std::vector<KeptFile> dropped;
  // The recorded files on a drive or volume nothing tells from the one written, taken for the
  // written ones: the clean-up goes ahead only where the user approves that they are.
  std::vector<UntoldFile> untold;
  // The recorded files nothing leads to any more while their file system is away: their records
  // go, and each is named with the marks the write left in it.
  std::vector<LeftFile> unreached;
  // The recorded files whose written folder was moved away or removed, found nowhere the agent's
  // files lead (`WrittenNow::moved_away`): their record stays, the agent's entry holding them
  // alone, so that a later clean-up cleans them where they are found again.
  std::vector<LeftFile> moved_away;
  // Codex: what becomes of the sign-in a write set aside (`settle_sign_in`); sign-in-again
  // outweighs given-back where the agent's files are found in more than one place.
  SignIn sign_in = SignIn::none;
  // The Codex homes the record names where the write is found now (`codex_homes_named`), and,
  // for Claude Code, the home of Codex's configuration it cleans of Codex's `/import`: their
  // background services are stopped, since each may hold what it read while the home was written.
  std::vector<std::string> codex_homes;
  // The places of the recorded files gone since in a folder where the write is still found: an
  // agent that read one there before it went may hold what it held.
  std::vector<std::string> gone;
  // The moment the agent was first written, as its record keeps it (`LastAppliedAgent::since`).
  std::optional<Moment> since;
  // The paths the record names the agent's files by (`LastAppliedFile::path`): a process naming
  // one that leads elsewhere now may have read the file written there.
  std::vector<std::string> named;
  // The processes the agent's last operation left running, as its record keeps them.
  std::vector<AgentProcess> running;
};

// What the user is shown before confirming a clean-up.
struct CleanupPreview {
  std::string revision_token;
  std::vector<FilePreview> files;          // one per planned agent file, in plan order
  std::vector<std::string> removed_paths;  // every owned path removed, by bytes, no repeats
  // Those of them where the user's value from before comes back, by bytes, no repeats.
  std::vector<std::string> given_back;
  std::optional<FilePreview> state_change;  // always present
  std::optional<FilePreview> state_backup;  // always present
  bool managed_config_drift = false;
  Agent agent = Agent::claude;
  std::vector<LeftFile> left;  // the files the clean-up leaves holding marks of this system's
  std::vector<KeptFile> kept;  // the members it leaves as the user set them since the write
  std::vector<KeptFile> dropped;  // what the user put into this system's entry, which goes
  std::vector<UntoldFile> untold;  // asked: on a volume nothing tells from the one written
  std::vector<LeftFile> unreached;  // records dropped of files out of reach, which may hold marks
  std::vector<LeftFile> moved_away;  // records kept of files whose folder went, which may hold marks
  SignIn sign_in = SignIn::none;  // Codex: the sign-in given back, or to be made again
  // The agents' running processes that read a file the clean-up changes and hold this system's
  // key, which the user may choose to end (the token binds none of them).
  std::vector<AgentProcess> processes = {};
};

// The cheap first check: "last-applied-model-config.json" exists in `state_dir` (links
// followed). Nothing there: AGENT_NOT_MANAGED "<display name> is not managed by
// HalverineRouter"; any other failure: MODEL_STATE_INVALID "Agent model state cannot be read".
std::expected<void, OperationError> ensure_cleanup_state_exists(
    const std::filesystem::path& state_dir, Agent agent);

// The operation lock for a clean-up preview, which creates nothing. AGENT_OPERATION_BUSY passes
// through; every other failure is MODEL_STATE_INVALID "Agent cleanup coordination state is
// invalid".
std::expected<TransactionLock, OperationError> acquire_cleanup_preview_lock(
    const std::filesystem::path& state_dir, Deadline deadline, fs::Os& os,
    fs::Waiter& waiter = fs::Waiter::system());

// The rules a recorded agent file breaks that the clean-up cannot use, in the error's details
// with that file's path: its content cannot be read or is not the agent's configuration (or no
// regular file is there), which mending the file or moving it aside gets past; or the file or its
// folder is not writable. A file out of reach because the links on its way form a loop is refused
// with `link_loop_error` instead (recovery.h): no change of mode gets past that.
inline constexpr std::string_view kValidFileRule = "valid_agent_file";
inline constexpr std::string_view kWritableFileRule = "writable_agent_file";

// Builds the clean-up plan of `agent` from the last-applied state and the files the last write
// wrote as they are on disk now, each where `written_files_now` finds it beside the agent's
// files as it reads them now (`now`): at the recorded place, and a copy of it the agent reads
// too; where the configuration moved with its file (what the write left at each member still
// checked against the record); or nowhere, when the file is gone or a link stands in its place
// and no file of the agent carries the write, which leaves every file alone. What stands in the
// way of the agent (`standing_refusal`, located.h: a variable that is no absolute path, links
// that loop or lead to nothing on the way to its own files where no record names them, a
// recorded file's place that loops or whose storage is away) refuses it. A file whose content
// differs from what the write left (by the record's MAC) is a drift. Run under the operation
// lock. A refusal about one of the recorded files keeps its message and names that file with
// `kValidFileRule` (CONFIG_INVALID) or `kWritableFileRule` (CONFIG_NOT_WRITABLE).
std::expected<CleanupPlan, OperationError> build_cleanup_plan(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, Agent agent, const AgentNow& now,
    fs::Os& os);

// The running processes the clean-up found, kept in the last-applied state it leaves as the
// agent's "running" (the file stays for them), replacing the state file planned last. The token
// does not bind them.
std::expected<void, OperationError> record_processes(const std::filesystem::path& state_dir,
                                                    std::vector<AgentProcess> processes,
                                                    CleanupPlan& plan);

// A copy of what the last write of `agent` (`entry`) wrote into its file `recorded`, found at
// `path` among the other files the agent merges its configuration from (`written_files_now`):
// planned into the write `plan` as the clean-up of the copy, of role `kCopyRole` with
// `kCopyWarning`, so that the agent reads no earlier router address or key of this system's there
// beside the file the write writes. Only the members this system owns go; the user's values from
// before the first write stay where the write put them back into its own file, and an emptied copy
// stays as an empty document. A copy whose content no write left is a drift. Refused as the
// clean-up refuses a recorded file it cannot use, naming the copy.
// What copy it is: one among the files the agent merges, or one the agent made itself and keeps
// without reading it (opencode's migration backup), which also gets the user's values back and
// keeps its bits, as the clean-up leaves it, and is named with `kAgentCopyWarning`.
enum class CopyKind { merged, kept_by_agent };
std::expected<void, OperationError> plan_copy_cleaning(const modelconfig::TokenSigner& signer,
                                                       Agent agent, const LastAppliedAgent& entry,
                                                       const LastAppliedFile& recorded,
                                                       const std::string& path, WritePlan& plan,
                                                       fs::Os& os,
                                                       CopyKind kind = CopyKind::merged);

// The clean-up revision token of a plan; the same plan always gives the same token. Failure:
// MODEL_STATE_INVALID "Agent cleanup revision token could not be created".
std::expected<std::string, OperationError> cleanup_token_for_plan(
    const modelconfig::TokenSigner& signer, const CleanupPlan& plan);

// The preview of a plan, with its token.
std::expected<CleanupPreview, OperationError> cleanup_preview_for_plan(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    const CleanupPlan& plan);

// The token entry of a planned file: paths cleaned (the backup source as it is), the operation's
// name, and a copy of `removed_paths` (ascending by bytes, no repeats, as the transforms give).
modelconfig::CleanupRevisionFile cleanup_revision_file(const PlannedFile& file,
                                                       std::vector<std::string> removed_paths);

}  // namespace quorlane::agent
