#include "contract/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "common/never_destroyed.h"
#include "common/utf8.h"

namespace quorlane::contract::redaction {

namespace {

// A replace-all pass: every match becomes [group 1 when kept] + `text`.
struct Pass {
  std::string_view pattern;
  bool keep_group1;
  std::string_view text;
};

// The patterns match on valid UTF-8 only (see `Subject`), where each byte of the text that is
// not UTF-8 stands as the placeholder U+10FFFF. Wherever a pattern takes any character but a
// few (a header's rest of line, a key's value, a URL's user info or query, a PEM body) the
// placeholder is taken like any other character, and it counts as a key character of an
// sk-style key, so a secret with such a byte inside is found whole.
//
// Word boundaries and white space follow Unicode through explicit classes, written here as
// {W} (word characters: Alphabetic, Mark, Decimal_Number, Connector_Punctuation, Join_Control)
// and {S} (White_Space); PCRE2's own \w and \s differ (they take "No" characters such as a
// superscript two as word characters and U+180E as white space). {P} is the placeholder.
//
// In the order the passes run.
constexpr std::array<Pass, 6> kPasses = {{
    // PEM block, closed by its END line or by the end of the text. An END line whose closing
    // dashes are also the opening dashes of a BEGIN line does not close it: the BEGIN line's
    // block would otherwise be left behind without its opening.
    {R"((?s)-----BEGIN [^-\r\n]+-----.*?(?:-----END [^-\r\n]+-----(?!-{0,4}BEGIN [^-\r\n]+-----)|$))",
     false, "[REDACTED PEM]"},
    // Authorization header: the rest of the line.
    {R"((?i)((?:authorization|proxy-authorization|authentication)[{S}]*[:=][{S}]*)[^\r\n]*)",
     true, "[REDACTED]"},
    // Credentials between the scheme and the host.
    {R"((?i)(https?://)[^/{S}?#"']+@)", true, "[REDACTED]@"},
    // A value behind a key word. A key word with its separator ends the value before it, so a
    // pair whose value is missing ("api_key": token: x) cannot take the next key word as its
    // value and leave that key's value unredacted. A URL with a query inside the value is taken
    // whole, as the query pass would take it: the value would otherwise end at a comma or brace
    // in the URL, leaving the rest of the query behind with no scheme for the query pass to find.
    {R"((?i)((?<key>api[_-]?key|auth(?:entication|orization)?|token|secret|password|verifier|csrf|oauth[_-]?code|private[_-]?key|signature)["']?[{S}]*[:=][{S}]*["']?)((?:(?!(?&key)["']?[{S}]*[:=])(?:https?://[^{S}?"']++\?[^{S}"']++|[^"'{S},}]))+))",
     true, "[REDACTED]"},
    // sk-style keys standing as a word: \b, then the key, then \b. A placeholder beside the key
    // counts as a boundary whichever way it is read (word or not), so a byte that is not UTF-8
    // never shields a key.
    {R"((?<![{W}])sk-[A-Za-z0-9_{P}-]{8,}(?:(?<=[{W}])(?![{W}])|(?<=-)(?=[{W}{P}])|(?<={P})(?!{P})))",
     false, "[REDACTED KEY]"},
    // URL query. The sk pass runs first, and the space in its marker would end the URL there,
    // leaving the rest of the query: the marker counts as part of the URL.
    {R"((?i)(https?://(?:\[REDACTED KEY\]|[^{S}?"'])++)\?(?:\[REDACTED KEY\]|[^{S}"'])++)", true,
     "?[REDACTED]"},
}};

// The pattern with its class names spelled out.
std::string expand(std::string_view pattern) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kClasses = {{
      {"{S}", R"(\p{White_Space})"},
      {"{W}", R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})"},
      {"{P}", R"(\x{10FFFF})"},
  }};
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    bool named = false;
    for (const auto& [name, text] : kClasses) {
      if (pattern.substr(i, name.size()) == name) {
        out += text;
        i += name.size();
        named = true;
        break;
      }
    }
    if (!named) out += pattern[i++];
  }
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

struct ContextDeleter {
  void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled once, on first use; read-only afterwards.
class Patterns {
 public:
  Patterns() : context_(pcre2_match_context_create(nullptr)) {
    if (!context_) std::abort();
    // None of the patterns backtracks without bound, so the work per match stays near the
    // length of the text; the default limits would refuse long texts (a large PEM block).
    pcre2_set_match_limit(context_.get(), UINT32_MAX);
    pcre2_set_depth_limit(context_.get(), UINT32_MAX);
    pcre2_set_heap_limit(context_.get(), UINT32_MAX);
    constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
    for (std::size_t i = 0; i < kPasses.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      const std::string pattern = expand(kPasses[i].pattern);
      codes_[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    kOptions, &error, &offset, nullptr));
      // The patterns are constants: failing to compile one is a build defect.
      if (!codes_[i]) std::abort();
      // Without JIT support the interpreter runs the same patterns.
      pcre2_jit_compile(codes_[i].get(), PCRE2_JIT_COMPLETE);
    }
  }
  const pcre2_code* code(std::size_t i) const { return codes_[i].get(); }
  pcre2_match_context* context() const { return context_.get(); }

 private:
  std::unique_ptr<pcre2_match_context, ContextDeleter> context_;
  std::array<Code, kPasses.size()> codes_;
};

// Never destroyed: a thread that is still winding down while the process exits may redact.
const Patterns& patterns() {
  static const auto& instance = never_destroyed<Patterns>();
  return instance;
}

// Length of the character at `pos`; a byte that starts no well-formed sequence counts alone.
std::size_t char_length(std::string_view text, std::size_t pos) {
  std::size_t n = utf8::sequence_length(text, pos);
  return n == 0 ? 1 : n;
}

// What the patterns see of a text: the text itself when it is UTF-8, else a copy in which each
// byte that begins no well-formed sequence is the placeholder U+10FFFF (four bytes). A real
// U+10FFFF in such a text becomes U+10FFFE, which every pattern treats alike but none names, so
// only the stand-ins play the placeholder's part. Offsets map back to the text, where the output
// is built: bytes outside the matches are copied from the text unchanged.
class Subject {
 public:
  explicit Subject(std::string_view text) : text_(text) {
    constexpr std::string_view kLast = "\xF4\x8F\xBF\xBF";  // U+10FFFF
    if (utf8::valid(text) && text.find(kLast) == std::string_view::npos) return;
    std::string copy;
    copy.reserve(text.size() + text.size() / 8);
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t n = utf8::sequence_length(text, pos);
      if (n == 0) {
        stand_ins_.push_back(copy.size());
        copy += kLast;
        ++pos;
      } else if (text.substr(pos, n) == kLast) {
        copy += "\xF4\x8F\xBF\xBE";  // U+10FFFE
        pos += n;
      } else {
        copy.append(text, pos, n);
        pos += n;
      }
    }
    copy_ = std::move(copy);
    copied_ = true;
  }

  std::string_view matched() const { return copied_ ? std::string_view(copy_) : text_; }

  // The offset in the text of an offset in `matched()` that falls on a character boundary.
  std::size_t original(std::size_t offset) const {
    const auto before = std::lower_bound(stand_ins_.begin(), stand_ins_.end(), offset);
    return offset - 3 * static_cast<std::size_t>(before - stand_ins_.begin());
  }

 private:
  std::string_view text_;
  std::string copy_;
  bool copied_ = false;
  std::vector<std::size_t> stand_ins_;  // offsets of the placeholders in `copy_`, ascending
};

std::string replace_all(const pcre2_code* code, pcre2_match_context* context, const Pass& pass,
                        std::string_view text) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) std::abort();  // out of memory ends the process
  const Subject subject(text);
  const std::string_view matched = subject.matched();
  auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(matched.data());
  std::string out;
  std::size_t copied = 0;  // text bytes up to here are in `out`
  std::size_t start = 0;   // in `matched`
  while (start <= matched.size()) {
    // The subject is valid UTF-8 by construction.
    int rc = pcre2_match(code, subject_ptr, matched.size(), start, PCRE2_NO_UTF_CHECK, data.get(),
                         context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The interpreter keeps its backtracking state on the heap instead.
      rc = pcre2_match(code, subject_ptr, matched.size(), start, PCRE2_NO_JIT | PCRE2_NO_UTF_CHECK,
                       data.get(), context);
    }
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // The matcher failed (out of memory): nothing past this point was checked.
      out.append(text, copied, subject.original(start) - copied);
      out += kRedacted;
      return out;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const std::size_t begin = subject.original(ov[0]);
    out.append(text, copied, begin - copied);
    if (pass.keep_group1 && rc > 1 && ov[2] != PCRE2_UNSET) {
      const std::size_t group = subject.original(ov[2]);
      out.append(text, group, subject.original(ov[3]) - group);
    }
    out += pass.text;
    copied = subject.original(ov[1]);
    if (ov[1] > ov[0]) {
      start = ov[1];
    } else {
      // None of the patterns matches the empty text; step on by a character should one ever do.
      if (ov[1] >= matched.size()) break;
      start = ov[1] + char_length(matched, ov[1]);
    }
  }
  out.append(text, copied);
  return out;
}

constexpr std::size_t kMaxBodyDepth = 128;

// The bracket-balanced span that starts at each opening bracket: where it ends and how deeply
// brackets nest inside it.
//
// The walk from an opener starts outside a string with an empty stack, so its course depends on
// its start alone. When another walk meets that opener outside a string, it follows the same
// course until the opener's span closes (it then carries on past the span with its own stack)
// or is abandoned (and so is it). Remembering each opener's outcome keeps a text full of
// brackets linear instead of quadratic.
class Spans {
 public:
  struct Span {
    std::size_t end;    // one past the closing bracket
    std::size_t depth;  // 1 for a span with no bracket inside
  };

  explicit Spans(std::string_view text) : text_(text) {}

  // Nothing when the brackets do not balance: a mismatched closer, or the end of the text with
  // brackets still open.
  std::optional<Span> at(std::size_t pos) {
    if (spans_.empty()) spans_.assign(text_.size(), Span{kUnknown, 0});
    if (spans_[pos].end == kUnknown) walk(pos);
    if (spans_[pos].end == kAbandoned) return std::nullopt;
    return spans_[pos];
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  static constexpr std::size_t kAbandoned = static_cast<std::size_t>(-2);

  struct Open {
    std::size_t pos;
    std::size_t deepest;  // the largest stack size seen while this bracket was open
  };

  void walk(std::size_t pos) {
    std::vector<Open> open{{pos, 1}};
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = pos + 1; i < text_.size() && !open.empty(); ++i) {
      char c = text_[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '"') {
          in_string = false;
        } else if (c == '\\') {
          escaped = true;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        const Span known = spans_[i];
        if (known.end == kAbandoned) break;
        if (known.end == kUnknown) {
          open.push_back({i, open.size() + 1});
        } else {
          open.back().deepest = std::max(open.back().deepest, open.size() + known.depth);
          i = known.end - 1;
        }
      } else if (c == '}' || c == ']') {
        const Open top = open.back();
        if (text_[top.pos] != (c == '}' ? '{' : '[')) break;
        open.pop_back();
        spans_[top.pos] = Span{i + 1, top.deepest - open.size()};
        if (!open.empty()) open.back().deepest = std::max(open.back().deepest, top.deepest);
      }
    }
    for (const Open& o : open) spans_[o.pos].end = kAbandoned;
  }

  std::string_view text_;
  std::vector<Span> spans_;
};

bool is_json_value(std::string_view span) {
  json::ReadOptions options;
  options.max_depth = kMaxBodyDepth;
  options.duplicates = json::Duplicates::LastWins;
  return json::parse(span, options).has_value();
}

}  // namespace

std::string sanitize_text(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  for (std::size_t i = 0; i < kPasses.size(); ++i)
    out = replace_all(p.code(i), p.context(), kPasses[i], out);
  return out;
}

std::string sanitize_public_text(std::string_view text) {
  const std::string clean = sanitize_text(text);
  const std::string_view s = clean;
  std::string out;
  out.reserve(s.size());
  Spans spans(s);
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == '{' || s[pos] == '[') {
      // A span nested deeper than the reader allows is not read at all.
      if (auto span = spans.at(pos);
          span && span->depth <= kMaxBodyDepth && is_json_value(s.substr(pos, span->end - pos))) {
        out += kRedactedBody;
        pos = span->end;
        continue;
      }
    }
    std::size_t n = char_length(s, pos);
    out.append(s, pos, n);
    pos += n;
  }
  return out;
}

protocol::ProtocolError sanitize_protocol_error(protocol::ErrorCode code, std::string_view message,
                                                std::optional<protocol::ErrorDetails> details) {
  return protocol::ProtocolError{code, sanitize_public_text(message), std::move(details)};
}

std::string bound_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = 0;
  for (std::size_t pos = 0; pos <= limit;) {
    cut = pos;
    pos += char_length(text, pos);
  }
  std::string out(text.substr(0, cut));
  out += kTruncated;
  return out;
}

std::string request_path(std::string_view target) {
  target = target.substr(0, target.find('#'));
  target = target.substr(0, target.find('?'));
  if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  }
  return target.empty() ? std::string("/") : std::string(target);
}

json::Value proxy_error_json(std::uint16_t status) {
  std::string_view error = status == 400   ? "Bad Request"
                           : status == 504 ? "Gateway Timeout"
                                           : "Bad Gateway";
  return json::Value(json::Object{{"error", json::Value(error)}});
}

}  // namespace quorlane::contract::redaction
