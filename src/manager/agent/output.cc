/*
 * Turns a planned file into the bytes to be written and works out whether writing them would
 * change anything. planned_output settles deletes and missing renders itself and passes the rest
 * to the Render visitor, which picks a renderer by the kind stored in the file. mark_unchanged
 * renders a plan's agent files the same way, and leaves_unchanged compares the outcome, and the
 * bits from written_mode, with what the plan recorded about the target.
 */
#include "manager/agent/output.h"

#include <string>
#include <utility>
#include <variant>

#include "common/crypto.h"
#include "common/never_destroyed.h"

namespace quorlane::agent {

namespace {

OperationError section_missing() {
  return OperationError(ErrorCode::ModelConfigInvalid, "canonical model configuration is invalid");
}

// An existing document as the merges take it; a document that was never read is empty.
const json::Object& object_of(const SecretDocument& document) {
  // The function returns a reference, so the fallback must be a lasting object and not a
  // temporary. A value of another JSON type also reads as empty.
  static const json::Object& kEmpty = never_destroyed<json::Object>();
  const json::Value& value = document.value();
  return value.is_object() ? value.as_object() : kEmpty;
}

// Renderers that never see the key give plain text; it still goes to a wiped buffer.
std::expected<secret::Bytes, OperationError> wiped(
    std::expected<std::string, OperationError> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return secret::Bytes::adopt(std::move(*text));
}

// Holds a reference and a view, so it must not outlive the planned_output call that builds it.
// std::visit does not compile if a render kind has no overload here.
struct Render {
  const RenderInput& input;
  std::string_view api_key;
  using Out = std::expected<secret::Bytes, OperationError>;

  Out operator()(const render_kind::ClaudeMerge& r) const {
    if (!input.config.claude) return std::unexpected(section_missing());
    // Claude is given the router's base URL, where OpenCode and Codex get input.api_base_url.
    return merge_claude(object_of(r.document), input, input.router_base_url, api_key,
                        r.obsolete_keys, object_of(r.given_back));
  }
  Out operator()(const render_kind::ClaudeFragment&) const {
    if (!input.config.claude) return std::unexpected(section_missing());
    return render_claude_fragment(input, input.router_base_url, api_key);
  }
  Out operator()(const render_kind::OpenCodeMerge& r) const {
    if (!input.config.opencode) return std::unexpected(section_missing());
    return merge_opencode(object_of(r.document), *input.config.opencode, input.api_base_url,
                          api_key, r.replace_model);
  }
  Out operator()(const render_kind::OpenCodeFragment&) const {
    if (!input.config.opencode) return std::unexpected(section_missing());
    return render_opencode_fragment(*input.config.opencode, input.api_base_url, api_key);
  }
  Out operator()(const render_kind::CodexMerge& r) const {
    if (!input.config.codex) return std::unexpected(section_missing());
    // The key is not an argument here; for Codex it goes to the auth renderers below.
    return wiped(merge_codex(r.text, *input.config.codex, input.api_base_url, r.obsolete_keys,
                             r.historical, object_of(r.given_back)));
  }
  Out operator()(const render_kind::CodexFragment&) const {
    if (!input.config.codex) return std::unexpected(section_missing());
    return wiped(render_codex_fragment(*input.config.codex, input.api_base_url));
  }
  Out operator()(const render_kind::CodexAuthMerge& r) const {
    // Null stands for no existing document, while a document that is not an object arrives as an
    // empty one.
    return render_codex_auth_fragment(api_key, r.document ? &object_of(*r.document) : nullptr);
  }
  Out operator()(const render_kind::CodexAuthFragment&) const {
    return render_codex_auth_fragment(api_key);
  }
  // Copies the bytes, because the file is const and can be rendered more than once.
  Out operator()(const render_kind::Raw& r) const { return secret::Bytes(r.bytes.view()); }
};

}  // namespace

OperationError render_file_failed() {
  return OperationError(ErrorCode::WriteFailed, "could not render an Agent configuration file");
}

std::uint32_t written_mode(const PlannedFile& file) {
  if (!file.target_revision.exists) return kDefaultWriteMode;
  // Tested before the sensitive case, so bits set by the plan win. Without them, 0644 becomes 0600
  // on a sensitive file and stays 0644 on another.
  if (file.new_mode) return *file.new_mode & 0777;
  return file.sensitive ? (file.target_mode & 0700) : (file.target_mode & 0777);
}

bool leaves_unchanged(const PlannedFile& file, std::string_view output) {
  // Because of the mode test, a sensitive file at 0644 counts as changed even when its bytes
  // match. The comparison is constant-time since both sides may hold the key.
  return file.operation != Operation::delete_ && file.source_revision.exists &&
         file.target_revision.exists && file.target_path == file.source_path &&
         written_mode(file) == (file.target_mode & 0777) &&
         crypto::equal_constant_time(output, file.backup_content.view());
}

void mark_unchanged(WritePlan& plan) {
  for (PlannedFile& file : plan.files) {
    if (file.scope != JournalScope::agent) continue;
    auto output = planned_output(file, plan.input, plan.input.api_key.view());
    file.unchanged = output && leaves_unchanged(file, output->view());
    // Only ever cleared here, so a false set earlier survives for a file that does change.
    if (file.unchanged) file.backup_required = false;
  }
}

std::expected<secret::Bytes, OperationError> planned_output(const PlannedFile& file,
                                                            const RenderInput& input,
                                                            std::string_view api_key) {
  // Comes before the render test, so a delete needs no render.
  if (file.operation == Operation::delete_) return secret::Bytes();
  if (!file.render) return std::unexpected(render_file_failed());
  return std::visit(Render{input, api_key}, *file.render);
}

}  // namespace quorlane::agent
