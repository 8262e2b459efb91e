/*
 * Decides whether a value found in an agent's configuration is the user's or one this system
 * wrote, and puts the user's values back at clean-up. TakenValues gathers the write's key, the
 * previous record and the state of the config file when it is constructed; its queries then read a
 * member with value_at, compare it with the MAC the last write left, and fall back on known keys,
 * router addresses and provider names. Comparisons use canonical JSON text, so TOML and JSON
 * values meet in one form, while the text to give back is kept separately. restore_values later
 * writes such texts into the cleaned content.
 */
#include "manager/agent/replaced.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/json.h"
#include "common/json_secret.h"
#include "common/never_destroyed.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/output.h"
#include "manager/agent/paths.h"
#include "manager/agent/recovery.h"
#include "manager/agent/revision.h"
#include "manager/agent/taken.h"
#include "manager/agent/toml.h"
#include "manager/agent/url.h"

namespace quorlane::agent {

namespace {

constexpr std::string_view kEnvPrefix = "env.";
constexpr std::string_view kAuthPrefix = "auth.";
constexpr std::string_view kModel = "model";
constexpr std::string_view kCodexProvider = "model_provider";
const auto& kCodexProviderMember = never_destroyed<std::vector<std::string>>({"model_provider"});
constexpr std::string_view kCodexModePath = "auth.auth_mode";

OperationError restore_failed() {
  return OperationError(ErrorCode::ConfigInvalid, "Agent configuration value cannot be restored");
}

// The same of a string, number or boolean; nothing for any other value.
std::optional<secret::SecretString> jcs_text(const json::Value& value) {
  // Null, arrays and objects get no scalar text, so they cannot be compared with a key or an
  // address.
  if (!value.is_string() && !value.is_number() && !value.is_bool()) return std::nullopt;
  return any_jcs_text(value);
}

// The text of a JSON string given as its RFC 8785 text, in a wiped buffer; nothing for any other
// value.
std::optional<secret::SecretString> string_text(std::string_view value_jcs) {
  // Canonical JSON text has no leading space, so the first character already tells a string from
  // anything else.
  if (!value_jcs.starts_with('"')) return std::nullopt;
  auto value = modelconfig::decode_value(value_jcs);
  if (!value) return std::nullopt;
  const secret::WipedJson held(std::move(*value));
  if (!held.value().is_string()) return std::nullopt;
  return secret::SecretString(held.value().as_string());
}

// The format a planned file's source content is read in.
Format source_format(const PlannedFile& file) {
  // For JSON the source path's extension decides whether comments are expected, whatever JSON
  // format the plan names.
  if (file.format == Format::toml) return Format::toml;
  return has_jsonc_extension(std::filesystem::path(file.source_path)) ? Format::jsonc
                                                                      : Format::json;
}

}  // namespace

// Turns an owned path into the names to walk in the file. For claude, "env.ANTHROPIC_AUTH_TOKEN"
// gives {"env","ANTHROPIC_AUTH_TOKEN"}; for codex, "auth.auth_mode" gives {"auth_mode"} in the
// auth file and nothing in the config file. Callers take an empty result to mean that the path
// does not live in a file of this role.
std::optional<std::vector<std::string>> owned_member(Agent agent, std::string_view role,
                                                     std::string_view owned_path) {
  switch (agent) {
    case Agent::claude:
      if (role != "config" || !owned_path.starts_with(kEnvPrefix)) return std::nullopt;
      return std::vector<std::string>{"env", std::string(owned_path.substr(kEnvPrefix.size()))};
    case Agent::opencode:
      if (role != "config" || owned_path != "model") return std::nullopt;
      return std::vector<std::string>{"model"};
    case Agent::codex:
      if (owned_path.starts_with(kAuthPrefix)) {
        if (role != "auth") return std::nullopt;
        return std::vector<std::string>{std::string(owned_path.substr(kAuthPrefix.size()))};
      }
      // In Codex's config only root keys can be owned, so a path with a dot is refused rather than
      // split.
      if (role != "config" || owned_path.find('.') != std::string_view::npos) return std::nullopt;
      return std::vector<std::string>{std::string(owned_path)};
  }
  return std::nullopt;
}

// TOML is converted to JSON here too, so a caller can walk any of the formats in the same way.
// Content that cannot be decoded gives nothing, and the result sits in a wrapper that wipes it.
std::optional<secret::WipedJson> json_document(std::string_view content, Format format) {
  std::optional<json::Value> value;
  if (format == Format::toml) {
    auto table = decode_toml(content);
    if (!table) return std::nullopt;
    return secret::WipedJson(toml_value_to_json(TomlValue(std::move(*table))));
  }
  if (format == Format::jsonc) {
    auto stripped = strip_jsonc(content);
    if (!stripped) return std::nullopt;
    value = decode_object(*stripped);
    // The stripped text repeats whatever secrets the content holds, so it is wiped as soon as it
    // has been decoded.
    secret::wipe(*stripped);
  } else {
    value = decode_object(content);
  }
  if (!value) return std::nullopt;
  return secret::WipedJson(std::move(*value));
}

// The inverse of owned_member: the path is built by agent and then checked by turning it back into
// a member.
std::optional<std::string> owned_path_at(Agent agent, std::string_view role,
                                         std::span<const std::string> member) {
  std::optional<std::string> out;
  switch (agent) {
    case Agent::claude:
      if (member.size() == 2 && member[0] == "env") out = std::string(kEnvPrefix) + member[1];
      break;
    case Agent::opencode:
      if (member.size() == 1) out = member[0];
      break;
    case Agent::codex:
      if (member.size() == 1) {
        out = role == "auth" ? std::string(kAuthPrefix) + member[0] : member[0];
      }
      break;
  }
  // Only a path that names this very member back (a name holding a '.' names none).
  const auto back = out ? owned_member(agent, role, *out) : std::nullopt;
  // For opencode, {"theme"} first gives "theme", but owned_member accepts only "model", so the
  // answer is empty. For claude, {"env","A"} becomes "env.A" and comes back unchanged.
  if (!back || !std::ranges::equal(*back, member)) return std::nullopt;
  return out;
}

// Gives the text as found and, where the value is an address whose normal form differs, that form
// as well. A MAC recorded for either spelling can then match. The text as found is in the list
// even when the value is no address.
std::vector<secret::SecretString> address_texts(std::string_view value_jcs) {
  std::vector<secret::SecretString> out;
  out.emplace_back(std::string(value_jcs));
  const auto text = string_text(value_jcs);
  const auto form = text ? address_form(text->view()) : std::nullopt;
  if (!form) return out;
  auto written = jcs_text(json::Value(*form));
  if (written && written->view() != value_jcs) out.push_back(std::move(*written));
  return out;
}

bool listed_address(const modelconfig::TokenSigner& signer, Agent agent,
                    std::span<const std::string> routers, std::string_view value_jcs) {
  // Only strings can be addresses, and with no recorded routers there is nothing to compare, so no
  // MAC is computed in either case.
  if (routers.empty() || !value_jcs.starts_with('"')) return false;
  return std::ranges::any_of(address_texts(value_jcs), [&](const secret::SecretString& text) {
    const auto mac = router_mac(signer, agent, text.view());
    return mac && std::ranges::find(routers, *mac) != routers.end();
  });
}

// For codex this has a value, which TakenValues::at relies on when it dereferences the result.
std::optional<std::string_view> key_owned_path(Agent agent) {
  switch (agent) {
    case Agent::claude: return "env.ANTHROPIC_AUTH_TOKEN";
    case Agent::codex: return "auth.OPENAI_API_KEY";
    case Agent::opencode: break;
  }
  return std::nullopt;
}

// An empty member names the root itself.
const json::Value* member_of(const json::Value& root, std::span<const std::string> member) {
  const json::Value* at = &root;
  for (const std::string& name : member) {
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The '#' separates the file path from the pointer, so members of the same name in different files
// get different texts.
std::string member_at(const std::string& path, std::span<const std::string> member) {
  std::string at = path + "#";
  for (const std::string& name : member) at = json::pointer(at, name);
  return at;
}

// The result separates what callers must tell apart: present says whether there is a value, scalar
// is its comparable text, and whole is the text to give back. Unreadable content looks the same as
// a missing member.
MemberValue value_at(std::string_view content, Format format,
                     std::span<const std::string> member) {
  MemberValue out;
  if (member.empty()) return out;
  if (format == Format::toml) {
    auto table = decode_toml(content);
    if (!table) return out;
    const TomlTable* within = &*table;
    const TomlValue* found = nullptr;
    for (const std::string& name : member) {
      // within is null when the previous name led to something other than a table, so the path
      // cannot go deeper. After the last name a null is harmless, because only found is used.
      if (within == nullptr) return out;
      found = toml_find(*within, name);
      if (found == nullptr) return out;
      within = found->table();
    }
    out.present = true;
    // A root member's text is looked up in the content itself; a deeper member, or one without
    // such text, is encoded afresh from its value.
    auto own = member.size() == 1 ? toml_root_text(content, member.front()) : std::nullopt;
    if (!own) {
      if (auto text = encode_toml_value(*found)) own = std::move(*text);
    }
    if (own) out.whole = secret::SecretString(std::move(*own));
    // A TOML string gets the same canonical text as an equal JSON string, so later comparisons
    // need not know the format. Tables, arrays and other TOML kinds keep only their whole text.
    if (const std::string* text = found->string()) {
      out.scalar = jcs_text(json::Value(*text));
    } else if (const std::int64_t* whole = found->integer()) {
      out.scalar = jcs_text(json::Value(*whole));
    } else if (const bool* flag = found->boolean()) {
      out.scalar = jcs_text(json::Value(*flag));
    }
    return out;
  }
  auto document = json_document(content, format);
  if (!document) return out;
  const json::Value* at = member_of(document->value(), member);
  if (at == nullptr) return out;
  // JSON null counts as not present, yet whole is still filled, which lets TakenValues::at tell a
  // null from a member that is missing.
  out.present = !at->is_null();
  out.scalar = jcs_text(*at);
  out.whole = secret::SecretString(json::write(*at));
  return out;
}

// An empty member is given the kNoValue marker so that emptiness can have a MAC too. A present
// value without scalar text, such as an object, gives nothing.
std::optional<secret::SecretString> held_text(MemberValue held) {
  if (!held.present) return secret::SecretString(std::string(kNoValue));
  return std::move(held.scalar);
}

// Only the selecting member qualifies, model_provider for codex and model for the others; the same
// text in another member says nothing about the provider.
bool selects_our_provider(Agent agent, std::string_view owned_path, std::string_view value_jcs) {
  if (owned_path != (agent == Agent::codex ? kCodexProvider : kModel)) return false;
  const auto value = modelconfig::decode_value(value_jcs);
  return value && names_our_provider(agent, json_from_value(*value));
}

// previous_ points into the plan, and written_ is keyed by the addresses of its files, so the plan
// must outlive this object and its files must not move.
TakenValues::TakenValues(const modelconfig::TokenSigner& signer, const WritePlan& plan,
                         Agent agent, std::string_view api_key)
    : signer_(signer), plan_(plan), agent_(agent) {
  // The key is held as canonical text so that it can be compared directly with a member's scalar.
  if (!api_key.empty()) {
    const secret::WipedJson key{json::Value(std::string(api_key))};
    api_key_ = jcs_text(key.value());
  }
  if (const auto found = plan.previous_state.agents.find(agent);
      found != plan.previous_state.agents.end()) {
    previous_ = &found->second;
  }
  for (const PlannedFile& file : plan.files) {
    // Only an existing config file of this agent that is not being rebuilt can show whether the
    // agent already pointed here.
    if (file.agent != agent || file.role != "config" || !file.source_revision.exists ||
        file.rebuild) {
      continue;
    }
    const std::string_view content = file.backup_content.view();
    if (agent == Agent::claude) {
      const MemberValue base = value_at(content, Format::json, claude_base_url_member());
      // router() consults previous_, so the record has to be looked up before this loop runs.
      routed_ = base.scalar && router(base.scalar->view());
    } else if (agent == Agent::codex) {
      const MemberValue provider = value_at(content, Format::toml, kCodexProviderMember);
      // For codex the selected provider decides, not an address.
      routed_ = provider.scalar && selects_our_provider(agent, kCodexProvider, provider.scalar->view());
      if (const auto* merge = file.render ? std::get_if<render_kind::CodexMerge>(&*file.render)
                                          : nullptr) {
        historical_ = merge->historical;
      }
    }
  }
}

// The counterpart of source_format for a file known only by its record: agent, role and path stand
// in for the plan.
Format recorded_format(Agent agent, std::string_view role, std::string_view path) {
  switch (agent) {
    case Agent::opencode:
      return has_jsonc_extension(std::filesystem::path(path)) ? Format::jsonc : Format::json;
    case Agent::codex: return role == "config" ? Format::toml : Format::json;
    case Agent::claude: break;
  }
  return Format::json;
}

// Answers yes or no only if a MAC was recorded for this member, and untold otherwise. The recorded
// file path and the owned path go into the MAC along with the value, so it is computed with the
// path from the record.
Answer holds_what_was_left(const modelconfig::TokenSigner& signer, const LastAppliedAgent& entry,
                           const LastAppliedFile& recorded, std::string_view owned_path,
                           const MemberValue& found) {
  const std::string owned(owned_path);
  const std::string* mac_written = nullptr;
  // A member with a replaced value carries its MAC there, and that one is preferred to the entry
  // in written.
  if (const auto kept = entry.replaced.find(owned); kept != entry.replaced.end()) {
    mac_written = &kept->second.written;
  } else if (const auto put = entry.written.find(owned); put != entry.written.end()) {
    mac_written = &put->second;
  }
  if (mac_written == nullptr) return Answer::untold;
  // A value without scalar text is a no: it cannot be compared, and so is not taken for what the
  // write left.
  const auto held = held_text(found);
  if (!held) return Answer::no;
  const auto mac = replaced_value_mac(signer, recorded.path, owned_path, held->view());
  return mac && *mac == *mac_written ? Answer::yes : Answer::no;
}

// The index is checked against the record's size, so one out of range means no record. A non-null
// result also guarantees that previous_ is set, which callers rely on.
const LastAppliedFile* TakenValues::recorded(const PlannedFile& file) const {
  if (previous_ == nullptr || !file.record || *file.record >= previous_->files.size()) {
    return nullptr;
  }
  return &previous_->files[*file.record];
}

// Nothing is returned when the previous write did not own the member. Otherwise still tells
// whether the member holds what that write left, and kept points to the user's value it replaced,
// if there was one.
std::optional<TakenValues::Earlier> TakenValues::earlier_write(const PlannedFile& file,
                                                               std::string_view owned_path,
                                                               const MemberValue& found) const {
  const LastAppliedFile* record = recorded(file);
  if (record == nullptr ||
      std::ranges::find(previous_->owned_paths, owned_path) == previous_->owned_paths.end()) {
    return std::nullopt;
  }
  Earlier out;
  if (const auto kept = previous_->replaced.find(std::string(owned_path));
      kept != previous_->replaced.end()) {
    out.kept = &kept->second;
  }
  switch (holds_what_was_left(signer_, *previous_, *record, owned_path, found)) {
    case Answer::yes: out.still = true; break;
    case Answer::no: out.still = false; break;
    // A record with no MACs at all gets the benefit of the doubt and the value counts as
    // untouched; where other members have MACs, a missing one counts as a change.
    case Answer::untold: out.still = previous_->written.empty(); break;
  }
  return out;
}

std::optional<secret::SecretString> TakenValues::users(const PlannedFile& file,
                                                       std::span<const std::string> member,
                                                       std::string_view owned_path,
                                                       const ReplacedValue* kept) const {
  // A value selecting this system's provider never comes back: the clean-up removes that
  // provider.
  if (kept == nullptr) return std::nullopt;
  // The kept text is in the file's format, so it is converted before the tests. Passing true for
  // recorded limits ours to keys and router addresses, so a user's value is not dropped for merely
  // equalling what the write sets. A text that cannot be converted skips the tests and is
  // returned.
  if (const auto jcs = taken_jcs(file.format, kept->value.view());
      jcs && (selects_our_provider(agent_, owned_path, jcs->view()) ||
              ours(file, member, owned_path, jcs->view(), true))) {
    return std::nullopt;
  }
  return kept->value;
}

// Tells what the user would lose if the write replaces this member: value is the text to keep for
// giving back, and users_now says that the user's own choice stands there at present. The cases
// run from certain to less certain: rebuilt file, login mode beside the user's key, value the last
// write left, other values of this system, then the user's.
TakenValues::Taken TakenValues::at(const PlannedFile& file, std::string_view owned_path) const {
  Taken out;
  const auto member = owned_member(agent_, file.role, owned_path);
  if (!member || file.agent != agent_ || !file.source_revision.exists) return out;
  if (file.rebuild) {
    // A rebuilt file's content is not read, so an empty value is passed and only kept is used from
    // the answer.
    const auto earlier = earlier_write(file, owned_path, MemberValue{});
    if (earlier) out.value = users(file, *member, owned_path, earlier->kept);
    return out;
  }
  MemberValue found = value_at(file.backup_content.view(), source_format(file), *member);
  // Codex's login mode goes with its key: beside a key of the user's (`codex login
  // --with-api-key` since the last write), the mode found is theirs too, whatever it equals, and
  // none found is none to give back.
  if (agent_ == Agent::codex && owned_path == kCodexModePath &&
      at(file, *key_owned_path(agent_)).users_now) {
    // The recursive call asks about the key's path, not the mode's, so it cannot reach this branch
    // again.
    out.users_now = found.present;
    out.value = std::move(found.whole);
    return out;
  }
  const auto earlier = earlier_write(file, owned_path, found);
  // The value found is the last write's own, so users_now stays unset and the value to keep is the
  // one that write had replaced.
  if (earlier && earlier->still) {
    out.value = users(file, *member, owned_path, earlier->kept);
    return out;
  }
  if (!found.whole) return out;  // nothing to take
  // Anything else the member holds (JSON null too) is the user's newer value, or the user's own
  // where the previous write did not own the member; only in a file no record covers is it the
  // user's unless it is one this system writes.
  const bool covered = earlier.has_value() || recorded(file) != nullptr;
  // covered decides how widely ours looks. In a routed file without a record, a value equal to the
  // one being written counts as this system's; in a recorded file the same value counts as the
  // user's.
  if (found.scalar && ours(file, *member, owned_path, found.scalar->view(), covered)) {
    // A value of this system's other than the one the last write left (a key or router address
    // it wrote before) is never the user's: their own value from before still stands to come
    // back.
    if (earlier) out.value = users(file, *member, owned_path, earlier->kept);
    return out;
  }
  out.users_now = found.present;
  if (found.scalar && selects_our_provider(agent_, owned_path, found.scalar->view())) {
    // Another model of this system's provider, which the user picked: theirs, so the write asks
    // before it replaces it, but never one to give back (the clean-up removes that provider), so
    // their own value from before still stands to come back.
    if (earlier) out.value = users(file, *member, owned_path, earlier->kept);
    return out;
  }
  // A JSON null arrives here with present false and whole "null": it is kept to be given back, but
  // not reported as a value the user has now.
  out.value = std::move(found.whole);
  return out;
}

// For a member the write no longer owns. It acts only while the last write's value still stands:
// value holds the user's text to put back, or remove is set when there is none. With neither set,
// the member is to be left alone.
TakenValues::Released TakenValues::released(const PlannedFile& file,
                                            std::string_view owned_path) const {
  Released out;
  const auto member = owned_member(agent_, file.role, owned_path);
  if (!member || file.agent != agent_ || file.rebuild) return out;
  const MemberValue found = value_at(file.backup_content.view(), source_format(file), *member);
  const auto earlier = earlier_write(file, owned_path, found);
  if (!earlier || !earlier->still) return out;
  out.value = users(file, *member, owned_path, earlier->kept);
  out.remove = !out.value;
  return out;
}

// Lists members whose replaced user values must stay on record although the rebuilt write no
// longer owns them. owned_now has to be sorted, because it is searched by bisection.
std::vector<std::string> TakenValues::kept_through_rebuild(
    const PlannedFile& file, std::span<const std::string> owned_now) const {
  std::vector<std::string> out;
  if (!file.rebuild || file.agent != agent_ || recorded(file) == nullptr) return out;
  for (const auto& [owned, kept] : previous_->replaced) {
    const auto member = owned_member(agent_, file.role, owned);
    if (!member || std::ranges::binary_search(owned_now, owned)) continue;
    // The same filter as for giving back, so a kept value that is really this system's own is not
    // carried on.
    if (users(file, *member, owned, &kept)) out.push_back(owned);
  }
  return out;
}

// The current router is matched by address comparison, and earlier ones by the MACs in the record,
// so a value left from before the router moved is still recognised.
bool TakenValues::router(std::string_view value) const {
  const auto text = string_text(value);
  if (text && same_address(text->view(), plan_.input.router_base_url)) return true;
  return previous_ != nullptr && listed_address(signer_, agent_, previous_->routers, value);
}

// Tells whether the user has altered the member since the last write. Where the content cannot
// settle it, as for a path of another role, a missing source or a rebuilt file, the answer is
// true.
bool TakenValues::changed(const PlannedFile& file, std::string_view owned_path) const {
  const auto member = owned_member(agent_, file.role, owned_path);
  if (!member || file.agent != agent_ || !file.source_revision.exists || file.rebuild) return true;
  const MemberValue found = value_at(file.backup_content.view(), source_format(file), *member);
  const LastAppliedFile* record = recorded(file);
  if (record == nullptr ||
      std::ranges::find(previous_->owned_paths, owned_path) == previous_->owned_paths.end()) {
    return found.present;  // the user's, wherever no write of this system owned it
  }
  switch (holds_what_was_left(signer_, *previous_, *record, owned_path, found)) {
    case Answer::yes: return false;
    // A record of an earlier build that kept no MAC of what its write left cannot tell; one that
    // kept them but none for this member says the write left it empty.
    case Answer::untold: return previous_->written.empty() || found.present;
    case Answer::no: break;
  }
  // Emptied since, or holding another value: the user's change, unless the value is this
  // system's own (a key or router address an earlier write left).
  return !found.scalar || !ours(file, *member, owned_path, found.scalar->view(), true);
}

// The tests before the recorded check hold in any file. Those after it are inferences from the
// state of the file, used only where no record covers it.
bool TakenValues::ours(const PlannedFile& file, std::span<const std::string> member,
                       std::string_view owned_path, std::string_view value,
                       bool recorded) const {
  // Ours wherever it stands: the write's key or one an earlier write left for the agent, the
  // router's address, our provider.
  if (api_key_ && value == api_key_->view()) return true;
  // Earlier keys are known only by MAC, so the value's own MAC is searched for among them; a
  // non-string cannot be a key.
  if (previous_ != nullptr && !previous_->keys.empty() && value.starts_with('"')) {
    const auto mac = key_mac(signer_, agent_, value);
    if (mac && std::ranges::find(previous_->keys, *mac) != previous_->keys.end()) return true;
  }
  if (router(value)) return true;
  if (recorded) return false;
  if (selects_our_provider(agent_, owned_path, value)) return true;
  // In a historical Codex setup that no record covers, each value asked about is taken as this
  // system's.
  if (agent_ == Agent::codex && historical_) return true;
  // If the agent did not already point here, a value equal to the planned one is a coincidence and
  // remains the user's.
  if (!routed_) return false;
  // A value this write sets there anyway.
  const auto now = written_at(file, member).scalar;
  return now && now->view() == value;
}

// Renders each planned file at most once and reads members from the stored output. The redacted
// key is used so that the cache does not hold the real one, which ours has already compared by
// then. A failed rendering is stored as empty bytes, so it is not tried again.
MemberValue TakenValues::written_at(const PlannedFile& file,
                                    std::span<const std::string> member) const {
  auto written = written_.find(&file);
  if (written == written_.end()) {
    auto output = planned_output(file, plan_.input, kRedactedApiKey);
    written = written_.emplace(&file, output ? std::move(*output) : secret::Bytes()).first;
  }
  return value_at(written->second.view(), file.format, member);
}

// Puts the user's values into the cleaned content. cleaned is changed only after all restores and
// the encoding have succeeded, so a failure leaves it as it was. Without restores nothing changes,
// and a file marked for deletion stays marked.
std::expected<void, OperationError> restore_values(CleanupTransform& cleaned, Format format,
                                                   std::span<const ValueRestore> restores) {
  if (restores.empty()) return {};
  if (format == Format::toml) {
    TomlTable table;
    // A file about to be deleted starts again from an empty table, so it will hold nothing but the
    // restored values.
    if (!cleaned.delete_file) {
      auto decoded = decode_toml(cleaned.content);
      if (!decoded) return std::unexpected(restore_failed());
      table = std::move(*decoded);
    }
    TomlTexts written_as;
    for (const ValueRestore& restore : restores) {
      // Restoring into TOML works on root keys only; a longer member fails the whole call.
      if (restore.member.size() != 1 ||
          !put_toml_text(table, written_as, restore.member.front(), restore.value.view())) {
        return std::unexpected(restore_failed());
      }
    }
    auto text = encode_toml(table, written_as);
    if (!text) return std::unexpected(restore_failed());
    // The old content is wiped before the assignment, which could otherwise release its memory
    // with secrets still in it.
    secret::wipe(cleaned.content);
    cleaned.content = std::move(*text);
  } else {
    std::optional<secret::WipedJson> parsed;
    if (!cleaned.delete_file) {
      parsed = json_document(cleaned.content, Format::json);
      if (!parsed) return std::unexpected(restore_failed());
    }
    // This is a plain copy outside the wiping wrapper, so each way out from here on has to wipe
    // document itself.
    json::Value document = parsed ? parsed->value() : json::Value(json::Object{});
    for (const ValueRestore& restore : restores) {
      auto value = modelconfig::decode_value(restore.value.view());
      if (!value || restore.member.empty()) {
        secret::wipe(document);
        return std::unexpected(restore_failed());
      }
      json::Value* parent = &document;
      // Missing parents are created: restoring {"env","X"} into an empty document gives
      // {"env":{"X":value}}. A parent that exists but is not an object is an error, not something
      // to overwrite.
      for (std::size_t i = 0; i + 1 < restore.member.size(); ++i) {
        json::Value* next = parent->find(restore.member[i]);
        if (next == nullptr) {
          parent->set(restore.member[i], json::Value(json::Object{}));
          next = parent->find(restore.member[i]);
        }
        if (!next->is_object()) {
          secret::wipe(document);
          return std::unexpected(restore_failed());
        }
        parent = next;
      }
      parent->set(restore.member.back(), std::move(*value));
    }
    auto text = marshal_cleanup_json(document);
    secret::wipe(document);
    if (!text) return std::unexpected(restore_failed());
    secret::wipe(cleaned.content);
    cleaned.content = std::move(*text);
  }
  // The file now holds values of the user's, so it must survive even if the clean-up had emptied
  // it.
  cleaned.delete_file = false;
  for (const ValueRestore& restore : restores) cleaned.removed.push_back(restore.owned_path);
  // Sorting brings equal paths together, which unique needs; a path both cleaned and restored is
  // then reported once.
  std::ranges::sort(cleaned.removed);
  cleaned.removed.erase(std::ranges::unique(cleaned.removed).begin(), cleaned.removed.end());
  return {};
}

}  // namespace quorlane::agent
