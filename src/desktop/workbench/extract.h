#pragma once
// The text a user sees of a chat reply, complete or still streaming, and the image blocks it
// carries: fenced blocks ("image", "json", "jsonc" or no info word), an unterminated last block,
// bare JSON objects; lines that merely repeat a block's prompt are dropped. Pure and stateless:
// the same reply always gives the same result.

#include <cstddef>
#include <optional>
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

// The visible text of a reply while it streams, for the page: each piece gives the whole reply
// so far, and the text is extracted again only when the reply has grown enough to pay for it
// (every piece while it is short, then once per sixteenth of its length), so the work of a
// whole reply is a small multiple of its length. What changed travels as a delta: the number of
// UTF-16 code units of the text shown so far that stay, and the text that follows them.
class StreamedText {
 public:
  // A reply up to this long is extracted at every piece.
  static constexpr std::size_t kEveryPieceBytes = 4096;
  // Beyond it, once it has grown by this share of its length since the last extraction.
  static constexpr std::size_t kGrowthShare = 16;

  struct Delta {
    std::size_t keep = 0;  // UTF-16 code units of the text shown so far that stay
    std::string text;      // what follows them
    friend bool operator==(const Delta&, const Delta&) = default;
  };

  explicit StreamedText(std::string default_size) : default_size_(std::move(default_size)) {}

  // The reply so far, at every piece: a delta when the text was extracted again.
  std::optional<Delta> piece(std::string_view reply);
  // The whole reply: its extraction, and the delta the page still needs (none when the last
  // piece was extracted already).
  std::pair<Extracted, std::optional<Delta>> finish(std::string_view reply);
  // Bytes of reply extracted so far: the work done.
  std::size_t extracted_bytes() const noexcept { return extracted_bytes_; }

 private:
  Delta change_to(std::string next);

  std::string default_size_;
  std::string shown_;
  std::size_t extracted_at_ = 0;  // the reply's length at the last extraction
  bool extracted_ = false;
  std::size_t extracted_bytes_ = 0;
};

// The JSON object candidates of a text, left to right, as [begin, end) byte ranges: each from a
// "{" to the "}" that brings its brace level back to zero (braces inside strings do not count);
// a "{" whose object the text does not close starts none, and the search goes on after each
// candidate found. Linear in the text.
std::vector<std::pair<std::size_t, std::size_t>> object_candidates(std::string_view text);

// Removes the prompt, and the lines that echo it, from the text (prompts of at most 11 bytes are
// left alone).
std::string strip_prompt_echo(std::string_view text, std::string_view prompt);

}  // namespace quorlane::desktop::workbench
