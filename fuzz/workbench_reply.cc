// The chat reply's extraction: whatever the model streams, the visible text is never longer than
// the reply, stays UTF-8 when the reply is, and every image request found has a prompt and a
// known action; the same reply always gives the same result, object candidates come in order
// between braces, and a reading of one block alone obeys the same rules.
#include "common/utf8.h"
#include "desktop/workbench/extract.h"
#include "fuzz.h"

namespace quorlane::fuzz {

void workbench_reply(std::string_view input) {
  constexpr std::string_view kName = "workbench_reply";
  namespace wb = desktop::workbench;
  const auto result = wb::extract_image_payload(input, "1024x1024");
  require(result == wb::extract_image_payload(input, "1024x1024"), kName, "not deterministic", input);
  require(result.visible_text.size() <= input.size(), kName, "visible text longer than the reply", input);
  if (utf8::valid(input)) {
    require(utf8::valid(result.visible_text), kName, "visible text not UTF-8", input);
    require(utf8::trim_white_space(result.visible_text).size() == result.visible_text.size(), kName,
            "visible text not trimmed", input);
  }
  for (const auto& spec : result.specs) {
    require(!spec.prompt.empty(), kName, "a spec without a prompt", input);
    require(spec.action == "generate" || spec.action == "edit", kName, "an unknown action", input);
  }
  std::size_t after = 0;
  for (const auto& [begin, end] : wb::object_candidates(input)) {
    require(begin >= after && begin < end && end <= input.size(), kName, "candidates out of order", input);
    require(input[begin] == '{' && input[end - 1] == '}', kName, "a candidate not between braces", input);
    after = end;
  }
  if (auto spec = wb::coerce_spec(input, "512x512")) {
    require(spec->action == "generate" || spec->action == "edit", kName, "an unknown action", input);
    require(utf8::trim_white_space(spec->prompt).size() == spec->prompt.size(), kName, "prompt not trimmed",
            input);
  }
}

}  // namespace quorlane::fuzz
