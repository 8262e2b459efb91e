#pragma once
// File revisions: the fingerprint by which the agent engine proves that a file is still exactly
// what it was when it was looked at. The keyed revision's digest is a file MAC bound to the
// installation key, a kind and the cleaned path; the plain revision's is the SHA-256 of the
// content (only for transaction journals of version 1).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json_record.h"
#include "common/secret.h"
#include "manager/agent/types.h"

namespace quorlane::agent {

namespace modelconfig {
class TokenSigner;
}

// The permission bits a file that does not exist yet is written with.
inline constexpr std::uint32_t kDefaultWriteMode = 0600;

// What a revision reader found: the revision, the bytes it was computed over, and the permission
// bits a rewrite of the file is to get (the present bits, or 0600 for a missing file). The
// content may hold an API key.
struct RevisionRead {
  FileRevision revision;
  secret::Bytes content;
  std::uint32_t write_mode = kDefaultWriteMode;
};

// MODEL_STATE_INVALID "Agent revision state could not be created": every failure of this module.
OperationError revision_invalid();

// {exists, size, mode & 0777, SHA-256 hex of the content}.
FileRevision content_revision(std::string_view content, std::uint32_t mode);

// The keyed revision of content about to be written or just read at `path` (cleaned here).
std::expected<FileRevision, OperationError> keyed_revision_for_content(
    const modelconfig::TokenSigner& signer, std::string_view content, std::uint32_t mode,
    std::string_view kind, std::string_view path);

// Reads the file at `path` (a symbolic link is followed) under the agent-file size limit and
// fingerprints it. A missing file gives the absent revision, no content and write mode 0600. The
// path's status is taken before and after the read; a file replaced or changed in between (other
// device, inode, size or modification time to the nanosecond) fails, as does anything but a
// regular file.
std::expected<RevisionRead, OperationError> read_keyed_revision(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& path,
    std::string_view kind, fs::Os& os);
std::expected<RevisionRead, OperationError> read_plain_revision(const std::filesystem::path& path,
                                                                fs::Os& os);

// Fails unless the keyed revision read now equals `expected` in all four fields.
std::expected<void, OperationError> verify_keyed_revision(const modelconfig::TokenSigner& signer,
                                                          const std::filesystem::path& path,
                                                          const FileRevision& expected,
                                                          std::string_view kind,
                                                          fs::Os& os);

// The digest of an existing revision; "absent" for a missing one.
std::string token_value(const FileRevision& revision);

// The journal's form: {"exists"} first, then "size", "mode" and "digest" each only when not
// zero or empty.
json::Value revision_to_json(const FileRevision& revision);
// Reads that form back: "exists" required; other members optional with their zero defaults;
// members it does not know are ignored; a repeated member is refused.
std::expected<FileRevision, json::Error> revision_from_json(const json::Value& value);

}  // namespace quorlane::agent
