#include "manager/agent/sign_in.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/crypto.h"
#include "common/json_secret.h"
#include "manager/agent/paths.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kAuthRole = "auth";
// How many backups beside auth.json the clean-up reads at most, the newest first, where the
// record names none or the one it names is gone.
constexpr std::size_t kMaxBackupsRead = 64;

// Codex's auth.json in `plan` (a `WritePlan`, const or not), or null.
template <class Plan>
auto* codex_auth_file(Plan& plan) {
  const auto found = std::ranges::find_if(plan.files, [](const PlannedFile& file) {
    return file.agent == Agent::codex && file.role == kAuthRole && file.scope == JournalScope::agent;
  });
  return found == plan.files.end() ? nullptr : &*found;
}

// auth.json as the planned file found it holds a sign-in.
bool held_before(const PlannedFile& file) {
  if (!file.source_revision.exists) return false;
  auto document = decode_object(file.backup_content);
  if (!document) return false;
  const secret::WipedJson held(std::move(*document));
  return holds_sign_in(held.value().as_object());
}

// The previous record, while auth.json still holds what that write left at the members it owns
// there: the sign-in it set aside is still the one to give back.
const LastAppliedAgent* carried(const WritePlan& plan, const PlannedFile& file,
                                const TakenValues& taken) {
  const auto previous = plan.previous_state.agents.find(Agent::codex);
  if (previous == plan.previous_state.agents.end() || previous->second.sign_in.empty() ||
      !file.source_revision.exists) {
    return nullptr;
  }
  for (const std::string_view member : {kCodexAuthMode, kCodexApiKey}) {
    if (taken.at(file, "auth." + std::string(member)).users_now) return nullptr;
  }
  return &previous->second;
}

// The document of a clean-up's output, the empty object when the file would go.
std::optional<secret::WipedJson> output_document(const CleanupTransform& cleaned) {
  if (cleaned.delete_file) return secret::WipedJson(json::Value(json::Object{}));
  auto document = decode_object(cleaned.content);
  if (!document) return std::nullopt;
  return secret::WipedJson(std::move(*document));
}

// Stores `document` as the output in the clean-up's compact form; the file goes when it is empty.
bool store_output(CleanupTransform& cleaned, const json::Value& document) {
  if (document.as_object().empty()) {
    secret::wipe(cleaned.content);
    cleaned.content.clear();
    cleaned.delete_file = true;
    return true;
  }
  auto text = marshal_cleanup_json(document);
  if (!text) return false;
  secret::wipe(cleaned.content);
  cleaned.content = std::move(*text);
  cleaned.delete_file = false;
  return true;
}

// Gives back in the output what the write removed: each member the write sets or removes as
// `backup` holds it (absent where it holds none); `backup`'s own bytes when the document then
// equals it. False, the output unchanged, when `backup` is no JSON object.
bool give_back_sign_in(CleanupTransform& cleaned, std::string_view backup) {
  auto before = decode_object(backup);
  if (!before) return false;
  const secret::WipedJson was(std::move(*before));
  auto output = output_document(cleaned);
  if (!output) return false;
  json::Value document = output->value();
  std::array<std::string_view, kCodexOtherCredentials.size() + 2> members{kCodexAuthMode,
                                                                         kCodexApiKey};
  std::ranges::copy(kCodexOtherCredentials, members.begin() + 2);
  for (const std::string_view member : members) {
    if (const json::Value* value = was.value().find(member)) {
      document.set(std::string(member), *value);
    } else {
      erase_wiped(document, member);
    }
  }
  bool stored = true;
  if (document == was.value()) {
    secret::wipe(cleaned.content);
    cleaned.content = std::string(backup);
    cleaned.delete_file = false;
  } else {
    stored = store_output(cleaned, document);
  }
  secret::wipe(document);
  return stored;
}

// Whether Codex signs in with what an auth.json object holds: another login mode's credential,
// or an API key in the API-key mode (named, or taken when no mode is named). Anything else it
// reads as a ChatGPT sign-in without its tokens, or an API-key login without its key.
bool signs_in(const json::Value& auth) {
  if (holds_sign_in(auth.as_object())) return true;
  const json::Value* mode = auth.find(kCodexAuthMode);
  const json::Value* key = auth.find(kCodexApiKey);
  return key != nullptr && key->is_string() && (mode == nullptr || *mode == json::Value("apikey"));
}

// Which logins without their credential the clean-up settles: any, or only one naming a login
// mode other than the API key's (what is left of a sign-in a record kept no check of; a document
// of the user's without a mode is theirs as they had it).
enum class Half : std::uint8_t { any, named_mode };

// Settles a login left without its credential, which Codex would take for a sign-in it cannot
// use. Without the login mode, what is left may be a login of its own (the user's key). Else
// Codex reads no auth.json as not signed in: the file goes when nothing else is in it; members of
// the user's that are left stay, beside the API-key mode without a key (Codex says the key is
// missing, never that it is signed in). True when there was such a login.
bool drop_half_sign_in(CleanupTransform& cleaned, Half half) {
  if (cleaned.delete_file) return false;
  auto output = output_document(cleaned);
  if (!output || signs_in(output->value())) return false;
  const json::Value* mode = output->value().find(kCodexAuthMode);
  if (half == Half::named_mode && (mode == nullptr || *mode == json::Value("apikey"))) {
    return false;
  }
  json::Value document = output->value();
  erase_wiped(document, kCodexAuthMode);
  if (!signs_in(document)) {
    if (const json::Value* key = document.find(kCodexApiKey); key != nullptr && key->is_null()) {
      erase_wiped(document, kCodexApiKey);
    }
    if (!document.as_object().empty()) {
      document.set(std::string(kCodexAuthMode), json::Value("apikey"));
    }
  }
  const bool stored = store_output(cleaned, document);
  secret::wipe(document);
  return stored;
}

// Whether a clean-up's output holds a login of the user's that Codex signs in with: another
// login mode's credential, or a key of theirs (`codex login --with-api-key`, or put in by hand)
// with the API-key mode or none.
bool users_login(const CleanupTransform& cleaned) {
  auto output = output_document(cleaned);
  return output && holds_login(output->value());
}

}  // namespace

bool holds_sign_in(const json::Object& auth) {
  return std::ranges::any_of(auth, [](const json::Member& member) {
    return std::ranges::find(kCodexOtherCredentials, member.key) != kCodexOtherCredentials.end();
  });
}

bool holds_login(const json::Value& auth) {
  if (!auth.is_object() || !signs_in(auth)) return false;
  const json::Value* key = auth.find(kCodexApiKey);
  return holds_sign_in(auth.as_object()) || !key->as_string().empty();
}

void name_sign_in_backup(WritePlan& plan) {
  PlannedFile* file = codex_auth_file(plan);
  if (file == nullptr || !file->backup_required || !held_before(*file)) return;
  if (auto name = fs::backup_name(file->backup_source, "bak")) file->backup_name = std::move(*name);
}

std::optional<SetAside> sign_in_set_aside(const modelconfig::TokenSigner& signer,
                                          const WritePlan& plan, const TakenValues& taken,
                                          fs::Os& os) {
  const PlannedFile* file = codex_auth_file(plan);
  if (file == nullptr) return SetAside{};
  if (held_before(*file)) {
    auto mac = sign_in_mac(signer, Agent::codex, kAuthRole, file->backup_content.view());
    if (!mac) return std::nullopt;
    return SetAside{std::move(*mac), file->backup_name};
  }
  const LastAppliedAgent* kept = carried(plan, *file, taken);
  if (kept == nullptr) return SetAside{};
  SetAside out{kept->sign_in, kept->sign_in_backup};
  // A record of an earlier build names no backup: the one found now is named from here on.
  if (out.backup.empty()) {
    if (auto found = set_aside_backup(signer, file->source_path, out.mac, {}, os)) {
      out.backup = std::move(found->name);
    }
  }
  return out;
}

SignIn sign_in_of_write(const modelconfig::TokenSigner& signer, const WritePlan& plan,
                        fs::Os& os) {
  const PlannedFile* file = codex_auth_file(plan);
  if (file == nullptr) return SignIn::none;
  if (held_before(*file)) return SignIn::given_back;
  const TakenValues taken(signer, plan, Agent::codex);
  const LastAppliedAgent* kept = carried(plan, *file, taken);
  if (kept == nullptr) return SignIn::none;
  return set_aside_backup(signer, file->source_path, kept->sign_in, kept->sign_in_backup, os)
             ? SignIn::given_back
             : SignIn::sign_in_again;
}

std::optional<SetAsideBackup> set_aside_backup(const modelconfig::TokenSigner& signer,
                                               const std::string& path, std::string_view mac,
                                               std::string_view name, fs::Os& os) {
  const stdfs::path file(path);
  const std::string prefix = file.filename().string() + ".bak-";
  const auto holding = [&](const stdfs::path& backup) -> std::optional<SetAsideBackup> {
    if (!regular_file(backup.native(), os)) return std::nullopt;
    auto content = read_config_bytes(backup, os);
    if (!content) return std::nullopt;
    const auto check = sign_in_mac(signer, Agent::codex, kAuthRole, content->view());
    if (!check || !crypto::equal_constant_time(*check, mac)) return std::nullopt;
    return SetAsideBackup{std::move(*content), backup.filename().string()};
  };
  if (name.starts_with(prefix) && name.find('/') == std::string_view::npos) {
    if (auto found = holding(file.parent_path() / name)) return found;
  }
  std::vector<stdfs::path> backups;
  std::error_code ec;
  for (stdfs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) backups.push_back(it->path());
  }
  // The time stamp in the names puts the newest last.
  std::ranges::sort(backups, std::greater<>());
  if (backups.size() > kMaxBackupsRead) backups.resize(kMaxBackupsRead);
  for (const stdfs::path& backup : backups) {
    if (auto found = holding(backup)) return found;
  }
  return std::nullopt;
}

SignIn settle_sign_in(const modelconfig::TokenSigner& signer, const std::string& written,
                      const std::string& path, std::string_view mac, std::string_view backup,
                      bool still_as_written, std::string_view content, CleanupTransform& cleaned,
                      fs::Os& os) {
  if (mac.empty()) {
    return drop_half_sign_in(cleaned, Half::named_mode) && !users_login(cleaned)
               ? SignIn::sign_in_again
               : SignIn::none;
  }
  auto found = decode_object(content);
  const secret::WipedJson now(found ? std::move(*found) : json::Value(json::Object{}));
  if (still_as_written && found && !holds_sign_in(now.value().as_object())) {
    // The write's backup lies beside the file it wrote; a file moved since may have taken it
    // along.
    auto set_aside = set_aside_backup(signer, written, mac, backup, os);
    if (!set_aside && stdfs::path(written).parent_path() != stdfs::path(path).parent_path()) {
      set_aside = set_aside_backup(signer, path, mac, backup, os);
    }
    if (set_aside && give_back_sign_in(cleaned, set_aside->content.view())) {
      return SignIn::given_back;
    }
  }
  drop_half_sign_in(cleaned, Half::any);
  return users_login(cleaned) ? SignIn::none : SignIn::sign_in_again;
}

}  // namespace quorlane::agent
