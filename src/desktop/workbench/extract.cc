#include "desktop/workbench/extract.h"

namespace quorlane::desktop::workbench {

Extracted extract_image_payload(std::string_view reply, std::string_view) {
  return {std::string(reply), {}};
}

std::string strip_prompt_echo(std::string_view text, std::string_view) { return std::string(text); }

}  // namespace quorlane::desktop::workbench
