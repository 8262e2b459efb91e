#pragma once
// The bytes of a planned file, produced only when they are needed: when the last-applied state
// fingerprints a file's future content, and when the transaction writes it. The API key is an
// argument, so a plan never holds it in rendered form.

#include <expected>
#include <string_view>

#include "common/secret.h"
#include "manager/agent/plan.h"
#include "manager/agent/render.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

// Empty for a delete. A file without a render is WRITE_FAILED "could not render an Agent
// configuration file"; a render whose agent has no section in the input's configuration is
// MODEL_CONFIG_INVALID "canonical model configuration is invalid"; renderer errors pass through.
std::expected<secret::Bytes, OperationError> planned_output(const PlannedFile& file,
                                                            const RenderInput& input,
                                                            std::string_view api_key);

// WRITE_FAILED "could not render an Agent configuration file".
OperationError render_file_failed();

}  // namespace quorlane::agent
