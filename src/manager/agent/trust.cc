#include "manager/agent/trust.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/json_secret.h"
#include "common/never_destroyed.h"
#include "common/random.h"
#include "common/time.h"
#include "manager/agent/paths.h"
#include "manager/agent/sidecar.h"

namespace quorlane::agent {

namespace {

constexpr mode_t kKeyMode = 0600;
constexpr mode_t kDirectoryMode = 0700;

const json::Schema<SigningKeyFile>& key_file_schema() {
  static const auto& schema = never_destroyed(json::Schema<SigningKeyFile>(
      "SigningKeyFile", {
                            json::required("generation", &SigningKeyFile::generation),
                            json::required("key", &SigningKeyFile::key),
                            json::required("version", &SigningKeyFile::version),
                        }));
  return schema;
}

// The 32 key bytes of the Base64 text; nothing for any other text.
std::optional<secret::Bytes> decode_key(const secret::SecretString& text) {
  auto bytes = base64::decode_unpadded(text.view());
  if (!bytes) return std::nullopt;
  secret::Bytes key = secret::Bytes::adopt(std::move(*bytes));
  if (key.size() != modelconfig::kSigningKeyBytes) return std::nullopt;
  return key;
}

std::unexpected<OperationError> fail() { return std::unexpected(trust_invalid()); }

// "20261212T150738Z".
std::string compact_utc(std::chrono::system_clock::time_point now) {
  std::string text = time::format_rfc3339(now);
  std::erase(text, '-');
  std::erase(text, ':');
  return text;
}

// Moves the last-applied state aside under a dated name that nothing else uses, and leaves it
// readable by its owner alone; the name it got, or nothing when another process moved it first.
// The directory flush of the key creation that follows makes the move durable.
std::expected<std::optional<std::string>, OperationError> set_aside_state(
    const std::filesystem::path& dir, std::chrono::system_clock::time_point now) {
  const std::string name = std::string(kSidecarFileName) + std::string(kSetAsideInfix) +
                           compact_utc(now);
  const std::filesystem::path from = dir / kSidecarFileName;
  const std::filesystem::path to = dir / name;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Another process moved it meanwhile: it is absent, which is all that matters here.
    if (errno != ENOENT) return fail();
    return std::nullopt;
  }
  // A symbolic link moved aside is left alone: its target is not ours to change.
  fs::Fd file(::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat meta{};
  if (file && ::fstat(file.get(), &meta) == 0 && S_ISREG(meta.st_mode)) {
    ::fchmod(file.get(), kKeyMode);
  }
  return std::optional<std::string>(name);
}

// The file's content: {"generation","key","version"} compact, then a line feed.
secret::Bytes key_file_content(std::string_view generation, std::string_view key) {
  std::string encoded = base64::encode_unpadded(key);
  secret::Bytes content;
  content.append(R"({"generation":")");
  content.append(generation);
  content.append(R"(","key":")");
  content.append(encoded);
  content.append(R"(","version":1})");
  content.append("\n");
  secret::wipe(encoded);
  return content;
}

// Writes the new key into the exclusive temporary file and links it onto the key path. The
// temporary is removed on every path once it exists. True: this call created the key; false:
// another creator linked first.
std::expected<bool, OperationError> commit_key(const std::filesystem::path& dir,
                                               std::string_view content, fs::Os& os) {
  auto uuid = random::uuid_v4();
  if (!uuid) return fail();
  std::erase(*uuid, '-');
  const std::filesystem::path temp = dir / (std::string(kSigningKeyTempPrefix) + *uuid);
  const std::filesystem::path key_path = dir / kSigningKeyFileName;
  // O_EXCL: nothing that exists there, a symbolic link included, is opened.
  fs::Fd file(os.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return fail();
  const bool written = ::fchmod(file.get(), kKeyMode) == 0 &&
                       fs::write_all(file.get(), content, temp, os) &&
                       os.fsync(file.get()) == 0 && file.close() == 0;
  if (!written) {
    os.unlink(temp.c_str());
    return fail();
  }
  const int linked = os.link(temp.c_str(), key_path.c_str());
  const int link_error = errno;
  os.unlink(temp.c_str());
  if (linked == 0) return true;
  if (link_error == EEXIST) return false;
  return fail();
}

}  // namespace

OperationError trust_invalid() {
  return OperationError(ErrorCode::ModelStateInvalid, "Agent model trust state is invalid");
}

OperationError key_gone_since_discovery(const std::filesystem::path& state_dir) {
  return OperationError(
      ErrorCode::ModelStateInvalid, std::string(kUnchangedSinceDiscoveryMessage),
      path_text(state_dir / kSigningKeyFileName), std::string(kUnchangedSinceDiscoveryRule));
}

std::string set_aside_warning(std::string_view file_name) {
  return "The Agent model state could not be verified because its signing key is missing; it "
         "was kept as " +
         std::string(file_name) + " and the agents' current files are used instead";
}

std::expected<SigningKeyFile, KeyFileError> load_signing_key(const std::filesystem::path& path,
                                                             fs::Os& os) {
  // The checks are made on what was opened, so that the name cannot change in between.
  fs::Fd file(os.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file) {
    return std::unexpected(errno == ENOENT ? KeyFileError::not_found : KeyFileError::unreadable);
  }
  struct stat meta{};
  if (::fstat(file.get(), &meta) != 0) return std::unexpected(KeyFileError::unreadable);
  if (!S_ISREG(meta.st_mode) || meta.st_size < 1 ||
      static_cast<std::uint64_t>(meta.st_size) > kMaxSigningKeyFileBytes ||
      (meta.st_mode & 0777) != kKeyMode) {
    return std::unexpected(KeyFileError::unsafe);
  }
  auto content = fs::read_all(file.get(), kMaxSigningKeyFileBytes,
                              static_cast<std::size_t>(meta.st_size), path, os);
  if (!content) {
    return std::unexpected(content.error().fault == fs::Fault::TooLarge
                               ? KeyFileError::unsafe
                               : KeyFileError::unreadable);
  }
  json::ReadOptions options;
  options.max_bytes = kMaxSigningKeyFileBytes;
  options.duplicates = json::Duplicates::Refuse;
  auto value = json::parse(*content, options);
  if (!value) return std::unexpected(KeyFileError::invalid);
  auto record = key_file_schema().read(*value);
  secret::wipe(*value);
  if (!record) return std::unexpected(KeyFileError::invalid);
  if (record->version != 1 || record->generation.size() != kGenerationBytes ||
      !decode_key(record->key)) {
    return std::unexpected(KeyFileError::invalid);
  }
  return std::move(*record);
}

std::expected<LoadedSigningKey, OperationError> load_or_create_signing_key(
    const std::filesystem::path& state_dir, bool journal_present, bool state_present,
    fs::Os& os, std::chrono::system_clock::time_point now) {
  const std::filesystem::path key_path = state_dir / kSigningKeyFileName;
  auto loaded = load_signing_key(key_path, os);
  if (loaded) return LoadedSigningKey{std::move(*loaded), std::nullopt};
  if (loaded.error() != KeyFileError::not_found || journal_present) return fail();

  LoadedSigningKey result;
  if (state_present) {
    auto name = set_aside_state(state_dir, now);
    if (!name) return std::unexpected(std::move(name.error()));
    result.set_aside = std::move(*name);
  }
  if (!fs::create_directories(state_dir, 0777, os) ||
      !fs::set_directory_mode(state_dir, kDirectoryMode, os)) {
    return fail();
  }
  auto key = random::bytes(modelconfig::kSigningKeyBytes);
  auto generation = random::uuid_v4();
  if (!key || !generation) return fail();
  std::erase(*generation, '-');
  const secret::Bytes content = key_file_content(*generation, *key);

  auto created = commit_key(state_dir, content, os);
  if (!created) return std::unexpected(std::move(created.error()));
  if (!*created) {
    // Another process created the key first: use the winner's.
    auto winner = load_signing_key(key_path, os);
    if (!winner) return fail();
    result.key = std::move(*winner);
    return result;
  }
  if (!fs::sync_directory(state_dir, os)) return fail();
  result.key = SigningKeyFile{1, std::move(*generation),
                              secret::SecretString(std::string(base64::encode_unpadded(*key)))};
  return result;
}

std::expected<modelconfig::TokenSigner, OperationError> signer_from_key(const SigningKeyFile& file) {
  auto key = decode_key(file.key);
  if (!key) return fail();
  auto signer = modelconfig::TokenSigner::create(*key, file.generation);
  if (!signer) return fail();
  return std::move(*signer);
}

}  // namespace quorlane::agent
