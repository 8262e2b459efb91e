#pragma once
// Fuzz targets. Each target is one function of one input: it feeds the input to a parser and
// checks the parser's properties, stopping the process with a message when one fails. The same
// functions run under libFuzzer (the fuzz preset, one program per target) and in the replay
// test of the test preset, which feeds them every committed corpus file and reproducer.

#include <string_view>

namespace quorlane::fuzz {

// The replay test names the file it is about to feed, so that a report says which one.
void note_input_name(std::string_view name);

// Reports a broken property with the input (hex, bounded) and aborts.
[[noreturn]] void fail(std::string_view target, std::string_view what, std::string_view input);

// Fails unless `ok`.
inline void require(bool ok, std::string_view target, std::string_view what,
                    std::string_view input) {
  if (!ok) fail(target, what, input);
}

void json_strict(std::string_view input);
void modelconfig(std::string_view input);
void toml(std::string_view input);
void jsonc(std::string_view input);
void redaction(std::string_view input);
void identity_wire(std::string_view input);
void router_config(std::string_view input);
void cli_state(std::string_view input);
void httpget_framing(std::string_view input);
void model_catalog(std::string_view input);
void usage_body(std::string_view input);
void minisign(std::string_view input);
void manager_line(std::string_view input);
void workbench_index(std::string_view input);
void workbench_image(std::string_view input);
void workbench_channel(std::string_view input);
void desktop_model_config(std::string_view input);
void workbench_reply(std::string_view input);
void workbench_stream(std::string_view input);

}  // namespace quorlane::fuzz
