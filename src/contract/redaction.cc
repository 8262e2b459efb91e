#include "contract/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/utf8.h"

namespace quorlane::contract::redaction {

namespace {

// A replace-all pass: every match becomes [group 1 when kept] + `text`.
struct Pass {
  std::string_view pattern;
  bool keep_group1;
  std::string_view text;
};

// In the order the passes run.
constexpr std::array<Pass, 6> kPasses = {{
    // PEM block, closed by its END line or by the end of the text.
    {R"((?s)-----BEGIN [^-\r\n]+-----.*?(?:-----END [^-\r\n]+-----|$))", false, "[REDACTED PEM]"},
    // Authorization header: the rest of the line.
    {R"((?i)((?:authorization|proxy-authorization|authentication)\s*[:=]\s*)[^\r\n]*)", true,
     "[REDACTED]"},
    // Credentials between the scheme and the host.
    {R"((?i)(https?://)[^/\s?#"']+@)", true, "[REDACTED]@"},
    // A value behind a key word.
    {R"((?i)((?:api[_-]?key|auth(?:entication|orization)?|token|secret|password|verifier|csrf|oauth[_-]?code|private[_-]?key|signature)["']?\s*[:=]\s*["']?)([^"'\s,}]+))",
     true, "[REDACTED]"},
    // sk-style keys.
    {R"(\bsk-[A-Za-z0-9_-]{8,}\b)", false, "[REDACTED KEY]"},
    // URL query.
    {R"((?i)(https?://[^\s?"']+)\?[^\s"']+)", true, "?[REDACTED]"},
}};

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
    constexpr std::uint32_t kOptions =
        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
    for (std::size_t i = 0; i < kPasses.size(); ++i) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      codes_[i].reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasses[i].pattern.data()),
                                    kPasses[i].pattern.size(), kOptions, &error, &offset, nullptr));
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

const Patterns& patterns() {
  static const Patterns instance;
  return instance;
}

std::string replace_all(const pcre2_code* code, pcre2_match_context* context, const Pass& pass,
                        std::string_view subject) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) std::abort();  // out of memory ends the process
  auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::string out;
  std::size_t copied = 0;  // subject bytes up to here are in `out`
  std::size_t start = 0;
  while (start <= subject.size()) {
    int rc = pcre2_match(code, subject_ptr, subject.size(), start, 0, data.get(), context);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The interpreter keeps its backtracking state on the heap instead.
      rc = pcre2_match(code, subject_ptr, subject.size(), start, PCRE2_NO_JIT, data.get(), context);
    }
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // The matcher failed (out of memory): nothing past this point was checked.
      out.append(subject, copied, start - copied);
      out += kRedacted;
      return out;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    out.append(subject, copied, ov[0] - copied);
    if (pass.keep_group1 && rc > 1 && ov[2] != PCRE2_UNSET) {
      out.append(subject, ov[2], ov[3] - ov[2]);
    }
    out += pass.text;
    copied = ov[1];
    // None of the patterns matches the empty text; step on regardless should one ever do.
    start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  out.append(subject, copied);
  return out;
}

// Length of the character at `pos`; a byte that starts no well-formed sequence counts alone.
std::size_t char_length(std::string_view text, std::size_t pos) {
  std::size_t n = utf8::sequence_length(text, pos);
  return n == 0 ? 1 : n;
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
