#pragma once
// The text a user sees of a chat reply, complete or still streaming, and the image blocks it
// carries: fenced blocks ("image", "json", "jsonc" or no info word), an unterminated last block,
// bare JSON objects; lines that merely repeat a block's prompt are dropped. Pure and stateless:
// the same reply always gives the same result.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/workbench/prompt.h"

namespace quorlane::desktop::workbench {

struct Extracted {
  std::string visible_text;
  std::vector<ImageSpec> specs;  // in the order found
  friend bool operator==(const Extracted&, const Extracted&) = default;
};

Extracted extract_image_payload(std::string_view reply, std::string_view default_size);

// The JSON object candidates of a text, left to right, as [begin, end) byte ranges: each from a
// "{" to the "}" that brings its brace level back to zero (braces inside strings do not count);
// a "{" whose object the text does not close starts none, and the search goes on after each
// candidate found. Linear in the text.
std::vector<std::pair<std::size_t, std::size_t>> object_candidates(std::string_view text);

// Removes the prompt, and the lines that echo it, from the text (prompts of at most 11 bytes are
// left alone).
std::string strip_prompt_echo(std::string_view text, std::string_view prompt);

}  // namespace quorlane::desktop::workbench
