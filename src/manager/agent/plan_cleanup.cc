#include "manager/agent/plan_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/json_secret.h"
#include "common/utf8.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/located.h"
#include "manager/agent/marks.h"
#include "manager/agent/paths.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "manager/agent/render.h"
#include "manager/agent/replaced.h"
#include "manager/agent/revision.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/sign_in.h"
#include "manager/agent/toml.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace stdfs = std::filesystem;

namespace {

// The placeholder catalog of a clean-up plan: nothing reads it, and its address reaches nothing.
constexpr std::string_view kPlaceholderRouter = "http://127.0.0.1:1";

OperationError error(ErrorCode code, std::string message) {
  return OperationError(code, std::move(message));
}

OperationError named(ErrorCode code, std::string_view pattern_tail, Agent agent) {
  return error(code, fmt::format("{} {}", display_name(agent), pattern_tail));
}

OperationError not_managed(Agent agent) {
  return named(ErrorCode::AgentNotManaged, "is not managed by HalverineRouter", agent);
}

std::string state_path_text(const stdfs::path& state_dir) {
  return utf8::lossy((state_dir / kSidecarFileName).native());
}

modelconfig::CatalogClaims placeholder_catalog(Agent agent) {
  modelconfig::CatalogClaims claims;
  claims.version = 1;
  claims.models = {"unused"};
  claims.agents = {agent};
  claims.owner = "desktop";
  claims.router_base_url = std::string(kPlaceholderRouter);
  claims.deployment_id = "cleanup";
  claims.protocol_version = "4";
  claims.simplify = false;
  return claims;
}

// The agent's saved section as a model configuration of its own: {"version": 1, <id>: section}.
std::expected<modelconfig::Config, OperationError> saved_config(Agent agent,
                                                                const JsonValue& section) {
  auto config = last_applied_config(agent, section);
  if (!config) {
    return std::unexpected(
        error(ErrorCode::ModelStateInvalid, "saved Agent model state is invalid"));
  }
  return std::move(*config);
}

// `error` naming the recorded file at `path` with the rule its code stands for; an error of
// another code (a render that failed) is not about the file and stays as it is.
OperationError naming_agent_file(OperationError error, const std::string& path) {
  if (error.code == ErrorCode::ConfigInvalid) {
    error.rule = std::string(kValidFileRule);
  } else if (error.code == ErrorCode::ConfigNotWritable) {
    error.rule = std::string(kWritableFileRule);
  } else {
    return error;
  }
  error.path = path;
  return error;
}

// The last `most` of `checks`.
std::vector<std::string> newest(const std::vector<std::string>& checks, std::size_t most) {
  const std::size_t from = checks.size() > most ? checks.size() - most : 0;
  return {checks.begin() + static_cast<std::ptrdiff_t>(from), checks.end()};
}

// The user's document as a JSON object in a buffer that is wiped when released.
std::optional<secret::WipedJson> secret_object(std::string_view bytes) {
  auto value = decode_object(bytes);
  if (!value) return std::nullopt;
  return secret::WipedJson(std::move(*value));
}

// The clean-up of one recorded file's content, leaving the owned members `keep` names as they
// are; the caller has checked that a Codex config.toml has its saved section.
std::expected<CleanupTransform, OperationError> transform(Agent agent,
                                                          const LastAppliedFile& recorded,
                                                          Format format,
                                                          const LastAppliedAgent& entry,
                                                          const modelconfig::Config& config,
                                                          std::string_view content,
                                                          std::span<const std::string> keep) {
  const auto invalid = [](std::string_view message) {
    return std::unexpected(error(ErrorCode::ConfigInvalid, std::string(message)));
  };
  switch (agent) {
    case Agent::codex: {
      if (recorded.role == "config") return cleanup_codex_config(content, *config.codex, keep);
      auto document = secret_object(content);
      if (!document) return invalid("Codex auth configuration is not a JSON object");
      return cleanup_codex_auth(document->value().as_object(), keep);
    }
    case Agent::opencode: {
      std::optional<secret::WipedJson> document;
      if (format == Format::jsonc) {
        auto stripped = strip_jsonc(content);
        if (!stripped) return invalid("opencode configuration is invalid JSONC");
        const secret::Bytes plain = secret::Bytes::adopt(std::move(*stripped));
        document = secret_object(plain);
      } else {
        document = secret_object(content);
      }
      if (!document) return invalid("opencode configuration is not a JSON object");
      // A root "model" the user set since never names this system's provider: the transform
      // leaves it whatever `keep` says.
      const bool remove_model = std::ranges::find(entry.owned_paths, "model") !=
                                entry.owned_paths.end();
      return cleanup_opencode(document->value().as_object(), remove_model);
    }
    case Agent::claude: break;
  }
  auto document = secret_object(content);
  if (!document) return invalid("Claude Code configuration is not a JSON object");
  std::vector<std::string> owned;
  std::ranges::copy_if(entry.owned_paths, std::back_inserter(owned), [&](const std::string& path) {
    return std::ranges::find(keep, path) == keep.end();
  });
  return cleanup_claude(document->value().as_object(), owned);
}

// A recorded file's content as found now, and what tells whether one of its members holds what
// a write left there.
struct FoundContent {
  const modelconfig::TokenSigner& signer;
  Agent agent;
  const LastAppliedAgent& entry;
  const LastAppliedFile& recorded;
  const std::string& path;
  Format format;
  std::string_view content;
  MarkReader& marks;
  // Whether the content is one a write left, unedited since: in the file the last write wrote,
  // that write's (`as_written`); in a copy, any write's since the last clean-up
  // (`MarkReader::unedited`).
  bool unedited;
  // Whether the file is the one the last write wrote (at the recorded place or moved), not a
  // copy of it. That write overwrote every member it owns there: only its own values and its
  // own content are this system's in it, and an earlier write's found there (a model chosen two
  // writes ago) was put back by the user. A copy made before the last write may hold any write's.
  bool last_written = false;
  // In the table Codex's `/import` fills: the checks of what it held before the write (the
  // record's `import_before`), whose values are the user's; null where the record does not say.
  const std::vector<std::string>* held_before = nullptr;

  // Whether `owned` (at `member`) holds what a write left: its MAC, or, where a write leaves its
  // key or its router's address, any of those the record keeps a check of. Every member of a file
  // left `unedited` does.
  bool written_there(const std::string& owned, std::span<const std::string> member) const {
    if (unedited) return true;
    if (holds_what_was_left(signer, entry, recorded, owned, value_at(content, format, member)) ==
        Answer::yes) {
      return true;
    }
    return marked(owned);
  }

  // Whether `owned` is where a write leaves its key or its router's address, and holds one of
  // those the record keeps a check of.
  bool marked(const std::string& owned) const {
    const AgentMarks& places = marks_of(agent);
    if (owned == places.key.owned) {
      return marks.key_in(path, recorded.role, content) == Answer::yes;
    }
    if (owned == places.router.owned) return marks.router_in(path, recorded.role, content);
    return false;
  }

  // Whether `owned` holds, by the record's checks, what the table Codex's `/import` fills held
  // there before the write (`held_before`).
  bool held_there_before(const std::string& owned, const MemberValue& value) const {
    if (held_before == nullptr || !value.scalar) return false;
    const auto mac = value_mac(signer, agent, owned, value.scalar->view());
    return mac && std::ranges::find(*held_before, *mac) != held_before->end();
  }

  // Whose the value is that `owned` (at `member`) holds now, a value there: the user's where the
  // table Codex's `/import` fills held it before the write; this system's when a write left it
  // (`written_there`), when it selects this system's provider, or, in a copy, when a write left it
  // at that member since the last clean-up (the record's checks of values); else the user's, set
  // since. Nothing when the record cannot tell: a state written before what each write left was
  // recorded, or a key it keeps no check of. Such a member goes, as it always did.
  Answer ours(const std::string& owned, std::span<const std::string> member) const {
    const MemberValue value = value_at(content, format, member);
    // What the table held before the write is the user's, however it compares with what the write
    // set; a key or router address of a write never is.
    if (held_there_before(owned, value) && !marked(owned)) return Answer::no;
    if (written_there(owned, member)) return Answer::yes;
    if (value.scalar) {
      if (selects_our_provider(agent, owned, value.scalar->view())) return Answer::yes;
      if (!last_written) {
        const auto mac = value_mac(signer, agent, owned, value.scalar->view());
        if (mac && std::ranges::find(entry.values, *mac) != entry.values.end()) {
          return Answer::yes;
        }
      }
    }
    if (entry.written.empty()) return Answer::untold;
    if (owned == marks_of(agent).key.owned &&
        marks.key_in(path, recorded.role, content) == Answer::untold) {
      return Answer::untold;
    }
    return Answer::no;
  }
};

// What the clean-up does at the members the write owned in one file, by what each holds now.
struct MembersJudged {
  // The members holding a value the user set since the write: left as they are (ascending).
  std::vector<std::string> kept;
  // The user's values from before put back at the members holding this system's value, or none
  // where the write left them empty.
  std::vector<ValueRestore> restores;
  // The members of this system's provider entry holding what the user put there since, which go
  // with the entry (dotted, ascending).
  std::vector<std::string> dropped;
};

// Adds to `out` the members of `found` (an object at `dotted`) that a write does not leave as they
// are: absent from `written` (the same object as a write leaves it), or holding another value
// there; an object is named by its members. The members `judged` names (dotted) are judged apart.
void members_not_written(const json::Value& found, const json::Value* written,
                         const std::string& dotted, std::span<const std::string> judged,
                         std::vector<std::string>& out) {
  for (const json::Member& member : found.as_object()) {
    const std::string at = dotted + "." + member.key;
    if (std::ranges::find(judged, at) != judged.end()) continue;
    const json::Value* ours =
        written != nullptr && written->is_object() ? written->find(member.key) : nullptr;
    if (member.value.is_object() && !member.value.as_object().empty()) {
      members_not_written(member.value, ours != nullptr && ours->is_object() ? ours : nullptr, at,
                          judged, out);
      continue;
    }
    if (ours != nullptr && *ours == member.value) continue;
    out.push_back(at);
  }
}

// The members of this system's provider entry in the file that hold what the user put there
// since, which go with the entry, whole: a router address or a key not of this system's; and
// where the record tells what each write left and the file is not as a write left it, every
// other member a write does not leave there as it is (a header of the user's gateway), judged
// against the entry the agent's saved section `config` writes. In a copy, which may hold an
// earlier write's entry, the models of the entry are not judged.
std::vector<std::string> put_into_our_entry(const FoundContent& found,
                                            const modelconfig::Config& config) {
  std::vector<std::string> out;
  const AgentMarks& marks = marks_of(found.agent);
  if (marks.provider.empty() || found.recorded.role != "config") return out;
  std::vector<std::string> judged;
  for (const MarkPlace* place : {&marks.router, &marks.key}) {
    if (place->role != "config") continue;
    std::string dotted;
    for (const std::string& name : place->member) dotted += (dotted.empty() ? "" : ".") + name;
    judged.push_back(dotted);
    if (!value_at(found.content, found.format, place->member).present) continue;
    const bool ours = place == &marks.router
                          ? found.marks.router_in(found.path, place->role, found.content)
                          : found.marks.key_in(found.path, place->role, found.content) != Answer::no;
    if (ours) continue;
    out.push_back(std::move(dotted));
  }
  if (!found.unedited && !found.entry.written.empty()) {
    // Its router address and key are judged apart.
    const auto written = provider_entry_as_written(found.agent, config, {}, {});
    const auto document = json_document(found.content, found.format);
    const json::Value* entry = document ? &document->value() : nullptr;
    std::string dotted;
    for (const std::string& name : marks.provider) {
      entry = entry != nullptr && entry->is_object() ? entry->find(name) : nullptr;
      dotted += (dotted.empty() ? "" : ".") + name;
    }
    if (written && entry != nullptr && entry->is_object()) {
      // Any display name this system ever gave its entry is its own.
      if (const json::Value* name = entry->find("name");
          name != nullptr && name->is_string() && is_managed_provider_display_name(name->as_string())) {
        judged.push_back(dotted + ".name");
      }
      if (!found.last_written) judged.push_back(dotted + ".models");
      members_not_written(*entry, &written->value(), dotted, judged, out);
    }
  }
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

// Judges the members the write owned in the file `found`, and the provider entry there against
// the one the agent's saved section `config` writes.
MembersJudged judge_members(const FoundContent& found, const modelconfig::Config& config) {
  MembersJudged out;
  for (const std::string& owned : found.entry.owned_paths) {
    const auto member = owned_member(found.agent, found.recorded.role, owned);
    if (!member || !value_at(found.content, found.format, *member).present) continue;
    if (found.ours(owned, *member) == Answer::no) out.kept.push_back(owned);
  }
  // Codex's login mode goes with the key the user gave since (`codex login --with-api-key`).
  const std::string key_path = "auth." + std::string(kCodexApiKey);
  const std::string mode_path = "auth." + std::string(kCodexAuthMode);
  if (found.agent == Agent::codex && std::ranges::binary_search(out.kept, key_path) &&
      value_at(found.content, found.format, std::vector<std::string>{std::string(kCodexAuthMode)})
          .present) {
    out.kept.push_back(mode_path);
    std::ranges::sort(out.kept);
    out.kept.erase(std::ranges::unique(out.kept).begin(), out.kept.end());
  }
  // The user's values from before come back where the member holds what a write left there
  // (nothing, where it left none), or another value of this system's. A value selecting this
  // system's provider, or one of its router addresses however spelled (either of which a state
  // written by an earlier build may hold), never does: the provider and the router go.
  for (const auto& [owned, replaced] : found.entry.replaced) {
    auto member = owned_member(found.agent, found.recorded.role, owned);
    if (!member || std::ranges::binary_search(out.kept, owned)) continue;
    if (const auto jcs = taken_jcs(found.format, replaced.value.view());
        jcs && (selects_our_provider(found.agent, owned, jcs->view()) ||
                listed_address(found.signer, found.agent, found.entry.routers, jcs->view()))) {
      continue;
    }
    const bool held = value_at(found.content, found.format, *member).present;
    if (!(held ? found.ours(owned, *member) == Answer::yes : found.written_there(owned, *member))) {
      continue;
    }
    out.restores.push_back(ValueRestore{std::move(*member), owned, replaced.value});
  }
  out.dropped = put_into_our_entry(found, config);
  return out;
}

// Codex's sign-in in the clean-up's output of auth.json (`settle_sign_in`): given back from the
// backup the record found it by while the members the write owns there hold what it left.
SignIn codex_sign_in(const FoundContent& found, CleanupTransform& cleaned, fs::Os& os) {
  bool still_as_written = true;
  for (const std::string_view name : {kCodexAuthMode, kCodexApiKey}) {
    const std::string owned = "auth." + std::string(name);
    const auto member = owned_member(found.agent, found.recorded.role, owned);
    still_as_written = still_as_written && member && found.written_there(owned, *member);
  }
  return settle_sign_in(found.signer, recorded_place(found.recorded, os), found.path,
                        found.entry.sign_in, found.entry.sign_in_backup, still_as_written, found.content,
                        cleaned, os);
}

// A file the user had before the write stays when the clean-up empties it: the empty document.
void keep_emptied_file(CleanupTransform& cleaned, Format format) {
  if (!cleaned.delete_file) return;
  cleaned.delete_file = false;
  cleaned.content = format == Format::toml ? std::string() : std::string("{}\n");
}

// The clean-up's rewrite of the agent file read at `path` into `content`, or its deletion where
// there is none; backed up first, as every file a clean-up changes.
PlannedFile planned_rewrite(std::string path, RevisionRead read, Agent agent, std::string role,
                            Format format, std::optional<secret::Bytes> content) {
  PlannedFile file = planned_from_read(std::move(path), std::move(read), agent);
  file.role = std::move(role);
  file.format = format;
  file.backup_required = true;
  file.scope = JournalScope::agent;
  if (content) {
    file.render = render_kind::Raw{std::move(*content)};
    file.operation = Operation::replace;
  } else {
    file.operation = Operation::delete_;
  }
  return file;
}

// Adds `file`, which takes the owned paths `removed` out, to the clean-up `out` with its token
// entry.
void add_cleaned(CleanupPlan& out, PlannedFile file, std::vector<std::string> removed) {
  out.cleanup_files.push_back(cleanup_revision_file(file, removed));
  out.removed_by_path.insert_or_assign(file.target_path, std::move(removed));
  out.plan.files.push_back(std::move(file));
}

// One file's content as the clean-up leaves it, and what it says of the members there.
struct CleanedContent {
  CleanupTransform transform;
  MembersJudged judged;
};

// Whether the user's values from before the write come back into a file (`clean_content`): into
// the file the write wrote and the copies that stand for it, by the record; or not, into a copy
// among the files the agent merges (the written file keeps them, and they would win over it
// there) and a copy another agent made, which never held them.
enum class GiveBack : bool { none, recorded };
// What becomes of a file the clean-up leaves without a member: deleted (the write made it), or
// kept as the empty document (the user had it, or made it).
enum class Emptied : bool { deleted, kept };

// The clean-up of `found`, a file carrying what a write of its agent left, by `config`, the
// agent's saved section: each member the write owned judged by what it holds now
// (`judge_members`), those holding a value of this system's taken out, the user's values from
// before put back as `give_back` says, an emptied file kept or not as `emptied` says. A failure of
// the file's content names it.
std::expected<CleanedContent, OperationError> clean_content(const FoundContent& found,
                                                            const modelconfig::Config& config,
                                                            GiveBack give_back, Emptied emptied) {
  if (found.agent == Agent::codex && found.recorded.role == "config" && !config.codex) {
    return std::unexpected(error(ErrorCode::ConfigInvalid, "saved Codex configuration is invalid"));
  }
  MembersJudged judged = judge_members(found, config);
  auto cleaned = transform(found.agent, found.recorded, found.format, found.entry, config,
                           found.content, judged.kept);
  if (!cleaned) return std::unexpected(naming_agent_file(std::move(cleaned.error()), found.path));
  const Format written_format = found.format == Format::toml ? Format::toml : Format::json;
  if (give_back == GiveBack::recorded) {
    if (auto restored = restore_values(*cleaned, written_format, judged.restores); !restored) {
      return std::unexpected(std::move(restored.error()));
    }
  }
  if (emptied == Emptied::kept) keep_emptied_file(*cleaned, written_format);
  return CleanedContent{std::move(*cleaned), std::move(judged)};
}

// Where the auth.json the write wrote is gone, the one Codex reads now (`reads`, by role), when it
// holds a login of the user's that Codex signs in with (`holds_login`): another login mode's
// credential, or a key that is none of this system's (a key the record cannot tell is not taken
// for the user's). Named with the members of it the write owns, which the clean-up leaves as they
// are. Nothing where Codex is left without a sign-in of the user's.
std::optional<KeptFile> users_sign_in_now(const CurrentFiles& reads, MarkReader& marks,
                                          fs::Os& os) {
  const auto auth = reads.find("auth");
  if (auth == reads.end() || !regular_file(auth->second, os)) return std::nullopt;
  const secret::Bytes* content = marks.content(auth->second);
  if (content == nullptr) return std::nullopt;
  auto document = secret_object(content->view());
  if (!document || !holds_login(document->value())) return std::nullopt;
  if (!holds_sign_in(document->value().as_object()) &&
      marks.key(auth->second, "auth") != Answer::no) {
    return std::nullopt;
  }
  KeptFile kept{auth->second, {}};
  for (const std::string_view name : {kCodexApiKey, kCodexAuthMode}) {
    const json::Value* held = document->value().find(name);
    if (held != nullptr && !held->is_null()) kept.members.push_back("auth." + std::string(name));
  }
  std::ranges::sort(kept.members);
  return kept;
}

// Plans one file that carries what the recorded write wrote, or the recorded place where none
// does (`written_files_now`), into `out`: a planned file with its token entry, a no-op entry with
// its guard, or nothing. The user's values come back by `recorded`, whose checks are bound to the
// path it was written at. A copy is planned as a file with the bits it has now as the bits it had
// before the write: it keeps them, and an emptied copy stays (the user made it). `reads`: the
// agent's files as it reads them now, by role.
std::expected<void, OperationError> plan_recorded_file(const modelconfig::TokenSigner& signer,
                                                       Agent agent, const LastAppliedAgent& entry,
                                                       const LastAppliedFile& recorded,
                                                       const WrittenFile& found,
                                                       const CurrentFiles& reads, CleanupPlan& out,
                                                       fs::Os& os) {
  WritePlan& plan = out.plan;
  LastAppliedFile here = recorded;
  here.path = found.path;
  const Format format = recorded_format(agent, here.role, here.path);
  const RecoveryFileState inspected = inspect_recovery_target(here.role, here.path, format);
  const bool unreadable =
      std::ranges::find(inspected.reasons, RecoveryReason::unreadable) != inspected.reasons.end();

  const auto no_op = [&](FileRevision revision) {
    PlannedFile file;
    file.role = recorded.role;
    file.source_path = file.target_path = here.path;
    file.source_revision = file.target_revision = revision;
    file.operation = Operation::delete_;
    out.cleanup_files.push_back(cleanup_revision_file(file, {}));
    plan.revision_guards.push_back(
        PlannedRevisionGuard{here.path, std::move(revision), JournalScope::agent});
    plan.drifted_agents = {agent};
    // auth.json gone (`codex logout`) takes the login the write took over with it: the sign-in it
    // set aside, or the user's own key. Codex must be signed in again, unless the auth.json it
    // reads now (moved, or a new one) holds a login of the user's, which stays and is named.
    if (agent == Agent::codex && recorded.role == "auth" &&
        (!entry.sign_in.empty() ||
         entry.replaced.contains("auth." + std::string(kCodexApiKey)))) {
      MarkReader marks(signer, agent, entry, os);
      if (auto kept = users_sign_in_now(reads, marks, os)) {
        out.kept.push_back(std::move(*kept));
      } else {
        out.sign_in = SignIn::sign_in_again;
      }
    }
  };

  if (!inspected.exists && !unreadable) {
    no_op(FileRevision{});
    return {};
  }
  // A link in the recorded file's place leads to a file of the user's, or to the one the write
  // wrote where no path of the agent leads any more; or a file in that place is another volume's
  // (the written one gone): none is touched, and nothing the clean-up does depends on them.
  if (found.is == WrittenFile::Is::nowhere &&
      (std::ranges::find(inspected.reasons, RecoveryReason::linked) != inspected.reasons.end() ||
       regular_file(here.path, os))) {
    plan.drifted_agents = {agent};
    return {};
  }
  if (!inspected.reasons.empty()) {
    // Links that loop on the way to the file leave it unreadable and its folder unavailable: no
    // mode would get past them.
    if (follow_path(here.path, os).end == Way::End::loop) {
      return std::unexpected(link_loop_error(here.path));
    }
    const bool unwritable = std::ranges::any_of(inspected.reasons, [](RecoveryReason reason) {
      return reason == RecoveryReason::not_writable ||
             reason == RecoveryReason::parent_unavailable;
    });
    if (unwritable) {
      return std::unexpected(naming_agent_file(
          named(ErrorCode::ConfigNotWritable, "managed configuration is not writable", agent),
          here.path));
    }
    return std::unexpected(naming_agent_file(
        named(ErrorCode::ConfigInvalid, "managed configuration path is unsafe", agent),
        here.path));
  }

  auto read = read_keyed_revision(signer, here.path, modelconfig::kAgentFileKind, os);
  if (!read) {
    return std::unexpected(naming_agent_file(
        named(ErrorCode::ConfigInvalid, "managed configuration cannot be read", agent),
        here.path));
  }
  if (!read->revision.exists) {  // gone since the inspection
    no_op(std::move(read->revision));
    return {};
  }
  if (!path_writable(here.path)) {
    return std::unexpected(naming_agent_file(
        error(ErrorCode::ConfigNotWritable, "Agent configuration path is not writable"),
        here.path));
  }

  MarkReader marks(signer, agent, entry, os);
  const std::string_view content_now = read->content.view();
  const bool last_written = found.is != WrittenFile::Is::copy;
  const FoundContent found_content{
      signer,        agent,  entry,       recorded,
      here.path,     format, content_now, marks,
      last_written ? as_written(signer, recorded, content_now)
                   : marks.unedited(recorded, content_now),
      last_written};
  if (found.is == WrittenFile::Is::copy) here.prior_mode = read->revision.mode & 0777;
  auto cleaned_content = clean_content(found_content, plan.input.config, GiveBack::recorded,
                                       here.prior_mode ? Emptied::kept : Emptied::deleted);
  if (!cleaned_content) return std::unexpected(std::move(cleaned_content.error()));
  CleanupTransform* cleaned = &cleaned_content->transform;
  MembersJudged& judged = cleaned_content->judged;
  if (!judged.kept.empty()) out.kept.push_back(KeptFile{here.path, std::move(judged.kept)});
  for (const ValueRestore& restore : judged.restores) out.given_back.push_back(restore.owned_path);
  if (!judged.dropped.empty()) {
    out.dropped.push_back(KeptFile{here.path, std::move(judged.dropped)});
  }
  // After that: where the sign-in cannot come back, an auth.json left empty goes, since Codex
  // reads an empty one as a ChatGPT sign-in without its tokens, and none as not signed in. What
  // is said is of the file Codex reads: a copy of the written file, where there is one (it comes
  // after the file it copies).
  if (agent == Agent::codex && recorded.role == "auth") {
    const SignIn sign_in = codex_sign_in(found_content, *cleaned, os);
    out.sign_in = found.is == WrittenFile::Is::copy ? sign_in : std::max(out.sign_in, sign_in);
  }
  std::optional<secret::Bytes> content = secret::Bytes::adopt(std::move(cleaned->content));
  if (cleaned->delete_file) content.reset();

  if (!found_content.unedited) plan.drifted_agents = {agent};
  if (cleaned->removed.empty() && !cleaned->delete_file) return {};

  PlannedFile file =
      planned_rewrite(here.path, std::move(*read), agent, recorded.role, format, std::move(content));
  file.sensitive = agent != Agent::codex || recorded.role == "auth";
  // The bits the file had before the write come back, unless they were changed since the write
  // left them (a file that held the API key kept only its owner's bits); a file that has them
  // keeps them (a copy among them). A rollback still restores the bits found.
  if (here.prior_mode && !cleaned->delete_file) {
    const std::uint32_t prior = *here.prior_mode & 0777;
    const std::uint32_t now = file.source_revision.mode;
    if (now == prior || now == (file.sensitive ? (prior & 0700) : prior)) file.new_mode = prior;
  }
  add_cleaned(out, std::move(file), std::move(cleaned->removed));
  return {};
}

// Codex's config.toml at `path`, where Codex's `/import` copies Claude Code's "env" into
// `[shell_environment_policy.set]`: a copy of what a write of Claude Code (`entry`) set only where
// that table holds what only a write leaves there, its key or its router address (by the record's
// checks); then the members that write set are taken out of the table as out of a copy of the file
// it wrote, planned into `out` with `kImportedCopyWarning`. A member holding what the table held
// before the write (`LastAppliedAgent::import_before`) or a value the user set there since stays,
// named at its place in the table. Nothing comes back into it: the user's values that the write
// took from settings.json were never Codex's (a secret among them would be set in every command
// Codex runs, in a file others may read). Nothing where the table carries no key or router address
// of a write, or Codex's file cannot be read as TOML: it is not this clean-up's to judge.
std::expected<void, OperationError> plan_imported_copy(const modelconfig::TokenSigner& signer,
                                                       const LastAppliedAgent& entry,
                                                       const std::string& path, CleanupPlan& out,
                                                       fs::Os& os) {
  const LastAppliedFile* settings = record_of(entry, "config");
  if (settings == nullptr) return {};
  auto read = read_keyed_revision(signer, path, modelconfig::kAgentFileKind, os);
  if (!read || !read->revision.exists) return {};
  auto table = decode_toml(read->content.view());
  if (!table) return {};
  TomlTable* set = import_table(*table);
  if (set == nullptr) return {};
  const secret::Bytes content =
      secret::Bytes::adopt(json::write(imported_settings(set).value()));
  MarkReader marks(signer, Agent::claude, entry, os);
  if (!marks.marked_in(path, settings->role, content.view())) return {};
  const FoundContent found{signer,         Agent::claude, entry, *settings, path, Format::json,
                           content.view(), marks,         false, false,
                           entry.import_before ? &*entry.import_before : nullptr};
  auto cleaned_content =
      clean_content(found, out.plan.input.config, GiveBack::none, Emptied::deleted);
  if (!cleaned_content) return std::unexpected(std::move(cleaned_content.error()));
  CleanupTransform* cleaned = &cleaned_content->transform;
  if (cleaned->removed.empty()) return {};
  // The table as cleaned: its members that are no text as they were, the texts as left.
  auto left = cleaned->delete_file ? std::optional<secret::WipedJson>()
                                    : json_document(cleaned->content, Format::json);
  std::erase_if(*set, [](const auto& member) { return member.second.string() != nullptr; });
  const json::Value* kept_env = left ? left->value().find("env") : nullptr;
  if (kept_env != nullptr && kept_env->is_object()) {
    for (const json::Member& member : kept_env->as_object()) {
      if (member.value.is_string()) set->insert_or_assign(member.key, member.value.as_string());
    }
  }
  if (set->empty()) {
    table->at(std::string(kCodexImportTable)).table()->erase(std::string(kCodexImportSet));
  }
  auto text = encode_toml(*table);
  if (!text) {
    return std::unexpected(naming_agent_file(
        error(ErrorCode::ConfigInvalid, "Codex configuration cannot be written as TOML"), path));
  }
  // Each member kept named where it is in Codex's file.
  if (const auto& kept = cleaned_content->judged.kept; !kept.empty()) {
    KeptFile named{path, {}};
    for (const std::string& owned : kept) {
      const auto member = owned_member(Agent::claude, settings->role, owned);
      if (!member || member->empty()) continue;
      named.members.push_back(fmt::format("{}.{}.{}", kCodexImportTable, kCodexImportSet,
                                          member->back()));
    }
    std::ranges::sort(named.members);
    out.kept.push_back(std::move(named));
  }

  PlannedFile file = planned_rewrite(path, std::move(*read), Agent::claude, "config", Format::toml,
                                     secret::Bytes::adopt(std::move(*text)));
  file.warning = std::string(kImportedCopyWarning);
  // Codex's own file keeps its bits: it holds nothing of this system's once cleaned.
  file.new_mode = file.source_revision.mode & 0777;
  file.sensitive = true;
  add_cleaned(out, std::move(file), std::move(cleaned->removed));
  return {};
}

// The last-applied state file as the plan's last file: rewritten without the agent's entry, or
// deleted when nothing remains. `CleanupPlan::state_operation`, which the token binds, is the fate
// of the records alone: the running processes a clean-up finds, and the withheld keys kept while
// such a process runs, may keep the file, and they come and go between the preview and the
// clean-up.
std::expected<void, OperationError> plan_state_file(const stdfs::path& state_dir,
                                                    LastAppliedState remaining, CleanupPlan& out) {
  WritePlan& plan = out.plan;
  PlannedFile file;
  if (remaining.agents.empty() && remaining.left.empty() && remaining.running.empty() &&
      remaining.withheld.empty()) {
    file.operation = Operation::delete_;
  } else {
    auto bytes = sidecar_to_canonical(remaining);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() > kMaxSidecarBytes) {
      return std::unexpected(
          error(ErrorCode::ModelStateInvalid, "Agent model state could not be updated"));
    }
    file.operation = Operation::replace;
    file.render = render_kind::Raw{secret::Bytes::adopt(std::move(*bytes))};
  }
  out.state_operation = remaining.agents.empty() && remaining.left.empty() ? Operation::delete_
                                                                           : Operation::replace;
  file.source_path = file.target_path = file.backup_source = file.restore_from =
      state_path_text(state_dir);
  file.source_revision = file.target_revision = plan.state_revision;
  file.backup_content = secret::Bytes(plan.state_content.view());
  file.role = "state";
  file.backup_mode = file.target_mode = plan.state_mode;
  file.backup_required = true;
  file.scope = JournalScope::manager_state;
  file.format = Format::json;
  plan.previous_state = std::move(remaining);
  plan.files.push_back(std::move(file));
  return {};
}

FilePreview state_preview(const std::string& path, Operation operation) {
  FilePreview preview;
  preview.role = "state";
  preview.path = path;
  preview.operations = {operation};
  preview.backup_pattern = backup_pattern(path);
  preview.backup_required = true;
  preview.backup_sensitive = false;
  preview.sensitive = false;
  preview.format = Format::json;
  preview.operation = operation;
  return preview;
}

}  // namespace

std::expected<void, OperationError> ensure_cleanup_state_exists(const stdfs::path& state_dir,
                                                                Agent agent) {
  struct stat st{};
  if (::stat((state_dir / kSidecarFileName).c_str(), &st) == 0) return {};
  if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(not_managed(agent));
  return std::unexpected(naming_state_file(
      error(ErrorCode::ModelStateInvalid, "Agent model state cannot be read"), state_dir));
}

std::expected<TransactionLock, OperationError> acquire_cleanup_preview_lock(
    const stdfs::path& state_dir, Deadline deadline, fs::Os& os, fs::Waiter& waiter) {
  auto lock = acquire_existing_transaction_lock(state_dir, deadline, os, waiter);
  if (lock) return lock;
  if (lock.error().code == ErrorCode::AgentOperationBusy) return lock;
  return std::unexpected(
      error(ErrorCode::ModelStateInvalid, "Agent cleanup coordination state is invalid"));
}

namespace {

// Whether `found` carries what the last write (`marks`) left: moved or a copy, as
// `written_files_now` found it by the marks it holds; at its place, where it still holds one.
bool carries_write(const WrittenFile& found, MarkReader& marks) {
  switch (found.is) {
    case WrittenFile::Is::moved:
    case WrittenFile::Is::copy: return true;
    case WrittenFile::Is::recorded: return marks.carries_any(marks.entry().files[found.record], found.path);
    case WrittenFile::Is::nowhere: break;
  }
  return false;
}

// The folders the last write wrote in, each as the system follows its path: where a recorded file
// was written, that very folder (by its identity, where the record keeps it); and where a file
// carrying the write is found now (`carries_write`: the written folder of a record without the
// identity, the folder a written file moved to, a copy's). Never a recorded spelling that leads
// elsewhere now (a folder link re-pointed, a new folder of the user's made where the written one
// was, a ".." after a linked folder).
std::vector<std::string> written_folders(const WrittenNow& written, MarkReader& marks, fs::Os& os) {
  std::vector<std::string> folders;
  for (const LastAppliedFile& recorded : marks.entry().files) {
    const std::string folder = located_folder(recorded_place(recorded, os), os);
    if (recorded.folder && folder_identity(folder, os) == recorded.folder) add_path(folders, folder, os);
  }
  for (const WrittenFile& found : written.files) {
    if (carries_write(found, marks)) add_path(folders, located_folder(found.path, os), os);
  }
  return folders;
}

// The Codex homes the record of the last write names: the written folders, and Codex's home as it
// names it now (CODEX_HOME's folder, or ~/.codex, as the system follows it) where it reads one of
// the files carrying the write there (its files may be links into another folder).
std::vector<std::string> codex_homes_named(const WrittenNow& written, const AgentNow& now,
                                           MarkReader& marks, fs::Os& os) {
  std::vector<std::string> homes = written_folders(written, marks, os);
  const bool reads_one = std::ranges::any_of(written.files, [&](const WrittenFile& found) {
    return carries_write(found, marks) &&
           std::ranges::any_of(now.files, [&](const auto& file) { return same_file_path(file.second, found.path, os); });
  });
  if (reads_one && now.state) {
    for (const std::string& path : {now.state->path, now.state->auth_path}) {
      if (!path.empty()) add_path(homes, located_folder(path, os), os);
    }
  }
  return homes;
}

// The places of the recorded files gone since, within a written folder (`written_folders`): an
// agent that read one there may still hold what it held (Codex's auth.json after its logout).
std::vector<std::string> gone_in_written_folders(const LastAppliedAgent& entry,
                                                 const WrittenNow& written, MarkReader& marks,
                                                 fs::Os& os) {
  const std::vector<std::string> folders = written_folders(written, marks, os);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const bool carried = std::ranges::any_of(written.files, [&](const WrittenFile& found) {
      return found.record == i && found.is != WrittenFile::Is::nowhere;
    });
    const std::string place = recorded_place(entry.files[i], os);
    const std::string folder = located_folder(place, os);
    if (carried || regular_file(located_path(place, os), os) ||
        std::ranges::none_of(folders, [&](const std::string& f) { return same_file_path(f, folder, os); })) {
      continue;
    }
    out.push_back((stdfs::path(folder) / stdfs::path(place).filename()).string());
  }
  return out;
}

// The record a clean-up keeps where the folders of some of the files the last write wrote were
// moved away or removed (`moved_away`): the agent's entry as it was, with those files alone.
LastAppliedAgent kept_for_moved_away(const LastAppliedAgent& entry,
                                     const std::vector<LeftFile>& moved_away) {
  LastAppliedAgent kept = entry;
  kept.earlier.clear();
  std::erase_if(kept.files, [&](const LastAppliedFile& file) {
    return std::ranges::find(moved_away, file.path, &LeftFile::path) == moved_away.end();
  });
  return kept;
}

// The files of an earlier write whose folder had moved away before a later write (`earlier`):
// each found in that folder, where the agent's files or its running sessions lead, is cleaned
// there by what that write left, unless the clean-up cleans that file already; the rest are named
// as moved away, returned so.
std::expected<std::vector<LeftFile>, OperationError> plan_earlier(
    const modelconfig::TokenSigner& signer, Agent agent, const LastAppliedAgent& earlier,
    const AgentNow& now, CleanupPlan& out, fs::Os& os) {
  WrittenNow written = earlier_files_now(agent, earlier, now.files, now.sessions, os);
  for (const WrittenFile& found : written.files) {
    const bool planned = std::ranges::any_of(out.plan.files, [&](const PlannedFile& file) {
      return same_file_path(file.target_path, found.path, os);
    });
    if (planned) continue;
    if (auto cleaned = plan_recorded_file(signer, agent, earlier, earlier.files[found.record], found,
                                          now.files, out, os);
        !cleaned) {
      return std::unexpected(std::move(cleaned.error()));
    }
    if (agent == Agent::codex) add_path(out.codex_homes, located_folder(found.path, os), os);
  }
  return std::move(written.moved_away);
}

}  // namespace

std::expected<CleanupPlan, OperationError> build_cleanup_plan(
    const modelconfig::TokenSigner& signer, const stdfs::path& state_dir,
    std::string_view key_generation, Agent agent, const AgentNow& now, fs::Os& os) {
  auto snapshot = read_sidecar(signer, state_dir, key_generation, os);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  LastAppliedState remaining = std::move(snapshot->state);
  const auto found = remaining.agents.find(agent);
  if (found == remaining.agents.end()) return std::unexpected(not_managed(agent));
  const LastAppliedAgent entry = std::move(found->second);
  remaining.agents.erase(found);
  // The processes the agent's last operation found: this clean-up names those it finds itself,
  // and keeps the records of those that still run.
  std::vector<AgentProcess> running;
  if (const auto recorded = remaining.running.find(agent); recorded != remaining.running.end()) {
    running = std::move(recorded->second);
    remaining.running.erase(recorded);
  }

  auto config = saved_config(agent, entry.model_config);
  if (!config) return std::unexpected(std::move(config.error()));

  CleanupPlan out;
  WritePlan& plan = out.plan;
  plan.input.config = std::move(*config);
  plan.input.api_key = secret::SecretString(std::string(kRedactedApiKey));
  plan.input.replace_opencode_model = false;
  plan.agent_plans = {AgentPlan{ConfigMode::merge, agent}};
  plan.agents = {agent};
  plan.catalog = placeholder_catalog(agent);
  plan.model_config = "{}";
  plan.state_revision = std::move(snapshot->revision);
  plan.state_content = std::move(snapshot->content);
  plan.state_mode = snapshot->mode;

  if (now.state) {
    MarkReader last(signer, agent, entry, os);
    if (auto refused = standing_refusal(*now.state, &last, true, os)) {
      return std::unexpected(std::move(*refused));
    }
  }
  auto written = written_files_now(signer, agent, entry, now.files, now.merged, os, now.sessions);
  if (!written) return std::unexpected(std::move(written.error()));
  for (const WrittenFile& found : written->files) {
    if (auto planned = plan_recorded_file(signer, agent, entry, entry.files[found.record], found,
                                          now.files, out, os);
        !planned) {
      return std::unexpected(std::move(planned.error()));
    }
  }
  // Where another agent copied this one's settings on a command of its own. Codex's background
  // service there read them with the rest of Codex's configuration: stopped as Codex's own
  // clean-up stops it.
  for (const ImportedCopy& copy : now.imported) {
    if (std::ranges::any_of(out.plan.files, [&](const PlannedFile& file) {
          return same_file_path(file.target_path, copy.path, os);
        })) {
      continue;
    }
    const std::size_t planned_before = out.plan.files.size();
    if (auto planned = plan_imported_copy(signer, entry, copy.path, out, os); !planned) {
      return std::unexpected(std::move(planned.error()));
    }
    if (out.plan.files.size() > planned_before) add_path(out.codex_homes, copy.home, os);
  }
  MarkReader marks(signer, agent, entry, os);
  if (agent == Agent::codex) out.codex_homes = codex_homes_named(*written, now, marks, os);
  out.gone = gone_in_written_folders(entry, *written, marks, os);
  out.since = entry.since;
  for (const LastAppliedFile& file : entry.files) out.named.push_back(clean_path(file.path));
  out.running = std::move(running);
  out.left = std::move(written->left);
  out.untold = std::move(written->untold);
  out.unreached = std::move(written->unreached);
  out.moved_away = std::move(written->moved_away);
  // The records kept of files whose folder went: the last write's first, then earlier writes'.
  std::vector<LastAppliedAgent> kept;
  if (!out.moved_away.empty()) kept.push_back(kept_for_moved_away(entry, out.moved_away));
  for (const LastAppliedAgent& earlier : entry.earlier) {
    auto moved = plan_earlier(signer, agent, earlier, now, out, os);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (moved->empty()) continue;
    kept.push_back(kept_for_moved_away(earlier, *moved));
    std::ranges::move(*moved, std::back_inserter(out.moved_away));
  }
  // Files left holding marks of this system's, or out of reach and perhaps holding them, are told
  // by the record's checks of keys and addresses: detection keeps telling them as the clean-up
  // does, until the agent's next write. Files whose folder went keep the record itself.
  if (!kept.empty()) {
    LastAppliedAgent record = std::move(kept.front());
    record.earlier.assign(std::make_move_iterator(kept.begin() + 1), std::make_move_iterator(kept.end()));
    remaining.agents.insert_or_assign(agent, std::move(record));
  } else if ((!out.left.empty() || !out.unreached.empty()) &&
             (!entry.keys.empty() || !entry.routers.empty())) {
    remaining.left.insert_or_assign(
        agent, LeftChecks{newest(entry.keys, kMaxMarkChecks), newest(entry.routers, kMaxMarkChecks)});
  }
  if (auto state = plan_state_file(state_dir, std::move(remaining), out); !state) {
    return std::unexpected(std::move(state.error()));
  }
  return out;
}

std::expected<void, OperationError> record_processes(const stdfs::path& state_dir,
                                                    std::vector<AgentProcess> processes,
                                                    CleanupPlan& plan) {
  if (plan.plan.agents.size() != 1 || plan.plan.files.empty()) return {};
  LastAppliedState remaining = std::move(plan.plan.previous_state);
  const Agent agent = plan.plan.agents.front();
  if (processes.empty()) {
    remaining.running.erase(agent);
  } else {
    remaining.running.insert_or_assign(agent, std::move(processes));
  }
  plan.plan.files.pop_back();
  return plan_state_file(state_dir, std::move(remaining), plan);
}

std::expected<void, OperationError> plan_copy_cleaning(const modelconfig::TokenSigner& signer,
                                                       Agent agent, const LastAppliedAgent& entry,
                                                       const LastAppliedFile& recorded,
                                                       const std::string& path, WritePlan& plan,
                                                       fs::Os& os, CopyKind kind) {
  const Format format = recorded_format(agent, recorded.role, path);
  const auto refused = [&](ErrorCode code, std::string_view rest) {
    return std::unexpected(naming_agent_file(named(code, rest, agent), path));
  };
  if (follow_path(path, os).end == Way::End::loop) return std::unexpected(link_loop_error(path));
  if (!path_writable(path)) {
    return refused(ErrorCode::ConfigNotWritable, "managed configuration is not writable");
  }
  auto read = read_keyed_revision(signer, path, modelconfig::kAgentFileKind, os);
  if (!read || !read->revision.exists) {
    return refused(ErrorCode::ConfigInvalid, "managed configuration cannot be read");
  }
  auto config = saved_config(agent, entry.model_config);
  if (!config) return std::unexpected(std::move(config.error()));
  if (agent == Agent::codex && !config->codex) {
    return std::unexpected(error(ErrorCode::ConfigInvalid, "saved Codex configuration is invalid"));
  }
  // A value the user set in the copy since stays there, as in every file a clean-up cleans.
  MarkReader marks(signer, agent, entry, os);
  const FoundContent found{signer,       agent, entry, recorded, path, format, read->content.view(),
                           marks,        marks.unedited(recorded, read->content.view())};
  // A copy the agent keeps without reading it gets the user's values back, as the clean-up gives
  // them back: nothing else stands for them there. The user made the copy (or the agent did):
  // emptied, it stays, with the bits it has.
  auto cleaned_content =
      clean_content(found, *config,
                    kind == CopyKind::kept_by_agent ? GiveBack::recorded : GiveBack::none,
                    Emptied::kept);
  if (!cleaned_content) return std::unexpected(std::move(cleaned_content.error()));
  CleanupTransform* cleaned = &cleaned_content->transform;
  if (!found.unedited) plan.drifted_agents.push_back(agent);

  PlannedFile file =
      planned_rewrite(path, std::move(*read), agent, std::string(kCopyRole), format,
                      secret::Bytes::adopt(std::move(cleaned->content)));
  file.warning =
      std::string(kind == CopyKind::kept_by_agent ? kAgentCopyWarning : kCopyWarning);
  if (kind == CopyKind::kept_by_agent) file.new_mode = file.source_revision.mode & 0777;
  file.sensitive = true;
  plan.files.push_back(std::move(file));
  return {};
}

modelconfig::CleanupRevisionFile cleanup_revision_file(const PlannedFile& file,
                                                       std::vector<std::string> removed_paths) {
  modelconfig::CleanupRevisionFile entry;
  entry.role = file.role;
  entry.source_path = clean_path(file.source_path);
  entry.target_path = clean_path(file.target_path);
  entry.operation = std::string(operation_name(file.operation));
  entry.backup_required = file.backup_required;
  // Cleaned like the two paths it must equal: a record keeps its path as the agent's variable
  // spelled it ("//", "/./", ".."), and a write recorded so must still clean up.
  if (file.backup_required && !file.backup_source.empty()) {
    entry.backup_source = clean_path(file.backup_source);
  }
  entry.source_revision = file.source_revision;
  entry.target_revision = file.target_revision;
  entry.removed_paths = std::move(removed_paths);
  return entry;
}

std::expected<std::string, OperationError> cleanup_token_for_plan(
    const modelconfig::TokenSigner& signer, const CleanupPlan& plan) {
  const OperationError failed =
      error(ErrorCode::ModelStateInvalid, "Agent cleanup revision token could not be created");
  if (plan.plan.agents.size() != 1) return std::unexpected(failed);
  modelconfig::CleanupRevisionClaims claims;
  claims.agent = plan.plan.agents.front();
  claims.files = plan.cleanup_files;
  claims.state_operation = std::string(operation_name(plan.state_operation));
  claims.state_revision = plan.plan.state_revision;
  claims.managed_config_drift = !plan.plan.drifted_agents.empty();
  claims.sign_in = std::string(sign_in_name(plan.sign_in));
  // Each file on a volume nothing tells from the one written, with the mount the preview saw
  // there: the approval holds for that mount, and another put there since is asked about anew.
  for (const UntoldFile& file : plan.untold) {
    std::string asked = clean_path(file.path);
    if (!file.seen.empty()) asked += " on " + file.seen;
    claims.untold.push_back(std::move(asked));
  }
  auto token = modelconfig::sign_cleanup_revision(signer, claims);
  if (!token) return std::unexpected(failed);
  return std::move(*token);
}

std::expected<CleanupPreview, OperationError> cleanup_preview_for_plan(
    const modelconfig::TokenSigner& signer, const stdfs::path& state_dir,
    const CleanupPlan& plan) {
  auto token = cleanup_token_for_plan(signer, plan);
  if (!token) return std::unexpected(std::move(token.error()));

  CleanupPreview preview;
  preview.revision_token = std::move(*token);
  const std::string state_path = state_path_text(state_dir);
  preview.state_change = state_preview(
      state_path, plan.plan.files.empty() ? plan.state_operation : plan.plan.files.back().operation);
  preview.state_backup = state_preview(state_path, Operation::backup);
  for (const PlannedFile& file : plan.plan.files) {
    if (file.scope != JournalScope::agent) continue;
    FilePreview shown;
    shown.role = file.role;
    shown.path = file.target_path;
    shown.operations = {file.operation};
    shown.backup_pattern = backup_pattern(file.backup_source);
    shown.backup_required = true;
    shown.backup_sensitive = true;
    shown.sensitive = file.sensitive;
    shown.warning = file.warning;
    shown.format = file.format;
    shown.operation = file.operation;
    preview.files.push_back(std::move(shown));
    if (const auto removed = plan.removed_by_path.find(file.target_path);
        removed != plan.removed_by_path.end()) {
      preview.removed_paths.insert(preview.removed_paths.end(), removed->second.begin(),
                                   removed->second.end());
    }
  }
  const auto ascending = [](std::vector<std::string>& paths) {
    std::ranges::sort(paths);
    paths.erase(std::ranges::unique(paths).begin(), paths.end());
  };
  ascending(preview.removed_paths);
  preview.given_back = plan.given_back;
  ascending(preview.given_back);
  preview.managed_config_drift = !plan.plan.drifted_agents.empty();
  preview.agent = plan.plan.agents.empty() ? Agent::claude : plan.plan.agents.front();
  preview.left = plan.left;
  preview.kept = plan.kept;
  preview.dropped = plan.dropped;
  preview.untold = plan.untold;
  preview.unreached = plan.unreached;
  preview.moved_away = plan.moved_away;
  preview.sign_in = plan.sign_in;
  return preview;
}

}  // namespace quorlane::agent
