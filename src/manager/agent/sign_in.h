#pragma once
// Codex's sign-in as a write sets it aside and the clean-up gives it back. A write that switches
// Codex to API-key login removes the credential of another login mode from auth.json (ChatGPT's
// tokens among them), and the one copy left is the private backup the write takes of auth.json
// beside it. The record keeps a check of that backup's bytes and the backup's name, never the
// sign-in itself: the clean-up finds the backup by its name (or, for a record without one, among
// the newest backups) and its check, and gives back what the write removed, or, where it cannot,
// leaves no half sign-in behind and says that Codex must be signed in again.

#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json.h"
#include "common/secret.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/plan.h"
#include "manager/agent/render.h"
#include "manager/agent/replaced.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Whether an auth.json object holds the credential of a login mode other than the API key.
bool holds_sign_in(const json::Object& auth);

// Whether Codex is signed in with what an auth.json object holds, as `codex login status` reads
// it: another login mode's credential, or a non-empty key with the API-key mode named or none.
bool holds_login(const json::Value& auth);

// The sign-in set aside as a record keeps it: the check of the backup's bytes
// (`LastAppliedAgent::sign_in`) and the backup's file name (`sign_in_backup`, empty when unknown).
struct SetAside {
  std::string mac;
  std::string backup;
};

// Names the backup `plan`'s Codex write will take of an auth.json that holds a sign-in
// (`PlannedFile::backup_name`), so that the record can name it.
void name_sign_in_backup(WritePlan& plan);

// What the record of `plan`'s Codex write keeps of the sign-in set aside: of auth.json as it is
// before this write when it holds a sign-in (the write's backup, named by
// `name_sign_in_backup`, holds those bytes); else the previous record's, while auth.json holds
// what that write left there (`taken`, made for Codex), with the backup found now where that
// record names none; else empty. Nothing when the key cannot make the check.
std::optional<SetAside> sign_in_set_aside(const modelconfig::TokenSigner& signer,
                                          const WritePlan& plan, const TakenValues& taken,
                                          fs::Os& os);

// What the clean-up will do with the sign-in `plan`'s Codex write leaves set aside: give it back
// (this write's backup will hold it, or the earlier write's backup is still beside auth.json), or
// not (that backup is gone or changed); none when no sign-in is set aside.
SignIn sign_in_of_write(const modelconfig::TokenSigner& signer, const WritePlan& plan,
                        fs::Os& os);

// A private backup beside auth.json and its bytes.
struct SetAsideBackup {
  secret::Bytes content;
  std::string name;  // its file name
};

// The private backup beside the file at `path` (named "<file name>.bak-…", a regular file) whose
// check is `mac`: the one named `name` when it is; else the newest such among the newest
// backups; nothing when there is none.
std::optional<SetAsideBackup> set_aside_backup(const modelconfig::TokenSigner& signer,
                                               const std::string& path, std::string_view mac,
                                               std::string_view name,
                                               fs::Os& os);

// Settles the sign-in in a clean-up's output of auth.json (`cleaned`; `content` is the file as
// found, at `path`: the file the write wrote, or a copy of it the agent reads). Where the record
// set one aside (`mac`, in the backup named `backup`) and the file still holds what the write left
// (`still_as_written`: its members as the write left them, no sign-in of the user's since), what the
// write removed comes back as that backup holds it: the output is the backup's own bytes when the
// document then equals it (`SignIn::given_back`). The backup is looked for beside the file the
// write wrote (`written`, the recorded place), whichever file is given back into, then beside
// `path` (a file moved since, its backup with it). Otherwise a login left without its credential,
// which Codex would read as a ChatGPT sign-in without its tokens (or an API-key login without its
// key), is settled: the file goes when nothing else is left in it (Codex then reads it as not
// signed in), and members of the user's left in it stay beside the API-key mode without a key.
// Codex must be signed in again when the sign-in set aside is not back or such a login was
// settled, unless the output holds a login of the user's that Codex signs in with (another mode's
// credential, or a key of theirs, the API-key mode named or none).
SignIn settle_sign_in(const modelconfig::TokenSigner& signer, const std::string& written,
                      const std::string& path, std::string_view mac, std::string_view backup,
                      bool still_as_written, std::string_view content, CleanupTransform& cleaned,
                      fs::Os& os);

}  // namespace quorlane::agent
