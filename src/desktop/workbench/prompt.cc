#include "desktop/workbench/prompt.h"

namespace quorlane::desktop::workbench {

const std::string_view kSystemPrompt = "";
const std::string_view kLastImageNoteHead = "";
const std::string_view kLastImageNoteTail = "";
const std::string_view kGeneratedImagesMark = "";
const std::string_view kReferenceMark = "";
const std::string_view kGenerateDirective = "";
const std::string_view kEditDirective = "";

const std::vector<std::string_view>& create_words() {
  static const std::vector<std::string_view> words;
  return words;
}
const std::vector<std::string_view>& edit_words() { return create_words(); }
const std::vector<std::string_view>& english_edit_phrases() { return create_words(); }

std::string chat_messages_json(std::span<const ChatMessage>) { return "[]"; }
std::string chat_body(std::string_view, std::span<const ChatMessage>) { return "{}"; }

Result<std::vector<ChatMessage>> rebuild_chat_messages(const std::optional<std::string>&,
                                                       std::span<const HistoryTurn>, bool, bool) {
  return std::vector<ChatMessage>{};
}

std::optional<ImageSpec> coerce_spec(std::string_view, std::string_view) { return std::nullopt; }

bool contains_any(std::string_view, std::span<const std::string_view>) { return false; }

Result<std::vector<JobDecision>> decide_jobs(std::span<const ImageSpec>, std::string_view, bool,
                                             const std::optional<std::string>&,
                                             const std::optional<std::string>&, std::string_view,
                                             bool) {
  return std::vector<JobDecision>{};
}

}  // namespace quorlane::desktop::workbench
