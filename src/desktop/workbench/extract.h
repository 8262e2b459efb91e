#pragma once
// The text a user sees of a chat reply, complete or still streaming, and the image blocks it
// carries: fenced blocks ("image", "json", "jsonc" or no info word), an unterminated last block,
// bare JSON objects; lines that merely repeat a block's prompt are dropped. Pure and stateless:
// the same reply always gives the same result.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/workbench/prompt.h"

namespace quorlane::desktop::workbench {

struct Extracted {
  std::string visible_text;
  std::vector<ImageSpec> specs;  // in the order found
  friend bool operator==(const Extracted&, const Extracted&) = default;
};

Extracted extract_image_payload(std::string_view reply, std::string_view default_size);

// Removes the prompt, and the lines that echo it, from the text (prompts of at most 11 bytes are
// left alone).
std::string strip_prompt_echo(std::string_view text, std::string_view prompt);

}  // namespace quorlane::desktop::workbench
