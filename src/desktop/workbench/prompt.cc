/*
 * Builds the message list sent to the chat model and turns the model's reply, or the user's own
 * words, into image jobs. rebuild_chat_messages assembles the list and trims it by the JSON sizes
 * that chat_messages_json will produce. On the way back, coerce_spec reads one block into an
 * ImageSpec, and decide_jobs works from such specs, turning to the word lists through contains_any
 * when no spec has a prompt. The word lists are the only state kept between calls, each built on
 * first use.
 */
#include "desktop/workbench/prompt.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/json.h"
#include "common/never_destroyed.h"
#include "common/utf8.h"

namespace quorlane::desktop::workbench {
namespace {

constexpr std::string_view kCreateWords =
    "画|绘|生成|出一张|做一张|来一张|重画|改成|改一下|换成|imagine|draw|generate|render|paint|illustration";
constexpr std::string_view kEditWords = "改成|改一下|换成|重画成|变成";

// Returns views into `text`, so the text must outlive them; both lists passed here are constants.
// Text without a bar gives one word. An entry left empty, as in "a||b", would come out as an empty
// word, and contains_any finds that in every text.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    const auto bar = text.find('|');
    words.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return words;
    text.remove_prefix(bar + 1);
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xE7 would be negative there and
// pass as below 0x80.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// rebuild_chat_messages measures with this and chat_messages_json writes with it, so the byte
// budget holds only while both go through it.
std::string message_json(const ChatMessage& m) {
  std::string out = "{\"content\":";
  json::append_quoted(out, m.content);
  out += ",\"role\":";
  json::append_quoted(out, m.role);
  out += '}';
  return out;
}

// Removes every "," whose next character other than white space is "}" or "]" or that ends the
// text; blind to strings.
std::string drop_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',') {
      out.push_back(text[i]);
      continue;
    }
    // Looks past the white space without consuming it, so only the comma goes: {"a":1, } becomes
    // {"a":1 }. In [1,,] the first comma stays because another comma follows it, and the result
    // [1,] still does not parse.
    std::size_t next = i + 1;
    while (next < text.size()) {
      auto decoded = utf8::decode(text, next);
      if (!decoded || !utf8::is_white_space(decoded->code_point)) break;
      next += decoded->length;
    }
    // The end test comes first, so text[next] is not read past the last byte.
    const bool closes = next == text.size() || text[next] == '}' || text[next] == ']';
    if (!closes) out.push_back(',');
  }
  return out;
}

// The text is tried as given first, because dropping commas would also change a prompt that
// contains ",]" inside its string. The edited copy is used only once the plain text has failed to
// parse.
std::optional<json::Value> parse_lenient(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::LastWins;
  auto value = json::parse(text, options);
  if (value) return std::move(*value);
  value = json::parse(drop_trailing_commas(text), options);
  if (value) return std::move(*value);
  return std::nullopt;
}

}  // namespace

// The sample block names the same three keys that coerce_spec looks up, so the two change
// together.
const std::string_view kSystemPrompt =
    "你是对话生图助手。既能闲聊，也能出图。\n"
    "\n"
    "规则：\n"
    "1. 用一两句简洁中文回复。可见文字里不要写英文画面描述，不要复述 prompt，不要贴 JSON。\n"
    "2. 需要出图或改图时，只在回复最末尾输出：\n"
    "```image\n"
    "{\"action\":\"generate\",\"prompt\":\"完整画面描述\",\"size\":\"1024x1024\"}\n"
    "```\n"
    "action 只能是 generate 或 edit。改图用 edit，并写出完整新 prompt。\n"
    "3. prompt 只放在上面的 JSON 里，要具体：主体、构图、光线、材质、色彩、风格。\n"
    "4. 只聊天、不需要图时，禁止输出 image 块。\n"
    "5. 用户附带了参考图时，必须用 action=edit，并基于参考图写完整新 prompt。\n"
    "6. 不要使用 markdown 图片或外链。不要解释这个协议。";
const std::string_view kLastImageNoteHead = "上一张已生成的画面描述：";
const std::string_view kLastImageNoteTail = "。用户若改图，action 用 edit，并写出完整新 prompt。";
const std::string_view kGeneratedImagesMark = "\n\n[已生成图片] ";
const std::string_view kReferenceMark = "\n\n[用户附带了参考图。改图必须 action=edit]";
const std::string_view kGenerateDirective = "用户要求直接出图。必须输出 image 块，action=generate。先用一句话确认。";
const std::string_view kEditDirective = "用户附带了参考图。必须输出 image 块，action=edit。先用一句话确认。";

const std::vector<std::string_view>& create_words() {
  static const auto& words = never_destroyed(split_words(kCreateWords));
  return words;
}

const std::vector<std::string_view>& edit_words() {
  static const auto& words = never_destroyed(split_words(kEditWords));
  return words;
}

// Entries must be lower case: decide_jobs lowers the user's text but compares these phrases as
// they stand.
const std::vector<std::string_view>& english_edit_phrases() {
  static const auto& phrases = never_destroyed(std::vector<std::string_view>{
      "change it to", "make it", "turn it into", "replace with", "redo as"});
  return phrases;
}

std::string chat_messages_json(std::span<const ChatMessage> messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += message_json(messages[i]);
  }
  out += ']';
  return out;
}

std::string chat_body(std::string_view model, std::span<const ChatMessage> messages) {
  std::string out = "{\"messages\":";
  out += chat_messages_json(messages);
  out += ",\"model\":";
  json::append_quoted(out, model);
  out += ",\"stream\":true}";
  return out;
}

Result<std::vector<ChatMessage>> rebuild_chat_messages(const std::optional<std::string>& last_prompt,
                                                       std::span<const HistoryTurn> history,
                                                       bool force_image, bool has_reference) {
  std::vector<ChatMessage> messages;
  messages.push_back({"system", std::string(kSystemPrompt)});
  if (last_prompt) {
    std::string note(kLastImageNoteHead);
    note += *last_prompt;
    note += kLastImageNoteTail;
    messages.push_back({"system", std::move(note)});
  }
  for (const HistoryTurn& turn : history) {
    // A turn with no text, no prompts and no reference would add only an empty message.
    if (turn.text.empty() && turn.prompts.empty() && !turn.reference) continue;
    std::string content = turn.text;
    if (!turn.prompts.empty()) {
      content += kGeneratedImagesMark;
      for (std::size_t i = 0; i < turn.prompts.size(); ++i) {
        if (i) content += " / ";
        content += turn.prompts[i];
      }
    }
    if (turn.reference) content += kReferenceMark;
    messages.push_back({turn.role, std::move(content)});
  }
  // A reference wins over force_image, as in decide_jobs, where an explicit reference turns every
  // job into an edit.
  if (has_reference) {
    messages.push_back({"system", std::string(kEditDirective)});
  } else if (force_image) {
    messages.push_back({"system", std::string(kGenerateDirective)});
  }

  // The array's length is its brackets, the commas between messages and the messages.
  std::vector<std::size_t> sizes;
  sizes.reserve(messages.size());
  // The system prompt is in the list from the start, so size() - 1 cannot wrap. Messages of 10, 20
  // and 30 bytes give 2 + 2 + 60 = 64.
  std::size_t total = 2 + (messages.size() - 1);
  for (const ChatMessage& m : messages) {
    sizes.push_back(message_json(m).size());
    total += sizes.back();
  }
  // Messages are marked rather than erased, so that indexes into `messages` and `sizes` keep
  // matching during the trim.
  std::vector<bool> removed(messages.size(), false);
  std::size_t next = 0;  // removal goes from the oldest message on
  std::size_t left = messages.size();
  // System messages are stepped over and stay, wherever they stand. Each removal also takes one
  // comma: dropping the 20-byte message from a total of 64 leaves 43, which is 2 + 1 + 40.
  while (total > kChatMessagesBudget) {
    while (next < messages.size() && messages[next].role == "system") ++next;
    if (next == messages.size()) return std::unexpected(WorkbenchError::InputTooLarge);
    removed[next] = true;
    total -= sizes[next] + 1;
    --left;
    ++next;
  }
  std::vector<ChatMessage> kept;
  kept.reserve(left);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(messages[i]));
  }
  return kept;
}

std::optional<ImageSpec> coerce_spec(std::string_view block, std::string_view default_size) {
  auto value = parse_lenient(utf8::trim_white_space(block));
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* prompt = value->find("prompt");
  const json::Value* action = value->find("action");
  // Either key alone is enough to count as an image request; an object with neither is some other
  // JSON.
  if (!prompt && !action) return std::nullopt;
  const json::Value* size = value->find("size");
  ImageSpec spec;
  // Anything but the exact string "edit", including a missing or non-string action, becomes
  // "generate".
  spec.action = action && action->is_string() && action->as_string() == "edit" ? "edit" : "generate";
  // A missing or non-string prompt becomes empty, and decide_jobs then skips the spec.
  spec.prompt = prompt && prompt->is_string() ? std::string(utf8::trim_white_space(prompt->as_string())) : "";
  spec.size = size && size->is_string() ? size->as_string() : std::string(default_size);
  return spec;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  // The lowered copy is made once, at the first ASCII word reached. Matching is by substring, so
  // "draw" is also found in "Drawing".
  std::optional<std::string> lowered;
  for (std::string_view word : words) {
    if (!is_ascii(word)) {
      if (text.find(word) != std::string_view::npos) return true;
      continue;
    }
    if (!lowered) lowered = ascii_lower(text);
    if (lowered->find(ascii_lower(word)) != std::string::npos) return true;
  }
  return false;
}

Result<std::vector<JobDecision>> decide_jobs(std::span<const ImageSpec> specs, std::string_view user_text,
                                             bool force_image,
                                             const std::optional<std::string>& explicit_reference,
                                             const std::optional<std::string>& last_success_asset,
                                             std::string_view default_size, bool english) {
  std::vector<JobDecision> decisions;
  for (const ImageSpec& spec : specs) {
    if (spec.prompt.empty()) continue;
    decisions.push_back(
        {spec.action, spec.prompt, spec.size.empty() ? std::string(default_size) : spec.size, std::nullopt});
  }
  // Reached with no specs, or with none that had a prompt. The user's whole text then serves as
  // the prompt of a single job.
  if (decisions.empty()) {
    std::optional<std::string> action;
    // "generate" is provisional when there is a reference: the loop below changes it to "edit".
    if (explicit_reference || force_image) {
      action = "generate";
    } else if (contains_any(user_text, create_words())) {
      // The edit words only choose between edit and generate once a create word has matched.
      // Requiring an earlier asset here means NoReference can come only from a spec that asked for
      // an edit.
      const bool edit =
          last_success_asset &&
          (contains_any(user_text, edit_words()) ||
           (english && std::ranges::any_of(english_edit_phrases(), [&](std::string_view phrase) {
              return ascii_lower(user_text).find(phrase) != std::string::npos;
            })));
      action = edit ? "edit" : "generate";
    }
    if (action) decisions.push_back({*action, std::string(user_text), std::string(default_size), std::nullopt});
  }
  for (JobDecision& d : decisions) {
    if (explicit_reference) {
      d.action = "edit";
      d.reference = explicit_reference;
    } else if (d.action == "edit") {
      if (!last_success_asset) return std::unexpected(WorkbenchError::NoReference);
      d.reference = last_success_asset;
    }
  }
  // Checked after the fallback so that the limit, counted in bytes, also covers a prompt taken
  // from the user's text. One prompt over it fails the whole call.
  for (const JobDecision& d : decisions) {
    if (d.prompt.size() > kJobPromptLimit) return std::unexpected(WorkbenchError::InputTooLarge);
  }
  return decisions;
}

}  // namespace quorlane::desktop::workbench
