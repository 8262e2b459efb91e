// The command-line router record: a record that reads is written in both forms (object and
// array), each reads back equal, and the value check runs on it.
#include <string>

#include "contract/cli_state.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void cli_state(std::string_view input) {
  constexpr std::string_view kName = "cli_state";
  namespace cs = contract::cli_state;
  auto record = cs::parse_record(input);
  if (!record) return;
  (void)cs::check_record(*record);

  const json::Value object = cs::ProcessRecord::json_schema().write(*record);
  auto again = cs::parse_record(json::write(object));
  require(again.has_value() && *again == *record, kName, "a written record reads back different",
          input);

  json::Array values;
  for (const json::Member& member : object.as_object()) values.push_back(member.value);
  auto positional = cs::parse_record(json::write(json::Value(std::move(values))));
  require(positional.has_value() && *positional == *record, kName,
          "the array form of a record reads back different", input);
}

}  // namespace quorlane::fuzz
