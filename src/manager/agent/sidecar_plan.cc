#include "manager/agent/sidecar_plan.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_secret.h"
#include "manager/agent/located.h"
#include "manager/agent/marks.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/output.h"
#include "manager/agent/paths.h"
#include "manager/agent/render.h"
#include "manager/agent/replaced.h"
#include "manager/agent/revision.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/sign_in.h"
#include "manager/agent/volume.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

namespace stdfs = std::filesystem;

OperationError state_not_created() {
  return OperationError(ErrorCode::ModelStateInvalid, "Agent model state could not be created");
}

// A value of the user's at `owned` (`member` of `file`) that the state cannot keep.
OperationError value_too_long(Agent agent, const PlannedFile& file, std::string_view owned,
                              std::span<const std::string> member) {
  return OperationError(ErrorCode::ConfigInvalid,
                        fmt::format("{} setting {} {}", display_name(agent), owned, kValueTooLong),
                        member_at(file.target_path, member), std::string(kValueWithinLimitRule));
}

// Whether the write leaves opencode's root "model" as this system's: always when the input
// replaces it; otherwise decided by the first opencode file whose content says. A model of the
// provider "quorlane" is this system's whoever chose it, since the clean-up removes the provider.
bool owns_opencode_model(const WritePlan& plan) {
  for (const PlannedFile& file : plan.files) {
    if (file.agent != Agent::opencode || file.role != "config") continue;
    if (plan.input.replace_opencode_model) return true;
    // The whole file is written, so its model is the system's.
    if (file.rebuild || !file.source_revision.exists) return true;
    std::optional<json::Value> document;
    if (has_jsonc_extension(stdfs::path(file.source_path))) {
      auto stripped = strip_jsonc(file.backup_content);
      if (!stripped) return false;
      document = decode_object(*stripped);
      secret::wipe(*stripped);
    } else {
      document = decode_object(file.backup_content);
    }
    if (!document) continue;
    const secret::WipedJson held(std::move(*document));
    const json::Value* model = held.value().find("model");
    if (model == nullptr) return true;  // the merge adds it
    return model->is_string() && opencode_model_of_our_provider(model->as_string());
  }
  return false;
}

// Ascending by bytes, each once, as the record keeps owned paths.
std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::ranges::sort(paths);
  paths.erase(std::ranges::unique(paths).begin(), paths.end());
  return paths;
}

std::vector<std::string> owned_paths(const WritePlan& plan, Agent agent) {
  std::vector<std::string> paths;
  const modelconfig::Config& config = plan.input.config;
  switch (agent) {
    case Agent::claude:
      if (config.claude) {
        for (const std::string& name : claude_owned_env_keys(*config.claude)) {
          paths.push_back("env." + name);
        }
      }
      break;
    case Agent::codex:
      paths = {"model_providers.quorlane", "auth.auth_mode", "auth.OPENAI_API_KEY"};
      if (config.codex) {
        for (const auto& [key, value] : codex_managed_table(*config.codex, "")) {
          if (key != kCodexProviders) paths.push_back(key);
        }
      }
      break;
    case Agent::opencode:
      paths = {"provider.quorlane"};
      if (owns_opencode_model(plan)) paths.emplace_back("model");
      break;
  }
  return sorted_unique(std::move(paths));
}

// The permission bits the file had before this system first wrote it: kept from the previous
// record of the file (`PlannedFile::record`: a file moved since included); else those of the file
// as it is now, when it exists and is written in place. Nothing when this system creates the file
// (or an older record does not say).
std::optional<std::uint32_t> prior_mode(const PlannedFile& file, const LastAppliedAgent& previous) {
  if (file.record && *file.record < previous.files.size()) {
    return previous.files[*file.record].prior_mode;
  }
  if (!file.source_revision.exists || clean_path(file.source_path) != clean_path(file.target_path)) {
    return std::nullopt;
  }
  return file.backup_mode & 0777;
}

// Where `path` leads now (its folders' links resolved), when that is not `path` cleaned.
std::optional<std::string> written_at(const std::string& path, fs::Os& os) {
  std::string located = located_path(path, os);
  if (located == clean_path(path)) return std::nullopt;
  return located;
}

// The MAC of what this file's write leaves at each member the agent owns after it (a value, or
// none), the check of each value but the key (`values`), and the user's values it replaces or
// removes there (`TakenValues` decides whose a value is).
std::expected<void, OperationError> record_replaced(const modelconfig::TokenSigner& signer,
                                                    Agent agent, const PlannedFile& file,
                                                    std::string_view output,
                                                    const TakenValues& taken,
                                                    LastAppliedAgent& entry,
                                                    std::vector<std::string>& values) {
  for (const std::string& owned : entry.owned_paths) {
    const auto member = owned_member(agent, file.role, owned);
    if (!member) continue;
    const auto left = held_text(value_at(output, file.format, *member));
    if (!left) continue;
    auto mac = replaced_value_mac(signer, file.target_path, owned, left->view());
    if (!mac) return std::unexpected(state_not_created());
    entry.written.insert_or_assign(owned, *mac);
    if (left->view() != kNoValue && owned != key_owned_path(agent)) {
      auto check = value_mac(signer, agent, owned, left->view());
      if (!check) return std::unexpected(state_not_created());
      values.push_back(std::move(*check));
    }
    std::optional<secret::SecretString> user = taken.at(file, owned).value;
    if (!user) continue;
    if (!keepable_value(agent, owned, user->view())) {
      return std::unexpected(value_too_long(agent, file, owned, *member));
    }
    entry.replaced.insert_or_assign(owned, ReplacedValue{std::move(*user), std::move(*mac)});
  }
  return {};
}

// The checks the previous writes left (`earlier`, of contents or of values), then this write's,
// each once, the last `most`.
std::vector<std::string> newest_checks(std::vector<std::string> earlier,
                                       std::span<const std::string> now, std::size_t most) {
  for (const std::string& mac : now) {
    std::erase(earlier, mac);
    earlier.push_back(mac);
  }
  if (earlier.size() > most) {
    earlier.erase(earlier.begin(),
                  earlier.begin() + static_cast<std::ptrdiff_t>(earlier.size() - most));
  }
  return earlier;
}

// The checks of every key (`mark` key) or router address (`mark` router) a write left for
// `agent`, the last `kMaxMarkChecks`: those the previous entry kept, or those a clean-up kept
// where it left files holding them (`left`); where neither kept any (a state written before they
// were kept), the one the previous write left in a file this write writes, as the record tells
// it (`MarkReader`); then this write's own (`now`, RFC 8785 text).
std::expected<std::vector<std::string>, OperationError> checks_written(
    const modelconfig::TokenSigner& signer, const WritePlan& plan, Agent agent,
    const LastAppliedAgent& previous, const LeftChecks* left, Mark mark,
    std::span<const secret::SecretString> now, fs::Os& os) {
  const bool key = mark == Mark::key;
  std::vector<std::string> earlier = key ? previous.keys : previous.routers;
  if (left != nullptr) {
    earlier = newest_checks(std::move(earlier), key ? left->keys : left->routers, SIZE_MAX);
  }
  std::vector<std::string> checks;
  const auto add = [&](std::string_view value_jcs) -> std::expected<void, OperationError> {
    auto mac = key ? key_mac(signer, agent, value_jcs) : router_mac(signer, agent, value_jcs);
    if (!mac) return std::unexpected(state_not_created());
    checks.push_back(std::move(*mac));
    return {};
  };
  const MarkPlace& place = key ? marks_of(agent).key : marks_of(agent).router;
  if (earlier.empty()) {
    MarkReader marks(signer, agent, previous, os);
    for (const PlannedFile& file : plan.files) {
      if (file.agent != agent || !file.record || *file.record >= previous.files.size() ||
          !file.source_revision.exists || previous.files[*file.record].role != place.role) {
        continue;
      }
      const std::string_view content = file.backup_content.view();
      const bool ours = key ? marks.key_in(file.source_path, place.role, content) == Answer::yes
                            : marks.router_in(file.source_path, place.role, content);
      if (!ours) continue;
      const MemberValue found = value_at(
          content, recorded_format(agent, place.role, file.source_path), place.member);
      if (!found.scalar) continue;
      if (auto added = add(found.scalar->view()); !added) return std::unexpected(added.error());
    }
  }
  for (const secret::SecretString& value : now) {
    if (auto added = add(value.view()); !added) return std::unexpected(added.error());
  }
  return newest_checks(std::move(earlier), checks, kMaxMarkChecks);
}

// Every text inside `value`, however deep, each as its digest.
void digest_texts(const modelconfig::TokenSigner& signer, const json::Value& value,
                  std::vector<std::string>& digests) {
  if (value.is_string()) {
    if (!value.as_string().empty()) digests.push_back(withheld_digest(signer, value.as_string()));
  } else if (value.is_array()) {
    for (const json::Value& item : value.as_array()) digest_texts(signer, item, digests);
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object()) digest_texts(signer, member.value, digests);
  }
}

// The digests of the keys of the user's own this write takes out of the agent's files: the user's
// value at the member where the write leaves its own key (`LastAppliedAgent::replaced`, which
// carries one an earlier write took), and the credentials of Codex's sign-in that it sets aside.
std::vector<std::string> withheld_now(const modelconfig::TokenSigner& signer, const WritePlan& plan,
                                      Agent agent, const LastAppliedAgent& entry) {
  std::vector<std::string> digests;
  if (const auto key = key_owned_path(agent)) {
    if (const auto found = entry.replaced.find(std::string(*key)); found != entry.replaced.end()) {
      if (auto value = modelconfig::decode_value(found->second.value.view())) {
        const secret::WipedJson held(std::move(*value));
        digest_texts(signer, held.value(), digests);
      }
    }
  }
  if (agent != Agent::codex) return digests;
  for (const PlannedFile& file : plan.files) {
    if (file.agent != agent || file.role != "auth" || file.scope != JournalScope::agent ||
        !file.source_revision.exists) {
      continue;
    }
    auto document = decode_object(file.backup_content);
    if (!document) continue;
    const secret::WipedJson held(std::move(*document));
    for (const json::Member& member : held.value().as_object()) {
      if (std::ranges::find(kCodexOtherCredentials, member.key) != kCodexOtherCredentials.end()) {
        digest_texts(signer, member.value, digests);
      }
    }
  }
  return digests;
}

// The records a write carries of the folders earlier writes wrote in that are no longer where
// they were written (`LastAppliedAgent::earlier`): this write writes where the agent reads now,
// while a moved folder may still hold this system's key. An earlier entry none of whose folders
// left its place is this write's to cover (the folder came back, or never went).
std::vector<LastAppliedAgent> earlier_moved_away(const LastAppliedAgent& previous, fs::Os& os) {
  std::vector<LastAppliedAgent> out;
  const auto keep = [&](LastAppliedAgent entry) {
    entry.earlier.clear();
    if (std::ranges::any_of(entry.files, [&](const LastAppliedFile& file) { return folder_left_its_place(file, os); })) {
      out.push_back(std::move(entry));
    }
  };
  for (const LastAppliedAgent& kept : previous.earlier) keep(kept);
  keep(previous);
  return out;
}

}  // namespace

std::expected<WritePlan, OperationError> append_sidecar_plan(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& state_dir,
    std::string_view key_generation, WritePlan plan, std::string_view api_key, fs::Os& os) {
  LastAppliedState state = plan.previous_state;
  std::vector<MadeFolder> made;
  const JsonValue config = modelconfig::config_to_value(plan.input.config);
  for (Agent agent : plan.agents) {
    const auto found = plan.previous_state.agents.find(agent);
    const LastAppliedAgent previous =
        found == plan.previous_state.agents.end() ? LastAppliedAgent{} : found->second;
    const JsonValue* section = config.find(agent_id(agent));
    if (section == nullptr) return std::unexpected(state_not_created());

    LastAppliedAgent entry;
    entry.model_config = *section;
    entry.owned_paths = owned_paths(plan, agent);
    const TakenValues taken(signer, plan, agent, api_key);
    std::vector<std::string> kept;
    for (const PlannedFile& file : plan.files) {
      if (file.agent != agent || file.scope != JournalScope::agent) continue;
      std::ranges::move(taken.kept_through_rebuild(file, entry.owned_paths),
                        std::back_inserter(kept));
    }
    if (!kept.empty()) {
      entry.owned_paths.insert(entry.owned_paths.end(), kept.begin(), kept.end());
      entry.owned_paths = sorted_unique(std::move(entry.owned_paths));
    }
    const MarkPlace& router = marks_of(agent).router;
    std::vector<secret::SecretString> routers;
    std::vector<std::string> contents;
    std::vector<std::string> values;
    for (const PlannedFile& file : plan.files) {
      // A copy the write cleans is not one of the files it writes for the agent.
      if (file.agent != agent || file.scope != JournalScope::agent || file.role == kCopyRole) {
        continue;
      }
      auto output = planned_output(file, plan.input, api_key);
      if (!output) return std::unexpected(render_file_failed());
      auto revision = keyed_revision_for_content(signer, *output, file.target_mode,
                                                 modelconfig::kAgentFileKind, file.target_path);
      auto replaced = record_replaced(signer, agent, file, output->view(), taken, entry, values);
      auto content = content_mac(signer, agent, file.role, output->view());
      if (file.role == router.role) {
        if (auto address = value_at(output->view(), file.format, router.member).scalar) {
          routers.push_back(std::move(*address));
        }
      }
      output->clear();
      if (!replaced) return std::unexpected(std::move(replaced.error()));
      if (!revision || !content) return std::unexpected(state_not_created());
      contents.push_back(std::move(*content));
      std::optional<FolderIdentity> folder = folder_identity(located_folder(file.target_path, os), os);
      if (!folder) made.push_back(MadeFolder{agent, entry.files.size(), file.target_path});
      entry.files.push_back(LastAppliedFile{file.role, file.target_path, token_value(*revision),
                                            prior_mode(file, previous),
                                            written_at(file.target_path, os),
                                            storage_of(file.target_path, os), folder});
    }
    const secret::WipedJson key{json::Value(std::string(api_key))};
    std::string key_jcs;
    if (!modelconfig::append_jcs(key_jcs, key.value())) return std::unexpected(state_not_created());
    const std::vector<secret::SecretString> keys_now = {secret::SecretString(std::move(key_jcs))};
    const auto cleaned = plan.previous_state.left.find(agent);
    const LeftChecks* left = cleaned == plan.previous_state.left.end() ? nullptr : &cleaned->second;
    auto keys = checks_written(signer, plan, agent, previous, left, Mark::key, keys_now, os);
    if (!keys) return std::unexpected(std::move(keys.error()));
    entry.keys = std::move(*keys);
    auto addresses = checks_written(signer, plan, agent, previous, left, Mark::router, routers,
                                    os);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    entry.routers = std::move(*addresses);
    entry.contents = newest_checks(previous.contents, contents, kMaxContents);
    entry.values = newest_checks(previous.values, values, kMaxValues);
    if (agent == Agent::claude) entry.import_before = plan.import_before;
    if (agent == Agent::codex) {
      auto sign_in = sign_in_set_aside(signer, plan, taken, os);
      if (!sign_in) return std::unexpected(state_not_created());
      entry.sign_in = std::move(sign_in->mac);
      entry.sign_in_backup = std::move(sign_in->backup);
    }
    // The moment the agent was first written since it was last cleaned up, or none where an
    // earlier build wrote it without one.
    entry.since = found == plan.previous_state.agents.end() ? plan.moment : previous.since;
    // Those of earlier writes that a running process may still hold, then this write's, which a
    // process that started before this write may hold.
    if (std::vector<std::string> now = withheld_now(signer, plan, agent, entry); !now.empty()) {
      WithheldKeys& withheld = state.withheld[agent];
      withheld.keys = newest_checks(std::move(withheld.keys), now, kMaxMarkChecks);
      withheld.before = plan.moment;
    }
    entry.earlier = earlier_moved_away(previous, os);
    state.left.erase(agent);
    state.agents.insert_or_assign(agent, std::move(entry));
  }
  state.version = 1;
  state.key_generation = std::string(key_generation);

  auto canonical = sidecar_to_canonical(state);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (canonical->size() > kMaxSidecarBytes) return std::unexpected(state_not_created());
  plan.previous_state = std::move(state);
  plan.made_folders = std::move(made);

  const bool exists = plan.state_revision.exists;
  PlannedFile file;
  file.source_path = path_text(state_dir / kSidecarFileName);
  file.target_path = file.backup_source = file.restore_from = file.source_path;
  file.source_revision = file.target_revision = plan.state_revision;
  file.backup_content = secret::Bytes(plan.state_content.view());
  file.role = "state";
  file.render = render_kind::Raw{secret::Bytes::adopt(std::move(*canonical))};
  file.backup_mode = plan.state_mode;
  file.target_mode = exists ? plan.state_mode : kDefaultWriteMode;
  file.backup_required = exists;
  file.scope = JournalScope::manager_state;
  file.format = Format::json;
  file.operation = exists ? Operation::replace : Operation::create;
  plan.files.push_back(std::move(file));
  return plan;
}

std::optional<secret::Bytes> state_with_made_folders(
    WritePlan& plan, const std::function<bool(const std::string&)>& written, fs::Os& os) {
  LastAppliedState state = plan.previous_state;
  bool added = false;
  for (const MadeFolder& made : plan.made_folders) {
    const auto entry = state.agents.find(made.agent);
    if (entry == state.agents.end() || made.file >= entry->second.files.size()) continue;
    // The folder before and after the file in it is proven the written one: the same folder,
    // holding what this write wrote.
    const std::string folder = located_folder(made.path, os);
    const std::optional<FolderIdentity> before = folder_identity(folder, os);
    if (!before || !written(made.path) || folder_identity(located_folder(made.path, os), os) != before) {
      continue;
    }
    entry->second.files[made.file].folder = before;
    added = true;
  }
  if (!added) return std::nullopt;
  auto canonical = sidecar_to_canonical(state);
  if (!canonical || canonical->size() > kMaxSidecarBytes) return std::nullopt;
  plan.previous_state = std::move(state);
  return secret::Bytes::adopt(std::move(*canonical));
}

}  // namespace quorlane::agent
