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

// The permission bits a planned file is written with: 0600 for a new file; an existing file keeps
// its bits, except that a file that holds the API key loses every group and other bit, and one
// the plan gives other bits gets those.
std::uint32_t written_mode(const PlannedFile& file);

// Whether the plan leaves the file as it is: the same bytes (`output`, as planned) and bits in
// its place.
bool leaves_unchanged(const PlannedFile& file, std::string_view output);

// Marks each agent file of `plan` that it leaves as it is, rendered with the plan's own key
// (`PlannedFile::unchanged`): such a file is neither backed up nor rewritten, and the preview
// says so. A file that cannot be rendered is left unmarked; the write then fails on it.
void mark_unchanged(WritePlan& plan);

}  // namespace quorlane::agent
