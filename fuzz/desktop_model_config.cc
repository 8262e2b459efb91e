// The desktop's model configuration read from an import text: the validator and the import
// never fail otherwise than with a rule, a record that reads is read back equal from its own
// value, and its canonical text is a fixed point (reading it and writing it again gives the
// same bytes).
#include <string>
#include <vector>

#include "desktop/agent/model_config.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void desktop_model_config(std::string_view input) {
  namespace mc = desktop::model_config;
  constexpr std::string_view kName = "desktop_model_config";
  const std::vector<std::string> agents = {"claude", "opencode", "codex"};
  const std::vector<std::string> catalog = {"claude-main", "claude-fast", "gpt-code", "open-a", "m"};

  auto imported = mc::import_json(input, agents, catalog);
  require(imported.has_value() || imported.error().details().has_value(), kName,
          "an import failure carries no rule", input);

  auto config = mc::read_text(input);
  if (!config) return;
  (void)mc::validate(*config, agents, catalog);

  auto again = mc::read(mc::to_value(*config));
  require(again.has_value(), kName, "the record's own value does not read", input);
  require(*again == *config, kName, "the record read from its value differs", input);

  auto text = mc::canonical_json(mc::to_value(*config));
  require(text.has_value(), kName, "a record read from text has no canonical form", input);
  auto reread = mc::read_text(*text);
  require(reread.has_value(), kName, "the canonical text does not read", input);
  require(mc::canonical_json(mc::to_value(*reread)) == text, kName,
          "the canonical text is not a fixed point", input);
}

}  // namespace quorlane::fuzz
