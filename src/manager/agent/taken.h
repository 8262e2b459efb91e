#pragma once
// How a value a write takes over from the user's file is held, so that it comes back as it was.

#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/secret.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// A value a write takes over is held as its own text in the syntax of its file, so that it comes
// back as it was whatever it is: JSON with every number as written (12345678901234567890, 1.0,
// 1e2), or, in Codex's config.toml, TOML (a number, boolean or date-time at a root key as the
// user wrote it: +nan, -inf, 1e3, 0xff, 1979-05-27 07:32:00Z; anything else as `encode_toml_value`
// writes it). `taken_format` tells which.
Format taken_format(Agent agent, std::string_view owned_path);
// The RFC 8785 text of a value held so (`format` the file's: toml, or json and jsonc alike), for
// telling it from this system's own keys, addresses and providers; nothing where it has none (a
// TOML date-time or NaN).
std::optional<secret::SecretString> taken_jcs(Format format, std::string_view text);
// How the state keeps a value held so: as its JSON ("value") where that gives its text back
// exactly, the form every record has kept them in; anything else as its text ("text"). Nothing
// where the text is no value of the format.
std::optional<json::Object> kept_form(Format format, std::string_view text);
// The value's own text from what the state kept (`kept_form`'s member, a record of an earlier
// build's "value" too); nothing where it does not read.
std::optional<secret::SecretString> from_kept_form(Format format, const json::Member& kept);

// The RFC 8785 text of any value; nothing where it has none.
std::optional<secret::SecretString> any_jcs_text(const json::Value& value);

}  // namespace quorlane::agent
