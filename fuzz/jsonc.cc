// JSONC stripping: the output keeps the input's bytes in order and only drops some; a text the
// JSON reader takes as it is has no comment or dropped comma and comes back unchanged; whatever
// is stripped is then read the way an agent's file is.
#include <string>

#include "fuzz.h"
#include "manager/agent/paths.h"

namespace quorlane::fuzz {

void jsonc(std::string_view input) {
  constexpr std::string_view kName = "jsonc";
  auto stripped = agent::strip_jsonc(input);
  if (stripped) {
    std::size_t at = 0;
    for (char c : *stripped) {
      at = input.find(c, at);
      require(at != std::string_view::npos, kName, "the output holds bytes the input lacks", input);
      ++at;
    }
    (void)agent::decode_recovery_object(*stripped);
  }
  if (agent::decode_json_value(input)) {
    require(stripped.has_value() && *stripped == input, kName,
            "a plain JSON text is changed by stripping", input);
  }
}

}  // namespace quorlane::fuzz
