#include "manager/agent/modelconfig/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/utf8.h"

namespace quorlane::agent::modelconfig {

namespace {

// The UTF-16 code units of one scalar, high unit first; the second is 0 for the BMP.
std::pair<char16_t, char16_t> utf16_units(char32_t cp) {
  if (cp < 0x10000) return {static_cast<char16_t>(cp), 0};
  cp -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

ValidationError fail(std::string_view rule) { return ValidationError{"", std::string(rule)}; }

}  // namespace

bool utf16_less(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    // Equal bytes are equal units; ASCII alone decides without decoding.
    if (a[i] == b[j] && static_cast<unsigned char>(a[i]) < 0x80) {
      ++i, ++j;
      continue;
    }
    // Text that is not UTF-8 has no canonical form and never reaches the writer's output;
    // comparing its bytes keeps the order total.
    auto x = utf8::decode(a, i);
    auto y = utf8::decode(b, j);
    if (!x || !y) return a.substr(i) < b.substr(j);
    if (x->code_point != y->code_point) {
      return utf16_units(x->code_point) < utf16_units(y->code_point);
    }
    i += x->length;
    j += y->length;
  }
  return i == a.size() && j < b.size();
}

void append_string(std::string& out, std::string_view text) { json::append_quoted(out, text); }

std::optional<double> read_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  return json::parse_double(text);
}

std::string number_to_string(double value) {
  if (value == 0) return "0";
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-d.ddde+XX"

  std::string out;
  if (sci.starts_with('-')) {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // With k significant digits and the decimal point after the n-th: the value is
  // 0.d1d2..dk * 10^n.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::expected<void, ValidationError> append_jcs(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case json::Type::Null: out += "null"; return {};
    case json::Type::Bool: out += value.as_bool() ? "true" : "false"; return {};
    case json::Type::Number: {
      auto d = read_number(value.number_text());
      if (!d) return std::unexpected(fail("number"));
      out += number_to_string(*d);
      return {};
    }
    case json::Type::String:
      if (!utf8::valid(value.as_string())) return std::unexpected(fail("utf8"));
      append_string(out, value.as_string());
      return {};
    case json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = append_jcs(out, element); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case json::Type::Object: {
      std::vector<const json::Member*> members;
      members.reserve(value.as_object().size());
      for (const json::Member& m : value.as_object()) {
        if (!utf8::valid(m.key)) return std::unexpected(fail("utf8"));
        members.push_back(&m);
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) {
                         return utf16_less(a->key, b->key);
                       });
      out.push_back('{');
      bool first = true;
      for (const json::Member* m : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, m->key);
        out.push_back(':');
        if (auto r = append_jcs(out, m->value); !r) return r;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

std::expected<std::string, ValidationError> marshal_jcs(const JsonValue& value) {
  std::string out;
  if (auto r = append_jcs(out, value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// --- The model configuration -------------------------------------------------------------------

JsonValue model_to_value(const Model& model) {
  JsonValue v = json::Object{};
  v.set("model", model.model);
  if (model.name) v.set("name", *model.name);
  if (model.context) v.set("context", "1m");
  return v;
}

JsonValue role_to_value(const Role& role) {
  if (const Model* m = std::get_if<Model>(&role)) return model_to_value(*m);
  return json::Object{{"inherit_primary", true}};
}

namespace {

JsonValue claude_to_value(const ClaudeConfig& c) {
  JsonValue v = json::Object{};
  v.set("primary", model_to_value(c.primary));
  if (c.fable) v.set("fable", role_to_value(*c.fable));
  v.set("haiku", role_to_value(c.haiku));
  v.set("sonnet", role_to_value(c.sonnet));
  v.set("opus", role_to_value(c.opus));
  if (c.context_window) v.set("context_window", *c.context_window);
  if (c.max_output_tokens) v.set("max_output_tokens", *c.max_output_tokens);
  if (!c.extra.empty()) {
    JsonValue extra = json::Object{};
    for (const auto& [name, text] : c.extra) extra.as_object().push_back({name, text});
    v.set("extra", std::move(extra));
  }
  return v;
}

JsonValue codex_to_value(const CodexConfig& c) {
  JsonValue v = json::Object{};
  v.set("model", c.model);
  if (c.reasoning_effort) v.set("reasoning_effort", *c.reasoning_effort);
  if (c.reasoning_summary) v.set("reasoning_summary", *c.reasoning_summary);
  if (c.verbosity) v.set("verbosity", *c.verbosity);
  if (c.context_window) v.set("context_window", *c.context_window);
  if (c.auto_compact_token_limit) v.set("auto_compact_token_limit", *c.auto_compact_token_limit);
  if (c.extra.is_object() && !c.extra.as_object().empty()) v.set("extra", c.extra);
  return v;
}

JsonValue strings_to_value(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

JsonValue opencode_model_to_value(const OpenCodeModelConfig& m) {
  JsonValue v = json::Object{};
  if (m.name) v.set("name", *m.name);
  if (m.reasoning) v.set("reasoning", *m.reasoning);
  if (m.attachment) v.set("attachment", *m.attachment);
  if (m.tool_call) v.set("tool_call", *m.tool_call);
  if (m.temperature) v.set("temperature", *m.temperature);
  if (m.limit) {
    JsonValue limit = json::Object{};
    limit.set("context", m.limit->context);
    if (m.limit->input) limit.set("input", *m.limit->input);
    limit.set("output", m.limit->output);
    v.set("limit", std::move(limit));
  }
  if (m.modalities) {
    JsonValue modalities = json::Object{};
    if (!m.modalities->input.empty()) modalities.set("input", strings_to_value(m.modalities->input));
    if (!m.modalities->output.empty()) {
      modalities.set("output", strings_to_value(m.modalities->output));
    }
    v.set("modalities", std::move(modalities));
  }
  if (m.interleaved) {
    if (m.interleaved->field) {
      v.set("interleaved", json::Object{{"field", *m.interleaved->field}});
    } else {
      v.set("interleaved", true);
    }
  }
  if (m.options) v.set("options", *m.options);
  if (m.variants) {
    JsonValue variants = json::Object{};
    for (const auto& [name, tree] : *m.variants) variants.as_object().push_back({name, tree});
    v.set("variants", std::move(variants));
  }
  if (m.extra) v.set("extra", *m.extra);
  return v;
}

JsonValue opencode_to_value(const OpenCodeConfig& c) {
  JsonValue models = json::Object{};
  for (const auto& [id, model] : c.models) {
    models.as_object().push_back({id, opencode_model_to_value(model)});
  }
  return json::Object{{"default_model", c.default_model}, {"models", std::move(models)}};
}

}  // namespace

JsonValue config_to_value(const Config& config) {
  JsonValue v = json::Object{};
  v.set("version", config.version);
  if (config.claude) v.set("claude", claude_to_value(*config.claude));
  if (config.opencode) v.set("opencode", opencode_to_value(*config.opencode));
  if (config.codex) v.set("codex", codex_to_value(*config.codex));
  return v;
}

std::expected<std::string, ValidationError> canonical(const Config& config) {
  return marshal_jcs(config_to_value(config));
}

}  // namespace quorlane::agent::modelconfig
