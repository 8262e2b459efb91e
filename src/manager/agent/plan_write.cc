#include "manager/agent/plan_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/json_secret.h"
#include "common/never_destroyed.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/marks.h"
#include "manager/agent/located.h"
#include "manager/agent/output.h"
#include "manager/agent/paths.h"
#include "manager/agent/plan_cleanup.h"
#include "manager/agent/detect.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "manager/agent/replaced.h"
#include "manager/agent/revision.h"
#include "manager/agent/sign_in.h"
#include "manager/agent/toml.h"
#include "manager/agent/url.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

namespace stdfs = std::filesystem;

OperationError config_invalid(std::string message) {
  return OperationError(ErrorCode::ConfigInvalid, std::move(message));
}
// "<display name> <rest>".
OperationError agent_error(ErrorCode code, Agent agent, std::string_view rest) {
  std::string message(display_name(agent));
  message += ' ';
  message += rest;
  return OperationError(code, std::move(message));
}
OperationError agent_invalid(Agent agent, std::string_view rest) {
  return agent_error(ErrorCode::ConfigInvalid, agent, rest);
}
OperationError not_writable() {
  return OperationError(ErrorCode::ConfigNotWritable, "Agent configuration path is not writable");
}

bool writable(std::string_view path) { return path_writable(stdfs::path(path)); }

bool has_reason(const std::vector<RecoveryReason>& reasons, RecoveryReason reason) {
  return std::ranges::find(reasons, reason) != reasons.end();
}

// One object of an agent's own file; it may hold an API key, so it is wiped when released.
std::optional<SecretDocument> parse_object(std::string_view bytes) {
  auto value = decode_object(bytes);
  if (!value) return std::nullopt;
  return SecretDocument(std::move(*value));
}

// The object of an opencode file: comments and trailing commas removed first for JSONC.
std::optional<SecretDocument> parse_opencode(std::string_view bytes, bool jsonc) {
  if (!jsonc) return parse_object(bytes);
  auto stripped = strip_jsonc(bytes);
  if (!stripped) return std::nullopt;
  auto document = parse_object(*stripped);
  secret::wipe(*stripped);
  return document;
}

std::optional<TomlTable> parse_toml(std::string_view bytes) {
  auto table = decode_toml(bytes);
  if (!table) return std::nullopt;
  return std::move(*table);
}

const json::Object& object_or_empty(const std::optional<SecretDocument>& document) {
  static const json::Object& kEmpty = never_destroyed<json::Object>();
  if (!document || !document->value().is_object()) return kEmpty;
  return document->value().as_object();
}

}  // namespace

namespace {

// Whether `path` (canonical) lies in `dir` or is `dir`.
bool lies_in(const stdfs::path& path, const stdfs::path& dir) {
  std::error_code error;
  stdfs::path base = stdfs::weakly_canonical(dir, error);
  if (error || base.empty()) return false;
  if (!base.has_filename()) base = base.parent_path();  // a trailing separator
  return std::mismatch(base.begin(), base.end(), path.begin(), path.end()).first == base.end();
}

// Whether `file` is one of the files in `own_dirs` under another name (a hard link): its device
// and inode are those of a regular file there. A file with a single name is no other file.
bool one_of_our_files(const struct stat& file, std::span<const stdfs::path> own_dirs) {
  if (file.st_nlink < 2 || !S_ISREG(file.st_mode)) return false;
  for (const stdfs::path& dir : own_dirs) {
    std::error_code error;
    for (auto it = stdfs::recursive_directory_iterator(
             dir, stdfs::directory_options::skip_permission_denied, error);
         !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
      struct stat ours {};
      if (::lstat(it->path().c_str(), &ours) == 0 && S_ISREG(ours.st_mode) &&
          ours.st_dev == file.st_dev && ours.st_ino == file.st_ino) {
        return true;
      }
    }
  }
  return false;
}

constexpr std::string_view kUnfollowable = "Agent configuration link cannot be followed";

std::unexpected<OperationError> unfollowable() {
  return std::unexpected(config_invalid(std::string(kUnfollowable)));
}

// Whether the file at `resolved` (no link left in its folders) may be written for an agent: not
// in this system's own directories, and, when it exists, not one of their files by another name.
// A refusal names the file and `kOwnDirsRule`; it blames a link only when `linked` (the agent's
// path is itself a link that leads there).
std::expected<void, OperationError> outside_own_dirs(const stdfs::path& resolved, bool linked,
                                                     std::span<const stdfs::path> own_dirs) {
  struct stat st {};
  const bool ours =
      std::ranges::any_of(own_dirs, [&](const stdfs::path& dir) { return lies_in(resolved, dir); }) ||
      (::stat(resolved.c_str(), &st) == 0 && one_of_our_files(st, own_dirs));
  if (!ours) return {};
  return std::unexpected(OperationError(
      ErrorCode::ConfigInvalid,
      std::string(linked ? kUnfollowable : kOwnDirsMessage),
      path_text(resolved), std::string(kOwnDirsRule)));
}

// The file a link leads to (canonical; a file to be created when the link dangles), judged: not
// in this system's own directories, and the effective user's own (the folder's, for a file to be
// created), so that a write never takes over another user's file nor puts the key beside it.
std::expected<std::string, OperationError> judged_target(const stdfs::path& target, bool exists,
                                                         std::span<const stdfs::path> own_dirs) {
  if (auto outside = outside_own_dirs(target, true, own_dirs); !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  struct stat st {};
  const stdfs::path& owned = exists ? target : target.parent_path();
  if (::stat(owned.c_str(), &st) != 0) return unfollowable();
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(OperationError(ErrorCode::ConfigNotWritable,
                                          "Agent configuration link leads to another user's file",
                                          path_text(target), std::string(kOwnerRule)));
  }
  return path_text(target);
}

// A path whose last name is no link, judged by where its folders lead: a folder kept as a link
// (or a configuration folder set inside one) must not lead into this system's own directories,
// and the file must not be one of their files under another name. The path itself comes back;
// folders that do not exist yet are judged by the nearest one that does.
std::expected<std::string, OperationError> judged_path(const std::string& path,
                                                       std::span<const stdfs::path> own_dirs) {
  const stdfs::path given(path);
  std::error_code error;
  const stdfs::path folder = stdfs::weakly_canonical(
      given.has_parent_path() ? given.parent_path() : stdfs::path("."), error);
  if (error) return path;  // a folder that cannot be examined: the usual checks refuse the path
  if (auto outside = outside_own_dirs(folder / given.filename(), false, own_dirs); !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  return path;
}

}  // namespace

std::expected<std::string, OperationError> write_through_links(
    const std::string& path, std::span<const stdfs::path> own_dirs, fs::Os& os) {
  const Way way = follow_path(path, os);
  if (auto refused = way_refusal(way, path)) return std::unexpected(std::move(*refused));
  struct stat st {};
  // No link at the end: the usual checks follow.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return judged_path(path, own_dirs);
  // The file it leads to, or the file a dangling link names, to be created in its folder.
  if (way.end != Way::End::file) return unfollowable();
  return judged_target(way.real, way.exists, own_dirs);
}

CurrentFiles files_through_links(const State& state, std::span<const stdfs::path> own_dirs,
                                 fs::Os& os) {
  CurrentFiles out;
  const auto add = [&](std::string_view role, const std::string& path) {
    if (path.empty()) return;
    if (auto through = write_through_links(path, own_dirs, os)) out.emplace(role, *through);
  };
  add("config", state.path);
  add("auth", state.auth_path);
  return out;
}

namespace {

// The agent's state with its configuration paths written through their links (the plan reads,
// backs up, journals and replaces the files they lead to, in those files' own folders, and the
// links stay); `linked` tells whether either was a link.
std::expected<State, OperationError> through_links(State state, bool& linked,
                                                   std::span<const stdfs::path> own_dirs,
                                                   fs::Os& os) {
  auto path = write_through_links(state.path, own_dirs, os);
  if (!path) return std::unexpected(std::move(path.error()));
  linked = *path != state.path;
  state.path = std::move(*path);
  if (!state.auth_path.empty()) {
    auto auth = write_through_links(state.auth_path, own_dirs, os);
    if (!auth) return std::unexpected(std::move(auth.error()));
    linked = linked || *auth != state.auth_path;
    state.auth_path = std::move(*auth);
  }
  return state;
}

// Where an opencode merge reads from and writes to. A JSONC file named by OPENCODE_CONFIG is
// normalised in place; any other JSONC file migrates to "opencode.json" beside it, unless that
// name is taken, or the JSONC file is gone and "opencode.json" is what there is to merge.
struct OpenCodePaths {
  std::string source;
  std::string target;
  bool jsonc = false;  // comments are stripped and strict JSON is written
};
std::expected<OpenCodePaths, OperationError> opencode_merge_paths(const State& state,
                                                                  bool in_place) {
  OpenCodePaths paths{state.path, state.path, has_jsonc_extension(stdfs::path(state.path))};
  if (!paths.jsonc || in_place) return paths;
  const stdfs::path parent = stdfs::path(paths.source).parent_path();
  if (!parent.empty()) paths.target = path_text(parent / "opencode.json");
  struct stat st {};
  if (::lstat(paths.source.c_str(), &st) == 0) {
    if (::lstat(paths.target.c_str(), &st) == 0 || errno != ENOENT) {
      return std::unexpected(config_invalid("opencode JSONC migration target already exists"));
    }
    return paths;
  }
  if (errno != ENOENT) {
    return std::unexpected(config_invalid("opencode JSONC source cannot be inspected"));
  }
  if (::stat(paths.target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(config_invalid("opencode target cannot be inspected"));
    }
    paths.source = paths.target;  // nothing to migrate: the merge works on opencode.json
  } else if (errno != ENOENT) {
    return std::unexpected(config_invalid("opencode target cannot be inspected"));
  }
  return paths;
}

struct Planner {
  const modelconfig::TokenSigner& signer;
  const RenderInput& input;
  const LastAppliedState& previous;
  fs::Os& os;
  std::span<const stdfs::path> own_dirs;

  std::expected<RevisionRead, OperationError> read(std::string_view path,
                                                   const OperationError& failure) const {
    auto result = read_keyed_revision(signer, stdfs::path(path), modelconfig::kAgentFileKind, os);
    if (!result) return std::unexpected(failure);
    return result;
  }

  // A file that must be a JSON object when it exists; a missing one gives no document.
  struct ObjectRead {
    RevisionRead read;
    std::optional<SecretDocument> document;
  };
  std::expected<ObjectRead, OperationError> read_object(std::string_view path,
                                                        std::string_view unreadable,
                                                        std::string_view not_object) const {
    auto read = this->read(path, config_invalid(std::string(unreadable)));
    if (!read) return std::unexpected(read.error());
    ObjectRead out{std::move(*read), std::nullopt};
    if (out.read.revision.exists) {
      out.document = parse_object(out.read.content);
      if (!out.document) return std::unexpected(config_invalid(std::string(not_object)));
    }
    return out;
  }

  std::expected<std::vector<PlannedFile>, OperationError> rebuild(const State& state) const {
    std::vector<PlannedFile> files;
    const OperationError unavailable = agent_invalid(state.agent, "recovery state is unavailable");
    for (const RecoveryFileState& entry : state.recovery.files) {
      auto read = this->read(entry.path, unavailable);
      if (!read) return std::unexpected(read.error());
      if (read->revision.exists != entry.exists) return std::unexpected(unavailable);
      PlannedFile file = planned_from_read(entry.path, std::move(*read), state.agent);
      switch (state.agent) {
        case Agent::claude: file.render = render_kind::ClaudeFragment{}; break;
        case Agent::opencode: file.render = render_kind::OpenCodeFragment{}; break;
        case Agent::codex:
          if (entry.role == "config") {
            file.render = render_kind::CodexFragment{};
          } else {
            file.render = render_kind::CodexAuthFragment{};
          }
          break;
      }
      file.warning = std::string(kRebuildWarning);
      file.role = entry.role;
      file.sensitive = entry.role == "auth" || state.agent != Agent::codex;
      file.backup_required = entry.exists;
      file.syntax_invalid = has_reason(entry.reasons, RecoveryReason::syntax_invalid);
      file.format = state.agent == Agent::opencode ? Format::json : entry.format;
      files.push_back(std::move(file));
    }
    if (state.agent == Agent::codex && files.size() == 2) {
      files[0].companion_exists = files[1].source_revision.exists;
      files[1].companion_exists = files[0].source_revision.exists;
    }
    return files;
  }

  std::expected<std::vector<PlannedFile>, OperationError> merge_claude(const State& state) const {
    if (!writable(state.path)) return std::unexpected(not_writable());
    auto read = read_object(state.path, "Claude Code configuration cannot be read",
                            "Claude Code configuration is not a JSON object");
    if (!read) return std::unexpected(read.error());
    std::optional<SecretDocument> document = std::move(read->document);
    PlannedFile file = planned_from_read(state.path, std::move(read->read), Agent::claude);
    file.preserves = {std::string(kClaudePreserve)};
    render_kind::ClaudeMerge render;
    render.obsolete_keys = obsolete_claude_env(previous, input);
    if (document) render.document = std::move(*document);
    file.render = std::move(render);
    file.role = "config";
    file.sensitive = true;
    file.format = Format::json;
    std::vector<PlannedFile> files;
    files.push_back(std::move(file));
    return files;
  }

  // A JSONC file reached through a link is normalised in place, like one OPENCODE_CONFIG names:
  // a migration would leave the link naming the old file.
  std::expected<std::vector<PlannedFile>, OperationError> merge_opencode(const State& state,
                                                                         bool linked) const {
    const bool in_place = state.env_override || linked;
    auto paths = opencode_merge_paths(state, in_place);
    if (!paths) return std::unexpected(std::move(paths.error()));
    const std::string& source = paths->source;
    const std::string& target = paths->target;
    const bool jsonc = paths->jsonc;
    std::string warning;
    if (jsonc) {
      warning = std::string(in_place ? kOpenCodeInPlaceWarning : kOpenCodeMigrationWarning);
    }
    if (!writable(source) || !writable(target)) return std::unexpected(not_writable());
    auto read = this->read(source, config_invalid("opencode configuration cannot be read"));
    if (!read) return std::unexpected(read.error());
    std::optional<SecretDocument> document;
    if (read->revision.exists) {
      if (jsonc) {
        auto stripped = strip_jsonc(read->content);
        if (!stripped) return std::unexpected(config_invalid("opencode JSONC configuration is invalid"));
        document = parse_object(*stripped);
        secret::wipe(*stripped);
      } else {
        document = parse_object(read->content);
      }
      if (!document) {
        return std::unexpected(config_invalid("opencode configuration is not a JSON object"));
      }
      const json::Value* provider = document->value().find("provider");
      if (provider != nullptr && !provider->is_null() && !provider->is_object()) {
        return std::unexpected(config_invalid("opencode provider field is not an object"));
      }
    }
    const bool source_exists = read->revision.exists;
    PlannedFile file = planned_from_read(source, std::move(*read), Agent::opencode);
    if (target != source) {
      auto target_read = this->read(target, config_invalid("opencode target cannot be read"));
      if (!target_read) return std::unexpected(target_read.error());
      file.target_path = target;
      file.target_revision = std::move(target_read->revision);
      file.target_mode = target_read->write_mode;
      file.operation = file.target_revision.exists ? Operation::replace : Operation::create;
    }
    // Only a JSONC file that exists is normalised or migrated; no warning when paths are equal
    // outside OPENCODE_CONFIG.
    if (!jsonc || !source_exists || (!in_place && file.target_path == source)) {
      warning.clear();
    }
    file.warning = std::move(warning);
    file.preserves = {std::string(kOpenCodePreserveRoot), std::string(kOpenCodePreserveProviders)};
    render_kind::OpenCodeMerge render;
    if (document) render.document = std::move(*document);
    render.replace_model = input.replace_opencode_model;
    file.render = std::move(render);
    file.role = "config";
    file.sensitive = true;
    file.format = jsonc ? Format::json : state.format;
    std::vector<PlannedFile> files;
    files.push_back(std::move(file));
    return files;
  }

  std::expected<std::vector<PlannedFile>, OperationError> merge_codex(const State& state) const {
    if (!writable(state.path) || !writable(state.auth_path)) return std::unexpected(not_writable());
    auto config = this->read(state.path, config_invalid("Codex configuration cannot be read"));
    if (!config) return std::unexpected(config.error());
    TomlTable table;
    if (config->revision.exists) {
      auto parsed = parse_toml(config->content);
      if (!parsed) return std::unexpected(config_invalid("Codex configuration is invalid TOML"));
      table = std::move(*parsed);
    }
    auto auth_read = read_object(state.auth_path, "Codex auth configuration cannot be read",
                                 "Codex auth configuration is invalid JSON");
    if (!auth_read) return std::unexpected(auth_read.error());
    std::optional<SecretDocument> auth_document = std::move(auth_read->document);
    RevisionRead* auth = &auth_read->read;
    auto assessment = assess_codex_merge(table, object_or_empty(auth_document));
    if (!assessment) return std::unexpected(assessment.error());

    const bool config_exists = config->revision.exists;
    const bool auth_exists = auth->revision.exists;
    std::string text(config->content.view());
    PlannedFile config_file = planned_from_read(state.path, std::move(*config), Agent::codex);
    config_file.preserves = {std::string(kCodexPreserve)};
    config_file.render = render_kind::CodexMerge{std::move(text),
                                                 obsolete_codex_optional(previous, input),
                                                 assessment->historical};
    config_file.role = "config";
    config_file.sensitive = false;
    config_file.companion_exists = auth_exists;
    config_file.format = Format::toml;

    PlannedFile auth_file = planned_from_read(state.auth_path, std::move(*auth), Agent::codex);
    // Said only where Codex's login changes: a key put into a file already holding one changes
    // nothing of how Codex signs in.
    if (assessment->auth_rewrite) auth_file.warning = std::string(kCodexAuthWarning);
    auth_file.render = render_kind::CodexAuthMerge{std::move(auth_document)};
    auth_file.role = "auth";
    auth_file.sensitive = true;
    auth_file.companion_exists = config_exists;
    auth_file.format = Format::json;

    std::vector<PlannedFile> files;
    files.push_back(std::move(config_file));
    files.push_back(std::move(auth_file));
    return files;
  }

  std::expected<std::vector<PlannedFile>, OperationError> plan_agent(
      const AgentPlan& agent_plan, const std::map<Agent, State>& states) const {
    const auto found = states.find(agent_plan.agent);
    if (found == states.end() || !found->second.detected) {
      return std::unexpected(agent_error(ErrorCode::AgentNotFound, agent_plan.agent, "is not detected"));
    }
    // What stands in the way comes first, in the order detection names it.
    const auto entry = previous.agents.find(agent_plan.agent);
    std::optional<MarkReader> last;
    if (entry != previous.agents.end()) last.emplace(signer, agent_plan.agent, entry->second, os);
    if (auto refused = standing_refusal(found->second, last ? &*last : nullptr, false, os,
                                        input.router_base_url)) {
      return std::unexpected(std::move(*refused));
    }
    if (agent_plan.mode == ConfigMode::rebuild) {
      const State& state = found->second;
      if (auto valid = validate_rebuild_state(state); !valid) {
        return std::unexpected(std::move(valid.error()));
      }
      // A rebuilt file is no link (see above), but its folders may be, or it may be one of our
      // own files by another name: the judgement is the one a merge gets.
      bool linked = false;
      if (auto judged = through_links(state, linked, own_dirs, os); !judged) {
        return std::unexpected(std::move(judged.error()));
      }
      return rebuild(state);
    }
    bool linked = false;
    auto through = through_links(found->second, linked, own_dirs, os);
    if (!through) return std::unexpected(std::move(through.error()));
    const State& state = *through;
    if (state.invalid) return std::unexpected(agent_invalid(state.agent, "configuration is invalid"));
    switch (state.agent) {
      case Agent::claude: return merge_claude(state);
      case Agent::opencode: return merge_opencode(state, linked);
      case Agent::codex: return merge_codex(state);
    }
    return std::unexpected(agent_invalid(state.agent, "configuration is invalid"));
  }

};

// The members at which `after` differs from `before` (names from the root), appended to `out`:
// where both sides hold objects or one holds none, each member within; elsewhere the member whole.
void differing(const json::Value* before, const json::Value* after, std::vector<std::string>& at,
               std::vector<std::vector<std::string>>& out) {
  const auto object = [](const json::Value* v) { return v == nullptr || v->is_object(); };
  if (!object(before) || !object(after)) {
    if (before == nullptr || after == nullptr || !(*before == *after)) out.push_back(at);
    return;
  }
  const auto walk = [&](const json::Value* side, const json::Value* other, bool both) {
    if (side == nullptr) return;
    for (const json::Member& m : side->as_object()) {
      const json::Value* there = other == nullptr ? nullptr : other->find(m.key);
      if (there != nullptr && !both) continue;  // seen from the other side
      at.push_back(m.key);
      if (side == before) {
        differing(&m.value, there, at, out);
      } else {
        differing(there, &m.value, at, out);
      }
      at.pop_back();
    }
  };
  walk(before, after, true);
  walk(after, before, false);
}

// Whether the provider entry that `document` (the agent's configuration as `content` holds it)
// has is one a write of this system leaves there: what the last write's section (`entry`)
// renders with the router address and the key the entry holds, both this system's by the
// record's checks. Claude Code has none.
bool holds_entry_as_written(Agent agent, const LastAppliedAgent& entry, MarkReader& marks,
                            const std::string& path, std::string_view content,
                            const json::Value& document) {
  const AgentMarks& places = marks_of(agent);
  const json::Value* found = member_of(document, places.provider);
  const auto config = last_applied_config(agent, entry.model_config);
  if (found == nullptr || !found->is_object() || !config ||
      !marks.router_in(path, places.router.role, content)) {
    return false;
  }
  const json::Value* address = member_of(document, places.router.member);
  if (address == nullptr || !address->is_string()) return false;
  std::string_view key;
  if (agent == Agent::opencode) {
    const json::Value* held = member_of(document, places.key.member);
    if (held == nullptr || !held->is_string() ||
        marks.key_in(path, places.key.role, content) != Answer::yes) {
      return false;
    }
    key = held->as_string();
  }
  const auto written = provider_entry_as_written(agent, *config, address->as_string(), key);
  return written && written->value() == *found;
}

// How a collision names `member` (names from the root) of the agent's file of `role`: in Codex's
// config.toml by its dotted TOML path, in the JSON files by its JSON Pointer.
std::string collision_path(Agent agent, std::string_view role,
                           std::span<const std::string> member) {
  std::string out;
  for (const std::string& name : member) {
    if (agent == Agent::codex && role == "config") {
      if (!out.empty()) out += '.';
      out += name;
    } else {
      out = json::pointer(out, name);
    }
  }
  return out;
}

// A collision (of `kind`) at `member` of `file`, one of the plan's files of the agent, with what
// the preview shows of it (`ManagedCollision`): what the member holds now and what this write
// leaves there, rendered without the key. Neither is shown at the member where a write leaves the
// key, nor where either side is a table or a list.
ManagedCollision collision_at(const PlannedFile& file, std::span<const std::string> member,
                              const TakenValues& taken, ManagedCollision kind = {}) {
  const Agent agent = file.agent.value_or(kind.agent);
  kind.agent = agent;
  kind.path = collision_path(agent, file.role, member);
  kind.file = file.source_path;
  const MarkPlace& key = marks_of(agent).key;
  if (file.role == key.role && std::ranges::equal(member, key.member)) {
    kind.hidden = std::string(kHiddenKey);
    return kind;
  }
  const MemberValue found = value_at(file.backup_content.view(),
                                     recorded_format(agent, file.role, file.source_path), member);
  const MemberValue written = taken.written_at(file, member);
  if ((found.present && !found.scalar) || (written.present && !written.scalar)) {
    kind.hidden = std::string(kHiddenSettings);
    return kind;
  }
  const auto shown = [](const MemberValue& held) -> std::optional<json::Value> {
    if (!held.scalar) return std::nullopt;
    auto value = modelconfig::decode_value(held.scalar->view());
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  kind.found = shown(found);
  kind.written = shown(written);
  return kind;
}

// Whether `member` of the agent's file of `role` is a switch of the table a write pins off: a value
// of the user's there is named apart (`kSwitchCollision`) and asks no approval.
bool pinned_switch(Agent agent, std::string_view role, std::span<const std::string> member) {
  return role == "config" && pinned_off_at(agent, member) != nullptr;
}

// Where the write of `agent` overwrites what the user changed since its last write in a file that
// write wrote: `any` says it does, `named` names each member so overwritten (a provider entry that
// is not as a write left it is named whole). A file gone since is brought back, unnamed. A file
// changed since (its content no longer the record's MAC) is overwritten only where the write
// changes what the user changed: nowhere when the write leaves it byte for byte
// (`PlannedFile::unchanged`); else at each member where the planned content differs from the
// file's now (rendered without the key, so that the preview and the write decide alike), unless
// the member still holds what the last write left there or another value of this system's
// (`TakenValues::changed`), lies in this system's provider entry as a write of this system leaves
// it, or is a switch the write pins off (named apart). Every member the merge does not own stays
// as the user set it. A recorded file the write does not write is judged as before, on its content
// alone, unnamed.
struct Drift {
  bool any = false;
  std::vector<ManagedCollision> named;
};
Drift overwrites_changes(const modelconfig::TokenSigner& signer, const WritePlan& plan, Agent agent,
                         const LastAppliedAgent& entry, fs::Os& os) {
  Drift drift;
  const TakenValues taken(signer, plan, agent);
  MarkReader marks(signer, agent, entry, os);
  const auto name = [&](const PlannedFile& file, std::span<const std::string> member) {
    drift.any = true;
    drift.named.push_back(collision_at(file, member, taken));
  };
  const auto changes_users = [&](const PlannedFile& file) {
    if (file.unchanged) return;
    auto output = planned_output(file, plan.input, kRedactedApiKey);
    const auto before = json_document(file.backup_content.view(),
                                      recorded_format(agent, file.role, file.source_path));
    const auto after = output ? json_document(output->view(), file.format == Format::toml
                                                                  ? Format::toml
                                                                  : Format::json)
                              : std::nullopt;
    if (output) output->clear();
    if (!before || !after) {
      drift.any = true;
      return;
    }
    std::vector<std::string> at;
    std::vector<std::vector<std::string>> members;
    differing(&before->value(), &after->value(), at, members);
    const std::vector<std::string>& provider = marks_of(agent).provider;
    std::optional<bool> entry_ours;
    for (const std::vector<std::string>& member : members) {
      if (file.role == "config" && !provider.empty() && member.size() >= provider.size() &&
          std::ranges::equal(provider, std::span(member).first(provider.size()))) {
        if (!entry_ours) {
          entry_ours = holds_entry_as_written(agent, entry, marks, file.source_path,
                                              file.backup_content.view(), before->value());
          if (!*entry_ours) name(file, provider);
        }
        continue;
      }
      if (pinned_switch(agent, file.role, member)) continue;
      const auto owned = owned_path_at(agent, file.role, member);
      if (!owned || taken.changed(file, *owned)) name(file, member);
    }
  };
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const LastAppliedFile& recorded = entry.files[i];
    const auto tied = std::ranges::find_if(plan.files, [&](const PlannedFile& file) {
      return file.agent == agent && file.record == i;
    });
    // A file not there is a change unless the record says it was not there either.
    const auto changed = [&](bool exists, std::string_view content) {
      return exists ? !as_written(signer, recorded, content)
                    : recorded.revision_mac != token_value(FileRevision{});
    };
    if (tied != plan.files.end()) {
      if (!changed(tied->source_revision.exists, tied->backup_content.view())) continue;
      if (tied->source_revision.exists) {
        changes_users(*tied);
      } else {
        drift.any = true;
      }
      continue;
    }
    auto read = read_plain_revision(stdfs::path(recorded_place(recorded, os)), os);
    if (!read || changed(read->revision.exists, read->content.view())) drift.any = true;
  }
  return drift;
}

// The values a merge of `agent` replaces, each with what the preview shows of it
// (`collision_at`). Those every write names: Claude Code's "env" members it owns ("/env/<name>"),
// but for the members the previous entry owned and the switches of the table it pins off; a
// switch the user's value turns on (Claude Code's provider switches, Codex's credential store) is
// named as one the write pins off (`kSwitchCollision`, no approval), whoever set it when, and a
// value that leaves it off is taken without a word (the clean-up gives both back); without a
// previous entry, opencode's provider "quorlane" or any root "model" ("/provider/quorlane") and a
// Codex provider "quorlane" this system did not write ("model_providers.quorlane"). Besides them,
// every other value of the user's it takes over (`TakenValues` tells this system's values from
// the user's): at a member the previous entry owned, the user's newer value; Codex's managed root
// keys of config.toml by name ("model", "model_provider", ...) and its "OPENAI_API_KEY" of
// auth.json ("/OPENAI_API_KEY"); opencode's root "model" ("/model") when the write sets it.
void find_collisions(const modelconfig::TokenSigner& signer, WritePlan& plan, Agent agent,
                     const LastAppliedAgent* previous) {
  std::vector<ManagedCollision> replaced;
  std::vector<ManagedCollision> switches;
  const TakenValues taken(signer, plan, agent);
  const auto name = [&](const PlannedFile& file, std::vector<std::string> member) {
    replaced.push_back(collision_at(file, member, taken));
  };
  const auto taken_now = [&](const PlannedFile& file, std::string_view owned) {
    const auto member = owned_member(agent, file.role, owned);
    if (member && taken.at(file, owned).users_now) name(file, *member);
  };
  ManagedCollision pinned;
  pinned.type = std::string(kSwitchCollision);
  pinned.action = "pin_off";
  // A switch the write pins off (`root` the file's document): named when the user's value takes
  // the agent away, and never asks the approval.
  const auto pinned_off = [&](const PlannedFile& file, const json::Value& root,
                              const std::vector<std::string>& member) {
    if (!pinned_switch(agent, file.role, member)) return false;
    const json::Value* found = member_of(root, member);
    if (found != nullptr && diverts(*pinned_off_at(agent, member), *found)) {
      switches.push_back(collision_at(file, member, taken, pinned));
    }
    return true;
  };
  const bool recorded = previous != nullptr;
  for (const PlannedFile& file : plan.files) {
    if (file.agent != agent || file.scope != JournalScope::agent || !file.source_revision.exists ||
        !file.render) {
      continue;
    }
    if (std::holds_alternative<render_kind::ClaudeMerge>(*file.render)) {
      if (!plan.input.config.claude) continue;
      const auto document = parse_object(file.backup_content);
      const json::Value* env = document ? document->value().find("env") : nullptr;
      if (env == nullptr || !env->is_object()) continue;
      for (const std::string& key : claude_owned_env_keys(*plan.input.config.claude)) {
        if (env->find(key) == nullptr) continue;
        std::vector<std::string> member = {"env", key};
        if (pinned_off(file, document->value(), member)) continue;
        const std::string owned = "env." + key;
        // A member the previous entry owned is named only when it holds the user's newer value.
        const bool owned_before = recorded && std::ranges::find(previous->owned_paths, owned) !=
                                                  previous->owned_paths.end();
        if (owned_before) {
          taken_now(file, owned);
        } else {
          name(file, std::move(member));
        }
      }
    } else if (const auto* merge = std::get_if<render_kind::OpenCodeMerge>(&*file.render)) {
      // A JSONC source is read the way the merge reads it, so a provider hidden behind a comment
      // is still seen.
      const auto document =
          parse_opencode(file.backup_content, has_jsonc_extension(stdfs::path(file.source_path)));
      if (!recorded && document) {
        const json::Value* provider = document->value().find("provider");
        const bool entry = provider != nullptr && provider->is_object() &&
                           provider->find(kProviderId) != nullptr;
        if (entry || document->value().find("model") != nullptr) {
          name(file, {"provider", std::string(kProviderId)});
        }
      }
      if (merge->replace_model) taken_now(file, "model");
    } else if (const auto* codex = std::get_if<render_kind::CodexMerge>(&*file.render)) {
      if (!recorded) {
        if (const auto table = parse_toml(file.backup_content)) {
          const auto assessment = assess_codex_merge(*table, json::Object{});
          if (assessment && assessment->provider_conflict) {
            name(file, {std::string(kCodexProviders), std::string(kProviderId)});
          }
        }
      }
      if (codex->historical || !plan.input.config.codex) continue;
      const auto document = json_document(file.backup_content.view(), Format::toml);
      for (const auto& [key, value] : codex_managed_table(*plan.input.config.codex, "")) {
        if (key == kCodexProviders) continue;
        if (document && pinned_off(file, document->value(), {key})) continue;
        taken_now(file, key);
      }
    } else if (std::holds_alternative<render_kind::CodexAuthMerge>(*file.render)) {
      taken_now(file, "auth." + std::string(kCodexApiKey));
    }
  }
  if (!replaced.empty()) plan.drifted_agents.push_back(agent);
  for (std::vector<ManagedCollision>* named : {&replaced, &switches}) {
    plan.managed_collisions.insert(plan.managed_collisions.end(),
                                   std::make_move_iterator(named->begin()),
                                   std::make_move_iterator(named->end()));
  }
}

// Where a merge's render lists the members the previous entry owned that it no longer sets, and
// takes the user's values it puts back there; `prefix` leads their names' owned paths. Nothing
// for a render of any other kind.
struct ReleasedMembers {
  std::vector<std::string>* obsolete;
  SecretDocument* given_back;
  std::string_view prefix;
};
std::optional<ReleasedMembers> released_members(PlannedFile& file) {
  if (!file.render) return std::nullopt;
  if (auto* claude = std::get_if<render_kind::ClaudeMerge>(&*file.render)) {
    return ReleasedMembers{&claude->obsolete_keys, &claude->given_back, "env."};
  }
  if (auto* codex = std::get_if<render_kind::CodexMerge>(&*file.render)) {
    return ReleasedMembers{&codex->obsolete_keys, &codex->given_back, ""};
  }
  return std::nullopt;
}

// The members the previous entry owned that a merge of `agent` no longer sets (its render's
// obsolete keys): one goes only where it still holds what that write left there and that write
// took no value of the user's there; where it took one, the user's value is put back and the
// preview names it ("restore", no approval needed); anything else there stays as it is. All are
// decided before any render changes, since the decisions read what the renders write.
void settle_released(const modelconfig::TokenSigner& signer, WritePlan& plan, Agent agent) {
  struct Settled {
    ReleasedMembers members;
    std::vector<std::string> removed;
    json::Value given_back = json::Object{};
  };
  std::vector<Settled> settled;
  {
    const TakenValues taken(signer, plan, agent);
    for (PlannedFile& file : plan.files) {
      if (file.agent != agent || file.scope != JournalScope::agent) continue;
      const auto members = released_members(file);
      if (!members || members->obsolete->empty()) continue;
      Settled out{*members, {}};
      for (const std::string& name : *members->obsolete) {
        const auto released = taken.released(file, std::string(members->prefix) + name);
        if (released.remove) out.removed.push_back(name);
        if (!released.value) continue;
        // Codex's config.toml takes each value as its TOML text.
        std::optional<json::Value> value;
        if (file.format == Format::toml) {
          value = json::Value(std::string(released.value->view()));
        } else if (auto read = modelconfig::decode_value(released.value->view())) {
          value = std::move(*read);
        }
        if (!value) continue;  // a record the reader let through holds JSON texts
        out.given_back.set(name, std::move(*value));
        ManagedCollision restored;
        restored.path = members->prefix.empty() ? name : "/env/" + name;
        restored.type = "released_path";
        restored.action = "restore";
        restored.agent = agent;
        plan.managed_collisions.push_back(std::move(restored));
      }
      settled.push_back(std::move(out));
    }
  }
  for (Settled& out : settled) {
    *out.members.obsolete = std::move(out.removed);
    *out.members.given_back = SecretDocument(std::move(out.given_back));
  }
}

// Whether the Codex authentication change needs the user's separate approval.
bool codex_auth_approval(const WritePlan& plan) {
  const PlannedFile* config = nullptr;
  const PlannedFile* auth = nullptr;
  for (const PlannedFile& file : plan.files) {
    if (file.agent != Agent::codex) continue;
    if (file.role == "config" && config == nullptr) config = &file;
    if (file.role == "auth" && auth == nullptr) auth = &file;
  }
  if (auth == nullptr) return false;
  TomlTable table;
  if (config != nullptr) {
    if (auto parsed = parse_toml(config->backup_content)) table = std::move(*parsed);
  }
  const auto document = parse_object(auth->backup_content);
  const auto assessment = assess_codex_merge(table, object_or_empty(document));
  return assessment && assessment->auth_rewrite;
}

// The previous entry's owned paths with `prefix` that are not in `current`, in their order.
std::vector<std::string> no_longer_owned(const LastAppliedState& previous, Agent agent,
                                         std::string_view prefix,
                                         const std::set<std::string, std::less<>>& current) {
  std::vector<std::string> out;
  const auto entry = previous.agents.find(agent);
  if (entry == previous.agents.end()) return out;
  for (const std::string& path : entry->second.owned_paths) {
    if (path.starts_with(prefix) && !current.contains(path)) out.push_back(path);
  }
  return out;
}

// Ties each recorded file of the previous write of `agent` to the planned file it is
// (`PlannedFile::record`): the file at the recorded place, or the one the configuration moved
// with (`written_files_now`). A recorded file still standing where this write would not write (its
// folder's variable changed, a link leads elsewhere now, a folder link re-pointed, the file the
// agent reads is a copy of it or a file of the user's) keeps the earlier write's members, its key
// among them, and the previous entry is the only record of the user's values taken there:
// replacing the entry would lose both for good. The write is refused, naming that file and the
// one the agent reads now, until a clean-up gives them back. A copy of the written file among the
// other files the agent merges (`merged`) would go on sending the agent to the earlier write's
// router address with its key beside this write's: the write cleans it (`plan_copy_cleaning`).
// It cleans likewise every other file merged beside the written one whose provider entry holds
// one of this system's earlier router addresses (Codex, opencode: `marks_of` keeps the address in
// that entry), whatever key the entry holds or lacks: merged over the written file, it would send
// this write's key, or a key of the user's put there since, to that address. The entry is this
// system's whole; what the user set elsewhere in the file stays. Claude Code's merged "env" lies
// beneath the written file and redirects nothing.
std::expected<void, OperationError> tie_records(const modelconfig::TokenSigner& signer,
                                                WritePlan& plan, Agent agent,
                                                const LastAppliedAgent& previous,
                                                std::span<const std::string> merged, fs::Os& os) {
  const auto planned_of = [&](std::string_view role) {
    return std::ranges::find_if(plan.files, [&](const PlannedFile& file) {
      return file.agent == agent && file.role == role;
    });
  };
  CurrentFiles current;
  for (const PlannedFile& file : plan.files) {
    if (file.agent == agent && file.source_revision.exists) {
      current.emplace(file.role, file.source_path);
    }
  }
  auto written = written_files_now(signer, agent, previous, current, merged, os);
  if (!written) return std::unexpected(std::move(written.error()));
  const auto is_merged = [&](const std::string& path) {
    return std::ranges::find(merged, path) != merged.end();
  };
  const auto clean_copy = [&](const LastAppliedFile& recorded, const std::string& path,
                              CopyKind kind = CopyKind::merged) -> std::expected<void, OperationError> {
    return plan_copy_cleaning(signer, agent, previous, recorded, path, plan, os, kind);
  };
  // A copy the agent made itself of the file a write wrote, where it was written or where this
  // write writes it.
  const auto made_by_agent = [&](const std::string& path) {
    const auto made_of = [&](const std::string& of) {
      const std::vector<std::string> copies = copies_made_by(agent, of);
      return std::ranges::find(copies, path) != copies.end();
    };
    return std::ranges::any_of(plan.files,
                               [&](const PlannedFile& file) {
                                 return file.agent == agent && made_of(file.target_path);
                               }) ||
           std::ranges::any_of(previous.files, [&](const LastAppliedFile& recorded) {
             return made_of(recorded_place(recorded, os));
           });
  };
  for (const WrittenFile& found : written->files) {
    if (found.is == WrittenFile::Is::copy && (is_merged(found.path) || made_by_agent(found.path))) {
      const CopyKind kind = is_merged(found.path) ? CopyKind::merged : CopyKind::kept_by_agent;
      if (auto cleaned = clean_copy(previous.files[found.record], found.path, kind); !cleaned) {
        return cleaned;
      }
      continue;
    }
    // Another copy is refused with its recorded file, which stands where this write does not
    // write.
    if (found.is == WrittenFile::Is::nowhere || found.is == WrittenFile::Is::copy) continue;
    const auto planned = planned_of(previous.files[found.record].role);
    const bool any = planned != plan.files.end();
    if (any && (found.is == WrittenFile::Is::moved ||
                same_file_path(planned->target_path, found.path, os))) {
      planned->record = found.record;
      continue;
    }
    // Named with the file the agent reads now.
    OperationError moved = agent_invalid(agent, kMovedSinceLastWrite);
    moved.path = found.path;
    if (any) moved.other = planned->target_path;
    moved.rule = std::string(kSameLocationRule);
    return std::unexpected(std::move(moved));
  }
  // Files merged beside the written one whose provider entry of ours sends the agent to an
  // earlier router address. One that names the address this write sets is left as it is (the
  // user's own setup of this router, named by detection).
  const LastAppliedFile* config = record_of(previous, "config");
  const AgentMarks& ours = marks_of(agent);
  if (config == nullptr || ours.provider.empty()) return {};
  MarkReader marks(signer, agent, previous, os);
  const auto earlier_address = [&](const std::string& path) {
    const MemberValue address = marks.at(path, ours.router.role, ours.router.member);
    if (!address.scalar) return false;
    const auto value = modelconfig::decode_value(address.scalar->view());
    return !(value && value->is_string() &&
             same_address(value->as_string(), plan.input.api_base_url));
  };
  for (const LeftFile& left : written->left) {
    const bool written_here = std::ranges::any_of(plan.files, [&](const PlannedFile& file) {
      return file.agent == agent && same_file_path(file.target_path, left.path, os);
    });
    if (!is_merged(left.path) || written_here ||
        std::ranges::find(left.holds, Mark::router) == left.holds.end() ||
        !earlier_address(left.path)) {
      continue;
    }
    if (auto cleaned = clean_copy(*config, left.path); !cleaned) return cleaned;
  }
  return {};
}

// Claude Code: the checks of each text the table Codex's `/import` fills holds now (the first
// `kMaxValues` by name), which the record keeps as what it held before this write; but where the
// table carries the previous write (its key or router address, by the previous record `previous`:
// a copy `/import` made since), what that record kept. Nothing where it cannot be told: Codex's
// file unknown, unreadable or no TOML, or a previous record of an earlier build that kept none.
std::optional<std::vector<std::string>> import_table_before(
    const modelconfig::TokenSigner& signer, const std::map<Agent, State>& states,
    const LastAppliedAgent* previous, fs::Os& os) {
  const auto codex = states.find(Agent::codex);
  if (codex == states.end() || codex->second.path.empty()) return std::nullopt;
  const std::string path = located_path(codex->second.path, os);
  auto read = read_plain_revision(stdfs::path(path), os);
  if (!read) return std::nullopt;
  if (!read->revision.exists) return std::vector<std::string>{};
  auto table = decode_toml(read->content.view());
  if (!table) return std::nullopt;
  const secret::WipedJson settings = imported_settings(import_table(*table));
  if (previous != nullptr) {
    const secret::Bytes content = secret::Bytes::adopt(json::write(settings.value()));
    MarkReader marks(signer, Agent::claude, *previous, os);
    if (marks.marked_in(path, "config", content.view())) return previous->import_before;
  }
  std::vector<std::string> checks;
  for (const json::Member& member : settings.value().find("env")->as_object()) {
    if (checks.size() == kMaxValues) break;
    std::string text;
    if (!modelconfig::append_jcs(text, member.value)) return std::nullopt;
    const secret::SecretString value(std::move(text));
    auto mac = value_mac(signer, Agent::claude, "env." + member.key, value.view());
    if (!mac) return std::nullopt;
    checks.push_back(std::move(*mac));
  }
  return checks;
}

}  // namespace

std::expected<WritePlan, OperationError> build_plan(const modelconfig::TokenSigner& signer,
                                                    std::span<const State> states,
                                                    SidecarSnapshot previous,
                                                    std::vector<AgentPlan> agent_plans,
                                                    RenderInput input,
                                                    modelconfig::CatalogClaims catalog,
                                                    std::string model_config, fs::Os& os,
                                                    std::span<const stdfs::path> own_dirs) {
  if (!input.config.claude && !input.config.codex && !input.config.opencode) {
    return std::unexpected(
        OperationError(ErrorCode::InvalidParams, "canonical model configuration is required"));
  }
  WritePlan plan;
  plan.input = std::move(input);
  plan.agent_plans = std::move(agent_plans);
  for (const AgentPlan& agent_plan : plan.agent_plans) plan.agents.push_back(agent_plan.agent);
  plan.catalog = std::move(catalog);
  plan.model_config = std::move(model_config);
  plan.previous_state = std::move(previous.state);
  plan.state_revision = std::move(previous.revision);
  plan.state_content = std::move(previous.content);
  plan.state_mode = previous.mode;
  const std::map<Agent, State> by_agent = ordered_states(states);

  const Planner planner{signer, plan.input, plan.previous_state, os, own_dirs};
  for (const AgentPlan& agent_plan : plan.agent_plans) {
    auto files = planner.plan_agent(agent_plan, by_agent);
    if (!files) return std::unexpected(std::move(files.error()));
    for (PlannedFile& file : *files) {
      file.rebuild = agent_plan.mode == ConfigMode::rebuild;
      file.scope = JournalScope::agent;
      if (file.role.empty()) file.role = "config";
      plan.files.push_back(std::move(file));
    }
  }

  for (const AgentPlan& agent_plan : plan.agent_plans) {
    const auto entry = plan.previous_state.agents.find(agent_plan.agent);
    if (entry == plan.previous_state.agents.end()) continue;
    const auto state = by_agent.find(agent_plan.agent);
    const std::vector<std::string> none;
    const std::vector<std::string>& merged =
        state == by_agent.end() ? none : state->second.reads.merged;
    if (auto kept = tie_records(signer, plan, agent_plan.agent, entry->second, merged, os); !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }

  for (const AgentPlan& agent_plan : plan.agent_plans) {
    if (agent_plan.mode != ConfigMode::merge) continue;
    const auto entry = plan.previous_state.agents.find(agent_plan.agent);
    const LastAppliedAgent* previous_entry =
        entry == plan.previous_state.agents.end() ? nullptr : &entry->second;
    find_collisions(signer, plan, agent_plan.agent, previous_entry);
    settle_released(signer, plan, agent_plan.agent);
  }

  mark_unchanged(plan);
  // Judged on the renders as they are settled, and on which files they leave as they are.
  for (const AgentPlan& agent_plan : plan.agent_plans) {
    const auto entry = plan.previous_state.agents.find(agent_plan.agent);
    if (agent_plan.mode != ConfigMode::merge || entry == plan.previous_state.agents.end()) {
      continue;
    }
    Drift drift = overwrites_changes(signer, plan, agent_plan.agent, entry->second, os);
    if (drift.any) plan.drifted_agents.push_back(agent_plan.agent);
    for (ManagedCollision& collision : drift.named) {
      const bool named = std::ranges::any_of(plan.managed_collisions, [&](const auto& earlier) {
        return earlier.agent == collision.agent && earlier.path == collision.path;
      });
      if (!named) plan.managed_collisions.push_back(std::move(collision));
    }
  }
  plan.requires_codex_auth_approval = codex_auth_approval(plan);
  name_sign_in_backup(plan);
  plan.codex_sign_in = sign_in_of_write(signer, plan, os);
  // Codex's profiles that would send the key this write puts into auth.json elsewhere.
  if (const auto codex = by_agent.find(Agent::codex);
      codex != by_agent.end() && std::ranges::find(plan.agents, Agent::codex) != plan.agents.end()) {
    const auto config = std::ranges::find_if(plan.files, [](const PlannedFile& file) {
      return file.agent == Agent::codex && file.role == "config";
    });
    plan.profile_warnings = profiles_sending_the_key(
        codex->second, config == plan.files.end() ? std::string_view() : config->backup_content.view(),
        os);
  }
  if (std::ranges::find(plan.agents, Agent::claude) != plan.agents.end()) {
    const auto entry = plan.previous_state.agents.find(Agent::claude);
    plan.import_before = import_table_before(
        signer, by_agent, entry == plan.previous_state.agents.end() ? nullptr : &entry->second, os);
  }
  plan.drifted_agents = unique_kinds(plan.drifted_agents);
  return plan;
}

std::expected<void, OperationError> validate_rebuild_state(const State& state) {
  const Agent agent = state.agent;
  if (!state.detected || !state.invalid || !state.recovery.eligible) {
    return std::unexpected(agent_invalid(agent, "configuration is not eligible for rebuild"));
  }
  struct Expected {
    std::string_view role;
    std::string_view path;
    Format format;
  };
  std::vector<Expected> expected;
  if (agent == Agent::codex) {
    expected = {{"config", state.path, Format::toml}, {"auth", state.auth_path, Format::json}};
  } else {
    expected = {{"config", state.path, state.format}};
  }
  const auto& files = state.recovery.files;
  if (files.size() != expected.size()) {
    return std::unexpected(agent_invalid(agent, "recovery metadata is invalid"));
  }
  const auto syntax_only = [](const std::vector<RecoveryReason>& reasons) {
    return std::ranges::all_of(
        reasons, [](RecoveryReason r) { return r == RecoveryReason::syntax_invalid; });
  };
  if (!syntax_only(state.recovery.reasons)) {
    return std::unexpected(agent_invalid(agent, "recovery metadata is unsafe"));
  }
  bool any_reason = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].role != expected[i].role ||
        clean_path(files[i].path) != clean_path(expected[i].path) ||
        files[i].format != expected[i].format) {
      return std::unexpected(agent_invalid(agent, "recovery metadata is invalid"));
    }
    if (!syntax_only(files[i].reasons)) {
      return std::unexpected(agent_invalid(agent, "recovery metadata is unsafe"));
    }
    any_reason = any_reason || !files[i].reasons.empty();
  }
  if (!any_reason) {
    return std::unexpected(agent_invalid(agent, "configuration is not syntax-invalid"));
  }
  return {};
}

std::map<Agent, State> ordered_states(std::span<const State> states) {
  std::map<Agent, State> map;
  for (const State& state : states) map.insert_or_assign(state.agent, state);
  return map;
}

std::vector<std::string> obsolete_claude_env(const LastAppliedState& previous,
                                             const RenderInput& input) {
  if (!input.config.claude) return {};
  std::set<std::string, std::less<>> current;
  for (const std::string& name : claude_owned_env_keys(*input.config.claude)) {
    current.insert("env." + name);
  }
  std::vector<std::string> keys = no_longer_owned(previous, Agent::claude, "env.", current);
  for (std::string& key : keys) key.erase(0, 4);
  return keys;
}

std::vector<std::string> obsolete_codex_optional(const LastAppliedState& previous,
                                                 const RenderInput& input) {
  if (!input.config.codex) return {};
  std::set<std::string, std::less<>> current;
  for (const auto& [key, value] : codex_managed_table(*input.config.codex, input.api_base_url)) {
    current.insert(key);
  }
  return no_longer_owned(previous, Agent::codex, "model_", current);
}

}  // namespace quorlane::agent
