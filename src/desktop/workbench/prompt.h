#pragma once
// What a send asks the chat model and what it then draws: the chat messages (a fixed system
// prompt, a note on the last picture, the history and a closing directive, cut to a byte
// budget), the reading of one image block of the reply, and the choice of image jobs from the
// reply's blocks or, failing those, from the user's own words. Everything here is a pure
// function of its arguments.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/workbench/error.h"

namespace quorlane::desktop::workbench {

// The fixed texts, byte for byte. The system prompt is 752 bytes (13 lines, no final line feed).
extern const std::string_view kSystemPrompt;
extern const std::string_view kLastImageNoteHead;  // then the prompt
extern const std::string_view kLastImageNoteTail;
extern const std::string_view kGeneratedImagesMark;  // 20 bytes, then the prompts joined by " / "
extern const std::string_view kReferenceMark;        // 55 bytes
extern const std::string_view kGenerateDirective;    // 94 bytes
extern const std::string_view kEditDirective;        // 90 bytes

// Intent words, each list split from one text at "|", and the English edit phrases.
const std::vector<std::string_view>& create_words();  // 16
const std::vector<std::string_view>& edit_words();    // 5
const std::vector<std::string_view>& english_edit_phrases();  // 5

inline constexpr std::size_t kChatMessagesBudget = 262'144;
inline constexpr std::size_t kJobPromptLimit = 20'480;

// One earlier message of the conversation.
struct HistoryTurn {
  std::string role;  // "user" or "assistant"
  std::string text;  // the visible text
  std::vector<std::string> prompts;  // prompts of its succeeded jobs, in the store's job order
  std::optional<std::string> reference;  // present when the message carried a reference image
  friend bool operator==(const HistoryTurn&, const HistoryTurn&) = default;
};

struct ChatMessage {
  std::string role;
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// One image block of the reply.
struct ImageSpec {
  std::string action;  // "generate" or "edit"
  std::string prompt;  // may be empty
  std::string size;
  friend bool operator==(const ImageSpec&, const ImageSpec&) = default;
};

// One image job to run.
struct JobDecision {
  std::string action;  // "generate" or "edit"
  std::string prompt;
  std::string size;
  std::optional<std::string> reference;  // the reference asset id of an edit
  friend bool operator==(const JobDecision&, const JobDecision&) = default;
};

// The compact JSON array of the messages, each {"content":…,"role":…}.
std::string chat_messages_json(std::span<const ChatMessage> messages);

// The chat request body: {"messages":[…],"model":…,"stream":true}, compact.
std::string chat_body(std::string_view model, std::span<const ChatMessage> messages);

// The messages of one chat request; InputTooLarge when only system messages are left and the
// array is still over the budget. History is oldest first; its earliest turns go first.
Result<std::vector<ChatMessage>> rebuild_chat_messages(
    const std::optional<std::string>& last_prompt, std::span<const HistoryTurn> history,
    bool force_image, bool has_reference);

// One image block read leniently (a trailing comma is forgiven); nothing when it is no image
// request. The size is not checked.
std::optional<ImageSpec> coerce_spec(std::string_view block, std::string_view default_size);

// True when some word occurs in the text (ASCII words case-insensitively, others exactly).
bool contains_any(std::string_view text, std::span<const std::string_view> words);

// The image jobs of a send, possibly none: NoReference for an edit with nothing to edit,
// InputTooLarge for a prompt over 20,480 bytes.
Result<std::vector<JobDecision>> decide_jobs(std::span<const ImageSpec> specs,
                                             std::string_view user_text, bool force_image,
                                             const std::optional<std::string>& explicit_reference,
                                             const std::optional<std::string>& last_success_asset,
                                             std::string_view default_size, bool english);

}  // namespace quorlane::desktop::workbench
