// Redaction. The first byte picks a mode:
// - even: the rest is any text. Valid UTF-8 comes back valid UTF-8 from every function; the
//   text with every '-', ':' and '=' taken out (no pattern can match without one) comes back
//   unchanged.
// - odd: a secret is planted in one of the six forms, with arbitrary bytes before it, inside it
//   and after it. The second byte picks the form and its spelling; the rest is the bytes before,
//   inside and after, separated by the first two NUL bytes. The bytes inside are kept where the
//   form's pattern takes them (bytes that are not UTF-8 always are: they count as letters); the
//   secret starts and ends with a fixed marker, and neither marker may survive. Where a match
//   of the bytes before could swallow the start of the form (an sk key running on into a URL's
//   scheme, say), a space stands between them: matches do not overlap, so that would not be a
//   leak.
#include <array>
#include <string>

#include "common/utf8.h"
#include "contract/redaction.h"
#include "fuzz.h"

namespace quorlane::fuzz {

namespace {

constexpr std::string_view kName = "redaction";
constexpr std::string_view kHead = "Q7hX2mN4";
constexpr std::string_view kTail = "W9jZ4pR8";

namespace r = contract::redaction;

void check_utf8_kept(std::string_view text, std::string_view input) {
  if (!utf8::valid(text)) return;
  require(utf8::valid(r::sanitize_text(text)), kName, "sanitize_text broke UTF-8", input);
  require(utf8::valid(r::sanitize_public_text(text)), kName, "sanitize_public_text broke UTF-8",
          input);
}

void any_text(std::string_view text, std::string_view input) {
  check_utf8_kept(text, input);
  const std::size_t limit = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  const std::string bounded = r::bound_text(text, limit);
  require(bounded.size() <= limit + r::kTruncated.size(), kName, "bound_text overran its limit",
          input);
  if (utf8::valid(text)) require(utf8::valid(bounded), kName, "bound_text split a character", input);
  (void)r::request_path(text);

  std::string clean;
  for (char c : text) {
    if (c != '-' && c != ':' && c != '=') clean += c;
  }
  require(r::sanitize_text(clean) == clean, kName, "a text without a secret was changed", input);
}

// The characters of `bytes` that `keep` accepts; a byte that starts no UTF-8 sequence is kept.
// Dropping a character can join the bytes around it into a new one, so this repeats until
// nothing more is dropped.
template <class Keep>
std::string filtered(std::string_view bytes, Keep keep) {
  std::string out(bytes);
  for (std::size_t before = out.size() + 1; out.size() < before;) {
    before = out.size();
    std::string next;
    for (std::size_t i = 0; i < out.size();) {
      auto decoded = utf8::decode(out, i);
      if (!decoded) {
        next += out[i++];
        continue;
      }
      if (keep(decoded->code_point)) next.append(out, i, decoded->length);
      i += decoded->length;
    }
    out = std::move(next);
  }
  return out;
}

bool white_space(char32_t c) { return utf8::is_white_space(c); }

bool contains_folded(std::string_view text, std::string_view lower_word) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded.find(lower_word) != std::string::npos;
}

std::size_t count(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

void planted(std::string_view rest, std::string_view input) {
  if (rest.empty()) return;
  const unsigned selector = static_cast<unsigned char>(rest[0]);
  const unsigned form = selector % 6;
  const unsigned variant = selector / 6;
  rest.remove_prefix(1);
  const std::size_t first = rest.find('\0');
  if (first == std::string_view::npos) return;
  const std::size_t second = rest.find('\0', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view before = rest.substr(0, first);
  const std::string_view raw = rest.substr(first + 1, second - first - 1);
  const std::string_view after = rest.substr(second + 1);

  // What each pattern takes in the place of the secret.
  const auto no_line_break = [](char32_t c) { return c != '\r' && c != '\n'; };
  const auto value_char = [](char32_t c) {
    return !white_space(c) && c != '"' && c != '\'' && c != ',' && c != '}';
  };
  const auto userinfo_char = [](char32_t c) {
    return !white_space(c) && c != '/' && c != '?' && c != '#' && c != '"' && c != '\'';
  };
  const auto query_char = [](char32_t c) { return !white_space(c) && c != '"' && c != '\''; };
  const auto sk_char = [](char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };

  std::string text(before);
  std::string inside;
  switch (form) {
    case 0: {  // a PEM block, closed by its END line or by the end of the text
      inside = filtered(raw, [](char32_t c) { return c != '-'; });
      const std::string label = variant % 2 ? "PRIVATE KEY" : "CERTIFICATE";
      text += "-----BEGIN " + label + "-----";
      text += kHead;
      text += inside;
      text += kTail;
      if (variant % 3 != 0) text += "-----END " + label + "-----";
      break;
    }
    case 1: {  // an authorization header: the rest of the line
      static constexpr std::array<std::string_view, 4> kNames = {
          "Authorization", "proxy-authorization", "AUTHENTICATION", "Authorization"};
      static constexpr std::array<std::string_view, 4> kSeparators = {": ", ":", "=", " :\t"};
      inside = filtered(raw, no_line_break);
      text += kNames[variant % 4];
      text += kSeparators[(variant / 4) % 4];
      if (variant % 2) text += "Bearer ";
      text += kHead;
      text += inside;
      text += kTail;
      break;
    }
    case 2: {  // credentials in a URL
      inside = filtered(raw, userinfo_char);
      // The header pass runs first and takes the rest of the line, the at sign with it.
      if (contains_folded(inside, "authorization") || contains_folded(inside, "authentication")) {
        return;
      }
      text += variant % 2 ? "https://" : "HTTP://";
      text += kHead;
      text += inside;
      text += kTail;
      text += "@example.com/";
      break;
    }
    case 3: {  // a value behind a key word
      static constexpr std::array<std::string_view, 16> kKeys = {
          "api_key",  "API-KEY",   "apikey",   "auth",      "Authentication", "authorization",
          "token",    "secret",    "Password", "verifier",  "csrf",           "oauth_code",
          "OAuth-Code", "private_key", "privatekey", "signature"};
      static constexpr std::array<std::string_view, 6> kSeparators = {"=",    ":",     ": ",
                                                                       "\": \"", "' = '", " :"};
      inside = filtered(raw, value_char);
      // A space ends whatever value the bytes before may have begun, which would otherwise take
      // the key word as its own.
      text += ' ';
      text += kKeys[variant % kKeys.size()];
      text += kSeparators[(variant / kKeys.size()) % kSeparators.size()];
      text += kHead;
      text += inside;
      text += kTail;
      break;
    }
    case 4: {  // an sk-style key standing as a word
      inside = filtered(raw, sk_char);
      text += " sk-";
      text += kHead;
      text += inside;
      text += kTail;
      text += ' ';
      break;
    }
    default: {  // a URL query
      inside = filtered(raw, query_char);
      // The space keeps the bytes before from running into the scheme (an sk key would take
      // it); a value behind a key word before it still takes the URL as its own.
      text += ' ';
      text += variant % 2 ? "https://example.com/v1/x?" : "http://h?";
      text += kHead;
      text += inside;
      text += kTail;
      break;
    }
  }
  text += after;
  if (count(text, kHead) != 1 || count(text, kTail) != 1) return;

  check_utf8_kept(text, input);
  const std::string out = r::sanitize_text(text);
  require(out.find(kHead) == std::string::npos && out.find(kTail) == std::string::npos, kName,
          "a planted secret survived: " + out, input);
}

}  // namespace

void redaction(std::string_view input) {
  if (input.empty()) return;
  if (static_cast<unsigned char>(input[0]) % 2 == 0) {
    any_text(input.substr(1), input);
  } else {
    planted(input.substr(1), input);
  }
}

}  // namespace quorlane::fuzz
