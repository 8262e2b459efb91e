#pragma once
// The updater's mechanics: the feed's manifest, the package download, the signature check and
// the replacement of the installed executable. The update commands (updater.h) decide what to do
// with them.
//
// The feed is one HTTPS address that answers a JSON manifest:
//   {"version": "0.6.2", "notes": "...", "pub_date": "2026-10-26T17:06:54Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where `signature` is the Base64 of a minisign signature file whose trusted comment names the
// package's file and version ("timestamp:T\tfile:F\tversion:V"); `notes` and `pub_date` may be
// absent or null, other keys are ignored. Servers are verified against the system's trusted
// roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply); redirects are not
// followed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/minisign.h"

namespace quorlane::desktop::updater {

// The key of this build's platform in the manifest.
inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

enum class PluginFault : std::uint8_t {
  Network,           // resolving, connecting, the TLS handshake or the request failed
  Timeout,           // the request's time ran out
  Status,            // an answer outside 200 to 299 (a redirect included)
  Body,              // the body broke off or could not be read
  TooLarge,          // the body is larger than allowed
  Manifest,          // the manifest is not one this updater reads
  SignatureBase64,   // the manifest's signature is not Base64
  SignatureText,     // the decoded signature is not UTF-8 text
  Signature,         // the minisign check failed, or the trusted comment names another release
  Install,           // the installed executable could not be replaced
};

std::string_view fault_text(PluginFault fault);

// A release the feed offers.
struct Release {
  std::string version = {};  // as written in the manifest
  std::optional<std::string> notes = {};
  std::optional<std::string> pub_date = {};  // RFC 3339, checked
  std::string url = {};
  std::string signature = {};  // as written in the manifest (Base64)
};

// Whether the release in the feed counts as an update of the running version.
using Comparator = std::function<bool(std::string_view current, std::string_view release)>;

// Called for each piece of the package as it arrives: its length and the package's size when
// the answer announced a valid one.
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

struct PluginConfig {
  std::string feed;                 // "https://host[:port]/path[?query]"
  std::string public_key;           // Base64 of a minisign public key file
  std::uint64_t max_package_bytes;  // a larger package is refused as TooLarge
  std::chrono::milliseconds timeout;
};

class UpdaterPlugin {
 public:
  // Nothing when the feed address or the public key are empty or malformed, or TLS cannot be
  // set up.
  static std::optional<UpdaterPlugin> build(const PluginConfig& config, Comparator comparator);
  UpdaterPlugin(UpdaterPlugin&&) noexcept;
  UpdaterPlugin& operator=(UpdaterPlugin&&) noexcept;
  ~UpdaterPlugin();

  // The release the feed offers when the comparator takes it for an update; nothing otherwise.
  std::expected<std::optional<Release>, PluginFault> check(std::string_view current_version);
  // The package's bytes, at most `max_package_bytes`; the request carries
  // "Accept: application/octet-stream".
  std::expected<std::string, PluginFault> download(const Release& release,
                                                   const ChunkCallback& on_chunk);
  // The minisign check of the bytes against the configured key, then the trusted comment: it
  // must name the file of the release's address and the release's version.
  std::expected<void, PluginFault> verify(const Release& release, std::string_view bytes) const;

  struct State;

 private:
  explicit UpdaterPlugin(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The release a manifest offers when the comparator takes it for an update of
// `current_version`, nothing when it does not; Manifest when the text is not a manifest, or when
// an offered update lacks this platform's "https://" address or signature.
std::expected<std::optional<Release>, PluginFault> read_manifest(std::string_view body,
                                                                 std::string_view current_version,
                                                                 const Comparator& comparator);

// The last segment of an address's path (query and fragment left out).
std::string file_name_of(std::string_view url);

// Whether a trusted comment's tab-separated "key:value" fields name exactly this file and
// version (each field once).
bool trusted_comment_names(std::string_view comment, std::string_view file,
                           std::string_view version);

// Replaces the executable at `executable` with `bytes`: a temporary sibling
// ".<name>.update-<uuid>.tmp" created exclusively with mode 0755, written, flushed and renamed
// over it, then the directory flushed. No temporary outlives a failure.
fs::Result<void> install_executable(const fs::Path& executable, std::string_view bytes,
                                    fs::Os& os);

}  // namespace quorlane::desktop::updater
