/*
 * Recognises the router address, key and provider entry that a write leaves in an agent's files. A
 * table for each agent says which role and member holds each mark, and MarkReader compares the
 * values found there with the checks in the last-applied entry. Files are read on first demand and
 * kept in read_ without being refreshed, so a reader made before a file changed goes on answering
 * from the old content. The key_in and router_in methods judge content passed to them, but may
 * still load the recorded file as evidence.
 */
#include "manager/agent/marks.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "common/never_destroyed.h"
#include "manager/agent/forms.h"
#include "manager/agent/render.h"
#include "manager/agent/revision.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

const std::string& kProvider = never_destroyed<std::string>(kProviderId);
// AgentMarks::selects is a span and owns nothing, so this array needs static storage to outlive
// the table pointing at it.
constexpr std::array<Selector, 1> kCodexSelectors = {{{"", "model_provider"}}};

// Whether `mac` is among the checks `macs`.
bool listed(const std::vector<std::string>& macs, const std::optional<std::string>& mac) {
  return mac && std::ranges::find(macs, *mac) != macs.end();
}

}  // namespace

const AgentMarks& marks_of(Agent agent) {
  static const auto& claude = never_destroyed<AgentMarks>({
      .router = {"config", claude_base_url_member(), kClaudeBaseUrlPath},
      .key = {"config", {"env", "ANTHROPIC_AUTH_TOKEN"}, "env.ANTHROPIC_AUTH_TOKEN"},
  });
  // Codex keeps its key in another file than its router address, so no single role can hold both
  // marks. This is why copy_of_write looks up the two roles separately.
  static const auto& codex = never_destroyed<AgentMarks>({
      .router = {"config", {std::string(kCodexProviders), kProvider, "base_url"}, ""},
      .key = {"auth", {std::string(kCodexApiKey)}, "auth.OPENAI_API_KEY"},
      .provider = {std::string(kCodexProviders), kProvider},
      .selects = kCodexSelectors,
  });
  static const auto& opencode = never_destroyed<AgentMarks>({
      .router = {"config", {"provider", kProvider, "options", "baseURL"}, ""},
      .key = {"config", {"provider", kProvider, "options", "apiKey"}, ""},
      .provider = {"provider", kProvider},
      .selects = kOpencodeSelectors,
  });
  switch (agent) {
    case Agent::claude: return claude;
    case Agent::codex: return codex;
    case Agent::opencode: break;
  }
  return opencode;
}

// For Codex, "config" gives router and provider and "auth" gives key. For Claude, "config" gives
// router and key, as its provider path is empty.
std::vector<Mark> marks_left_in(Agent agent, std::string_view role) {
  const AgentMarks& marks = marks_of(agent);
  std::vector<Mark> out;
  if (marks.router.role == role) out.push_back(Mark::router);
  if (marks.key.role == role) out.push_back(Mark::key);
  if (!marks.provider.empty() && role == "config") out.push_back(Mark::provider);
  return out;
}

// The result points into entry.files, so it is valid only while that vector is unchanged. If a
// role occurs twice, the first record wins.
const LastAppliedFile* record_of(const LastAppliedAgent& entry, std::string_view role) {
  const auto found = std::ranges::find(entry.files, role, &LastAppliedFile::role);
  return found == entry.files.end() ? nullptr : &*found;
}

std::string recorded_place(const LastAppliedFile& recorded, fs::Os& os) {
  if (recorded.written_at && !same_file_path(recorded.path, *recorded.written_at, os)) {
    return *recorded.written_at;
  }
  return recorded.path;
}

bool as_written(const modelconfig::TokenSigner& signer, const LastAppliedFile& recorded,
                std::string_view content) {
  // The MAC covers the path as well as the content, so it is made with the recorded path even when
  // the content was read elsewhere. If no MAC can be made, the content counts as not matching.
  const auto mac =
      signer.revision_mac(modelconfig::kAgentFileKind, clean_path(recorded.path), content);
  return mac && *mac == recorded.revision_mac;
}

// Signer, entry and os are kept as references and must outlive the reader.
MarkReader::MarkReader(const modelconfig::TokenSigner& signer, Agent agent,
                       const LastAppliedAgent& entry, fs::Os& os)
    : signer_(signer), agent_(agent), entry_(entry), os_(os) {}

const secret::Bytes* MarkReader::content(const std::string& path) {
  auto found = read_.find(path);
  if (found == read_.end()) {
    std::optional<secret::Bytes> bytes;
    if (auto read = read_plain_revision(std::filesystem::path(path), os_);
        read && read->revision.exists) {
      bytes = std::move(read->content);
    }
    // A failed read is stored too, as an empty optional, so the path is not tried again. Adding to
    // a std::map does not move its elements, so pointers and views handed out earlier survive the
    // loading of another file, which key_in and router_in rely on.
    found = read_.emplace(path, std::move(bytes)).first;
  }
  return found->second ? &*found->second : nullptr;
}

MemberValue MarkReader::at(const std::string& path, std::string_view role,
                           std::span<const std::string> member) {
  const secret::Bytes* bytes = content(path);
  if (bytes == nullptr) return {};
  return value_at(bytes->view(), recorded_format(agent_, role, path), member);
}

bool MarkReader::unedited(const LastAppliedFile& recorded, std::string_view content) const {
  if (as_written(signer_, recorded, content)) return true;
  // This check is made from the role, not the recorded path, and is sought among all the contents
  // the entry keeps, so it can match where the revision MAC does not.
  const auto mac = content_mac(signer_, agent_, recorded.role, content);
  return mac && std::ranges::find(entry_.contents, *mac) != entry_.contents.end();
}

std::optional<secret::SecretString> MarkReader::unedited_value(
    std::string_view role, std::span<const std::string> member) {
  const LastAppliedFile* recorded = record_of(entry_, role);
  if (recorded == nullptr) return std::nullopt;
  const std::string place = recorded_place(*recorded, os_);
  const secret::Bytes* bytes = content(place);
  // The whole file must prove unedited before its member is taken as ours; otherwise a value the
  // user typed there would be recognised as written by this system.
  if (bytes == nullptr || !unedited(*recorded, bytes->view())) return std::nullopt;
  return value_at(bytes->view(), recorded_format(agent_, role, place), member).scalar;
}

Answer MarkReader::key(const std::string& path, std::string_view role) {
  const secret::Bytes* bytes = content(path);
  if (bytes == nullptr) return Answer::no;
  return key_in(path, role, bytes->view());
}

bool MarkReader::router(const std::string& path, std::string_view role) {
  const secret::Bytes* bytes = content(path);
  return bytes != nullptr && router_in(path, role, bytes->view());
}

// The caller must pass a `found` whose scalar is set, since the last line dereferences it
// unchecked.
bool MarkReader::written_by_last(const MarkPlace& place, std::string_view role,
                           const MemberValue& found) {
  const LastAppliedFile* recorded = record_of(entry_, role);
  // A place inside an entry owned whole has an empty owned path, such as the Codex router, and
  // goes straight to the comparison with the unedited file. Anything but a yes here falls through
  // to it as well.
  if (recorded != nullptr && !place.owned.empty() &&
      holds_what_was_left(signer_, entry_, *recorded, place.owned, found) == Answer::yes) {
    return true;
  }
  const auto last = unedited_value(role, place.member);
  return last && last->view() == found.scalar->view();
}

Answer MarkReader::key_in(const std::string& path, std::string_view role,
                          std::string_view content) {
  const MarkPlace& place = marks_of(agent_).key;
  if (role != place.role) return Answer::no;
  const MemberValue found =
      value_at(content, recorded_format(agent_, role, path), place.member);
  // The scalar keeps its source quotes, so this lets strings through and turns away values such as
  // 42 or true.
  if (!found.scalar || !found.scalar->view().starts_with('"')) return Answer::no;
  if (listed(entry_.keys, key_mac(signer_, agent_, found.scalar->view()))) return Answer::yes;
  if (written_by_last(place, role, found)) return Answer::yes;
  // With key checks on record, a value matching nothing is not ours. With none, the same value
  // might be an older key, so the answer stays open.
  return entry_.keys.empty() ? Answer::untold : Answer::no;
}

bool MarkReader::router_in(const std::string& path, std::string_view role,
                           std::string_view content) {
  const MarkPlace& place = marks_of(agent_).router;
  if (role != place.role) return false;
  const Format format = recorded_format(agent_, role, path);
  const MemberValue found = value_at(content, format, place.member);
  if (!found.scalar || !found.scalar->view().starts_with('"')) return false;
  // However the address is spelled now: the checks were made over the text a write left.
  if (listed_address(signer_, agent_, entry_.routers, found.scalar->view())) return true;
  // Once addresses are on record, that list decides alone. Unlike key_in, nothing falls back to
  // the last write in that case.
  if (!entry_.routers.empty()) return false;
  // A state written before every address was checked.
  for (secret::SecretString& text : address_texts(found.scalar->view())) {
    // Each candidate spelling is tried as if the file held it, because written_by_last compares
    // exact text.
    if (written_by_last(place, role, MemberValue{.present = true, .scalar = std::move(text)})) {
      return true;
    }
  }
  // With no check matching, the form of the provider entry is the remaining evidence. Claude has
  // no such entry, so its answer is false.
  switch (agent_) {
    case Agent::codex: {
      const auto table = decode_toml(content);
      return table && managed_codex_provider(*table);
    }
    case Agent::opencode: {
      const auto document = json_document(content, format);
      if (!document) return false;
      const json::Value* providers = document->value().find("provider");
      // The user's file may hold something other than an object under "provider", so the type is
      // tested before looking inside.
      const json::Value* ours =
          providers != nullptr && providers->is_object() ? providers->find(kProviderId) : nullptr;
      return ours != nullptr && managed_opencode_provider(*ours);
    }
    case Agent::claude: break;
  }
  return false;
}

bool MarkReader::marked_in(const std::string& path, std::string_view role,
                           std::string_view content) {
  return key_in(path, role, content) == Answer::yes || router_in(path, role, content);
}

bool MarkReader::provider(const std::string& path, std::string_view role) {
  const AgentMarks& marks = marks_of(agent_);
  if (role != "config" || marks.provider.empty()) return false;
  if (at(path, role, marks.provider).present) return true;
  // Even with the entry gone, a selector that still names it counts as a mark. A file that cannot
  // be read or parsed has none.
  const secret::Bytes* bytes = content(path);
  const auto document =
      bytes == nullptr ? std::nullopt
                       : json_document(bytes->view(), recorded_format(agent_, role, path));
  return document && std::ranges::any_of(selected_in(marks.selects, document->value()),
                                         [&](const Selected& found) {
                                           return names_our_provider(agent_, *found.value);
                                         });
}

std::vector<Mark> MarkReader::held(const std::string& path, std::string_view role) {
  std::vector<Mark> out;
  if (router(path, role)) out.push_back(Mark::router);
  // A key that cannot be told is left out, so it alone does not make carries_any true.
  if (key(path, role) == Answer::yes) out.push_back(Mark::key);
  if (provider(path, role)) out.push_back(Mark::provider);
  return out;
}

Answer MarkReader::copy_of_write(const CurrentFiles& files) {
  const auto file = [&](std::string_view role) -> std::string {
    // A role that is missing, or whose path is not a regular file, becomes an empty string, which
    // both tests below turn into no.
    const auto found = files.find(role);
    return found == files.end() || !regular_file(found->second, os_) ? std::string()
                                                                      : found->second;
  };
  const AgentMarks& marks = marks_of(agent_);
  const std::string routed = file(marks.router.role);
  // The router is settled first, so an untold key is reported only beside an address known to be
  // ours.
  if (routed.empty() || !router(routed, marks.router.role)) return Answer::no;
  const std::string keyed = file(marks.key.role);
  if (keyed.empty()) return Answer::no;
  return key(keyed, marks.key.role);
}

bool MarkReader::carries_any(const LastAppliedFile& recorded, const std::string& path) {
  return !held(path, recorded.role).empty();
}

}  // namespace quorlane::agent
