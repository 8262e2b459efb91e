/*
 * Fingerprints a file so that a later read can show whether it changed. A read goes through
 * `read_stable`, which brackets the content with two status reads; the bytes and mode it returns
 * are then turned into a revision, either keyed through the caller's signer or plain SHA-256. Both
 * readers hand back the same bytes the digest was computed over, so a caller need not read the
 * file again. Verification repeats the keyed read and compares whole revisions. The JSON functions
 * carry a revision into a journal and back.
 */
#include "manager/agent/revision.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/crypto.h"
#include "common/never_destroyed.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/paths.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

std::unexpected<OperationError> fail() { return std::unexpected(revision_invalid()); }

// Permission bits are not compared, so a chmod during the read does not fail it; `read_stable`
// reports the later bits.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the file between two status reads of its path; `exists` is false for a missing file.
struct StableRead {
  bool exists = false;
  secret::Bytes content;
  std::uint32_t mode = kDefaultWriteMode;
};

std::expected<StableRead, OperationError> read_stable(const std::filesystem::path& path,
                                                      fs::Os& os) {
  struct stat before{};
  if (::stat(path.c_str(), &before) != 0) {
    // Only ENOENT means absent. Any other failure, such as EACCES on a parent folder, is an error,
    // so a file that cannot be looked at is never taken for a missing one.
    if (errno == ENOENT) return StableRead{};
    return fail();
  }
  // Checked before the read, because opening a FIFO could block. `stat` follows links, so a link
  // to a regular file passes.
  if (!S_ISREG(before.st_mode)) return fail();
  auto bytes = read_config_bytes(path, os);
  if (!bytes) return fail();
  struct stat after{};
  // A file removed during the read fails here rather than counting as absent, since its content
  // was already taken.
  if (::stat(path.c_str(), &after) != 0 || !same_file_state(before, after)) return fail();
  return StableRead{true, std::move(*bytes), static_cast<std::uint32_t>(after.st_mode & 0777)};
}

}  // namespace

OperationError revision_invalid() {
  return OperationError(ErrorCode::ModelStateInvalid, "Agent revision state could not be created");
}

FileRevision content_revision(std::string_view content, std::uint32_t mode) {
  return FileRevision{true, static_cast<std::int64_t>(content.size()), mode & 0777,
                      crypto::sha256_hex(content)};
}

std::expected<FileRevision, OperationError> keyed_revision_for_content(
    const modelconfig::TokenSigner& signer, std::string_view content, std::uint32_t mode,
    std::string_view kind, std::string_view path) {
  // The mode is not an input of the MAC; it is compared as a field of its own, so a chmod alone
  // leaves the digest as it was but still makes the revisions differ.
  auto digest = signer.revision_mac(kind, clean_path(path), content);
  if (!digest) return fail();
  return FileRevision{true, static_cast<std::int64_t>(content.size()), mode & 0777,
                      std::move(*digest)};
}

std::expected<RevisionRead, OperationError> read_keyed_revision(
    const modelconfig::TokenSigner& signer, const std::filesystem::path& path,
    std::string_view kind, fs::Os& os) {
  auto read = read_stable(path, os);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->exists) return RevisionRead{};
  auto revision = keyed_revision_for_content(signer, read->content, read->mode, kind,
                                             path_text(path));
  if (!revision) return std::unexpected(std::move(revision.error()));
  // The content is moved out only now, after the digest has been computed over it.
  return RevisionRead{std::move(*revision), std::move(read->content), read->mode};
}

std::expected<RevisionRead, OperationError> read_plain_revision(const std::filesystem::path& path,
                                                                fs::Os& os) {
  auto read = read_stable(path, os);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->exists) return RevisionRead{};
  FileRevision revision = content_revision(read->content, read->mode);
  return RevisionRead{std::move(revision), std::move(read->content), read->mode};
}

std::expected<void, OperationError> verify_keyed_revision(const modelconfig::TokenSigner& signer,
                                                          const std::filesystem::path& path,
                                                          const FileRevision& expected,
                                                          std::string_view kind, fs::Os& os) {
  auto read = read_keyed_revision(signer, path, kind, os);
  if (!read) return std::unexpected(std::move(read.error()));
  // An absent `expected` matches only a file that is still missing; one created since then fails.
  if (read->revision != expected) return fail();
  return {};
}

std::string token_value(const FileRevision& revision) {
  return revision.exists ? revision.digest : std::string("absent");
}

json::Value revision_to_json(const FileRevision& revision) {
  json::Object out;
  out.push_back({"exists", json::Value(revision.exists)});
  // An existing empty file with mode 0600 is written without "size", as exists true, mode 384 and
  // its digest; reading restores the size as 0.
  if (revision.size != 0) out.push_back({"size", json::Value(revision.size)});
  if (revision.mode != 0) out.push_back({"mode", json::Value(revision.mode)});
  if (!revision.digest.empty()) out.push_back({"digest", json::Value(revision.digest)});
  return json::Value(std::move(out));
}

std::expected<FileRevision, json::Error> revision_from_json(const json::Value& value) {
  // Built once, on the first call, and shared by later ones.
  static const auto& schema = never_destroyed(json::Schema<FileRevision>(
      "FileRevision",
      {
          json::required("exists", &FileRevision::exists),
          json::defaulted("size", &FileRevision::size),
          json::defaulted("mode", &FileRevision::mode),
          json::defaulted("digest", &FileRevision::digest),
      },
      {.unknown = json::Unknown::Skip}));
  return schema.read(value);
}

}  // namespace quorlane::agent
