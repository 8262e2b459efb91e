// The strict model-configuration reader. A value that reads has one canonical text, which reads
// back to a value with the same canonical text. A document that passes the structural check
// passes the request check too, with the same result, when its sections are in scope and every
// string and member name it holds is in the catalog; its canonical form reads back to a
// configuration with the same canonical form (numbers take their canonical spelling).
#include <string>
#include <vector>

#include "fuzz.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"

namespace quorlane::fuzz {

namespace {

constexpr std::string_view kName = "modelconfig";

// Every string and member name of a value.
void collect_strings(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.as_string());
  } else if (value.is_array()) {
    for (const json::Value& element : value.as_array()) collect_strings(element, out);
  } else if (value.is_object()) {
    for (const json::Member& member : value.as_object()) {
      out.push_back(member.key);
      collect_strings(member.value, out);
    }
  }
}

}  // namespace

void modelconfig(std::string_view input) {
  namespace mc = agent::modelconfig;
  auto value = mc::decode_value(input);
  if (value) {
    auto canonical = mc::marshal_jcs(*value);
    if (canonical) {
      auto again = mc::decode_value(*canonical);
      require(again.has_value(), kName, "a canonical text does not read back", input);
      auto recanonical = mc::marshal_jcs(*again);
      require(recanonical && *recanonical == *canonical, kName,
              "a canonical text is not its own canonical form", input);
    }
  }

  auto config = mc::decode_structural(input);
  if (!config) return;
  std::vector<agent::Agent> agents;
  if (config->claude) agents.push_back(agent::Agent::claude);
  if (config->opencode) agents.push_back(agent::Agent::opencode);
  if (config->codex) agents.push_back(agent::Agent::codex);
  std::vector<std::string> catalog;
  collect_strings(*value, catalog);
  auto checked = mc::decode(input, agents, catalog);
  require(checked.has_value(), kName,
          "the request check refuses what the structural check took: " +
              (checked ? std::string() : checked.error().path + " " + checked.error().rule),
          input);
  require(*checked == *config, kName, "the two checks read different configurations", input);

  auto text = mc::canonical(*config);
  require(text.has_value(), kName, "a valid configuration has no canonical form", input);
  auto reread = mc::decode_structural(*text);
  require(reread.has_value(), kName, "a canonical configuration does not read back", input);
  auto retext = mc::canonical(*reread);
  require(retext && *retext == *text, kName, "the canonical form is not stable", input);
}

}  // namespace quorlane::fuzz
