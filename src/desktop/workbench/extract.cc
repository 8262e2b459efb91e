#include "desktop/workbench/extract.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "common/utf8.h"

namespace quorlane::desktop::workbench {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::size_t kEchoMinPromptBytes = 12;
constexpr std::size_t kEchoPrefixChars = 36;
constexpr std::size_t kLetterRuleMinBytes = 37;
constexpr std::size_t kLetterSharePercent = 56;

bool opens_block(std::string_view info) {
  return info.empty() || info == "image" || info == "json" || info == "jsonc";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first `count` characters of the text; a byte that begins no UTF-8 sequence counts as one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    at += std::max<std::size_t>(1, utf8::sequence_length(text, at));
  }
  return text.substr(0, at);
}

// A spec that counts: one with a prompt.
void add_spec(std::string_view candidate, std::string_view default_size, std::vector<ImageSpec>& specs,
              bool* added = nullptr) {
  auto spec = coerce_spec(candidate, default_size);
  const bool counts = spec && !spec->prompt.empty();
  if (counts) specs.push_back(std::move(*spec));
  if (added) *added = counts;
}

// Fenced blocks: each image block is replaced by one line feed; an unterminated one stays.
std::string take_fenced_blocks(std::string_view text, std::string_view default_size,
                               std::vector<ImageSpec>& specs) {
  std::string out;
  out.reserve(text.size());
  std::size_t scan = 0;
  for (;;) {
    const std::size_t open = text.find(kFence, scan);
    if (open == std::string_view::npos) {
      out.append(text.substr(scan));
      return out;
    }
    out.append(text.substr(scan, open - scan));
    const std::size_t info_start = open + kFence.size();
    std::size_t line_end = text.find('\n', info_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string info = ascii_lower(utf8::trim_white_space(text.substr(info_start, line_end - info_start)));
    if (!opens_block(info)) {
      out.append(kFence);
      scan = info_start;
      continue;
    }
    const std::size_t close = text.find(kFence, line_end);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      return out;
    }
    add_spec(utf8::trim_white_space(text.substr(line_end, close - line_end)), default_size, specs);
    out.push_back('\n');
    scan = close + kFence.size();
  }
}

// The last fence marker and all after it go; what follows its info word may be a spec.
void cut_last_fence(std::string& out, std::string_view default_size, std::vector<ImageSpec>& specs) {
  const std::size_t last = out.rfind(kFence);
  if (last == std::string::npos) return;
  std::string_view rest = utf8::trim_white_space(std::string_view(out).substr(last + kFence.size()));
  while (!rest.empty() && is_ascii_letter(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  add_spec(rest, default_size, specs);
  out.resize(last);
}

// Where the object candidate that starts at a "{" ends. Scanning afresh from every "{" would be
// quadratic in braces that never close, so what a scan meets is shared: from a given position in
// a given state (outside a string, inside one, just after a backslash inside one) the scan goes
// the same way whatever its level, so for every such pair that a failed scan passed, the lowest
// level change from there to the end of the text is kept. A later scan that arrives there fails
// at once unless its level is low enough to close, and then it runs to its close. Each pair is
// recorded at most once, so all the scans of one text take linear time.
class CandidateFinder {
 public:
  explicit CandidateFinder(std::string_view text) : text_(text) {}

  // One past the closing brace, or nothing when the text ends first.
  std::optional<std::size_t> end(std::size_t open) {
    std::int64_t level = 0;
    State state = State::Out;
    std::vector<Step> path;
    for (std::size_t i = open; i < text_.size(); ++i) {
      if (!lowest_.empty()) {
        const std::int64_t known = lowest_[index(i, state)];
        if (known != kUnknown) {
          if (level + known > 0) {
            record(path, known);
            return std::nullopt;
          }
          return run_to_close(i, state, level);
        }
      }
      const auto [next, delta] = step(state, text_[i]);
      path.push_back({i, state, delta});
      state = next;
      level += delta;
      if (delta < 0 && level == 0) return i + 1;
    }
    record(path, kUnknown);
    return std::nullopt;
  }

 private:
  enum class State : std::uint8_t { Out, In, Escaped };
  struct Step {
    std::size_t at;
    State state;
    std::int8_t delta;
  };
  static constexpr std::int64_t kUnknown = std::numeric_limits<std::int64_t>::max();

  static std::pair<State, std::int8_t> step(State state, char c) {
    switch (state) {
      case State::Out:
        if (c == '"') return {State::In, 0};
        if (c == '{') return {State::Out, 1};
        if (c == '}') return {State::Out, -1};
        return {State::Out, 0};
      case State::In:
        if (c == '\\') return {State::Escaped, 0};
        if (c == '"') return {State::Out, 0};
        return {State::In, 0};
      case State::Escaped:
        return {State::In, 0};
    }
    return {State::Out, 0};
  }

  std::size_t index(std::size_t at, State state) const { return at * 3 + static_cast<std::size_t>(state); }

  // A scan that will close: its level reaches 0 somewhere ahead.
  std::size_t run_to_close(std::size_t i, State state, std::int64_t level) const {
    for (;; ++i) {
      const auto [next, delta] = step(state, text_[i]);
      state = next;
      level += delta;
      if (delta < 0 && level == 0) return i + 1;
    }
  }

  // A failed scan's pairs, each with the lowest level change from it to the end; `tail` is that
  // of the pair just after the path (kUnknown: the end of the text, no change at all).
  void record(const std::vector<Step>& path, std::int64_t tail) {
    if (lowest_.empty()) lowest_.assign(text_.size() * 3, kUnknown);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      tail = tail == kUnknown ? it->delta : it->delta + std::min<std::int64_t>(0, tail);
      lowest_[index(it->at, it->state)] = tail;
    }
  }

  std::string_view text_;
  std::vector<std::int64_t> lowest_;
};

// Bare objects that read as specs are cut out of the text.
std::string take_bare_objects(const std::string& text, std::string_view default_size, std::vector<ImageSpec>& specs) {
  std::string out;
  std::size_t kept_from = 0;
  for (const auto& [begin, end] : object_candidates(text)) {
    bool added = false;
    add_spec(std::string_view(text).substr(begin, end - begin), default_size, specs, &added);
    if (added) {
      out.append(text, kept_from, begin - kept_from);
      kept_from = end;
    }
  }
  out.append(text, kept_from);
  return out;
}

bool echoes(std::string_view line, std::string_view prefix) {
  line = utf8::trim_white_space(line);
  if (line.empty()) return false;
  if (line.find(prefix) != std::string_view::npos) return true;
  if (prefix.find(first_chars(line, kEchoPrefixChars)) != std::string_view::npos) return true;
  if (line.size() < kLetterRuleMinBytes) return false;
  const auto letters = static_cast<std::size_t>(std::count_if(line.begin(), line.end(), is_ascii_letter));
  return letters * 100 / line.size() >= kLetterSharePercent;
}

// Each run of three line feeds becomes two, in one pass.
std::string collapse_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t run = text.find("\n\n\n", at);
    if (run == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, run - at));
    out.append("\n\n");
    at = run + 3;
  }
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> object_candidates(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  CandidateFinder finder(text);
  std::size_t at = 0;
  while ((at = text.find('{', at)) != std::string_view::npos) {
    const auto end = finder.end(at);
    if (!end) {
      ++at;
      continue;
    }
    found.emplace_back(at, *end);
    at = *end;
  }
  return found;
}

std::string strip_prompt_echo(std::string_view text, std::string_view prompt) {
  if (prompt.size() < kEchoMinPromptBytes) return std::string(text);
  std::string without;
  without.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t hit = text.find(prompt, at);
    if (hit == std::string_view::npos) {
      without.append(text.substr(at));
      break;
    }
    without.append(text.substr(at, hit - at));
    at = hit + prompt.size();
  }

  const std::string_view prefix = first_chars(prompt, kEchoPrefixChars);
  std::string out;
  out.reserve(without.size());
  bool first = true;
  std::string_view rest = without;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (echoes(line, prefix)) continue;
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

Extracted extract_image_payload(std::string_view reply, std::string_view default_size) {
  Extracted result;
  std::string out = take_fenced_blocks(reply, default_size, result.specs);
  cut_last_fence(out, default_size, result.specs);
  out = take_bare_objects(out, default_size, result.specs);
  for (const ImageSpec& spec : result.specs) out = strip_prompt_echo(out, spec.prompt);
  result.visible_text = std::string(utf8::trim_white_space(collapse_blank_lines(out)));
  return result;
}

std::optional<StreamedText::Delta> StreamedText::piece(std::string_view reply) {
  const std::size_t grown = reply.size() - std::min(reply.size(), extracted_at_);
  if (extracted_ && reply.size() > kEveryPieceBytes && grown * kGrowthShare < reply.size()) return std::nullopt;
  extracted_ = true;
  extracted_at_ = reply.size();
  extracted_bytes_ += reply.size();
  return change_to(extract_image_payload(reply, default_size_).visible_text);
}

std::pair<Extracted, std::optional<StreamedText::Delta>> StreamedText::finish(std::string_view reply) {
  const bool seen = extracted_ && extracted_at_ == reply.size();
  extracted_bytes_ += reply.size();
  Extracted whole = extract_image_payload(reply, default_size_);
  if (seen && whole.visible_text == shown_) return {std::move(whole), std::nullopt};
  extracted_ = true;
  extracted_at_ = reply.size();
  std::optional<Delta> delta = change_to(whole.visible_text);
  return {std::move(whole), std::move(delta)};
}

StreamedText::Delta StreamedText::change_to(std::string next) {
  std::size_t same = 0;
  const std::size_t limit = std::min(shown_.size(), next.size());
  while (same < limit && shown_[same] == next[same]) ++same;
  // Back to the start of a character, so that both sides of the cut are whole characters.
  while (same > 0 && same < next.size() && (static_cast<unsigned char>(next[same]) & 0xC0) == 0x80) --same;
  std::size_t units = 0;
  for (std::size_t i = 0; i < same; ++i) {
    const auto byte = static_cast<unsigned char>(next[i]);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  Delta delta{units, next.substr(same)};
  shown_ = std::move(next);
  return delta;
}

}  // namespace quorlane::desktop::workbench
