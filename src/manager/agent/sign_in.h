#pragma once
// Codex's sign-in as a write sets it aside and the clean-up gives it back. A write that switches
// Codex to API-key login removes the credential of another login mode from auth.json (ChatGPT's
// tokens among them), and the one copy left is the private backup the write takes of auth.json
// beside it. The record keeps a check of that backup's bytes, never the sign-in itself: the
// clean-up finds the backup by the check and gives back what the write removed, or, where it
// cannot, leaves no half sign-in behind and says that Codex must be signed in again.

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

// The check the record of `plan`'s Codex write keeps of the sign-in set aside
// (`LastAppliedAgent::sign_in`): of auth.json as it is before this write when it holds a sign-in
// (the write's backup holds those bytes); else the previous record's, while auth.json holds what
// that write left there (`taken`, made for Codex); else empty. Nothing when the key cannot make
// the check.
std::optional<std::string> sign_in_set_aside(const modelconfig::TokenSigner& signer,
                                             const WritePlan& plan, const TakenValues& taken);

// What the clean-up will do with the sign-in `plan`'s Codex write leaves set aside: give it back
// (this write's backup will hold it, or the earlier write's backup is still beside auth.json), or
// not (that backup is gone or changed); none when no sign-in is set aside.
SignIn sign_in_of_write(const modelconfig::TokenSigner& signer, const WritePlan& plan,
                        fs::Os& os = fs::Os::system());

// The bytes of a private backup beside the file at `path` (named "<file name>.bak-…", a regular
// file) whose check is `mac`, the newest first; nothing when there is none.
std::optional<secret::Bytes> set_aside_backup(const modelconfig::TokenSigner& signer,
                                              const std::string& path, std::string_view mac,
                                              fs::Os& os = fs::Os::system());

// Settles the sign-in in a clean-up's output of auth.json (`cleaned`; `content` is the file as
// found, at `path`). Where the record set one aside (`mac`) and the file still holds what the
// write left (`still_left`: its members as the write left them, no sign-in of the user's since),
// what the write removed comes back as the backup found by `mac` holds it: the output is the
// backup's own bytes when the document then equals it (`SignIn::given_back`). Otherwise a login
// mode left without its credential (an "auth_mode" other than "apikey" beside none of the other
// login modes' credentials, which Codex refuses to start with) is dropped, and Codex must be
// signed in again when the sign-in set aside is not back or such a mode was dropped, unless the
// output holds a login of the user's made since (another mode's credential, or a key of theirs in
// API-key mode).
SignIn settle_sign_in(const modelconfig::TokenSigner& signer, const std::string& path,
                      std::string_view mac, bool still_left, std::string_view content,
                      CleanupTransform& cleaned, fs::Os& os = fs::Os::system());

}  // namespace quorlane::agent
