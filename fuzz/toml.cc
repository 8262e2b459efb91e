// The TOML reader and writer: a document that reads is written, the text reads back to an equal
// table, and writing that table again gives the same bytes. Every value converts to JSON.
#include <string>

#include "fuzz.h"
#include "manager/agent/toml.h"

namespace quorlane::fuzz {

void toml(std::string_view input) {
  constexpr std::string_view kName = "toml";
  auto table = agent::decode_toml(input);
  if (!table) return;
  (void)agent::toml_value_to_json(agent::TomlValue(*table));
  auto text = agent::encode_toml(*table);
  if (!text) {
    require(text.error() == agent::kTomlOutputTooLarge || !text.error().empty(), kName,
            "the writer fails without a reason", input);
    return;
  }
  auto again = agent::decode_toml(*text);
  require(again.has_value(), kName, "the written document does not read back", input);
  require(*again == *table, kName, "the document read back differs", input);
  auto retext = agent::encode_toml(*again);
  require(retext && *retext == *text, kName, "writing again gives other bytes", input);
}

}  // namespace quorlane::fuzz
