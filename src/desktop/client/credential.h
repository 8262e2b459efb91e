#pragma once
// The store of the user's API key: one file, "credentials.json" in the desktop data directory,
// replaced atomically with owner-only permissions; every operation waits at most 2 s (counted
// from its start) for the store's lock.
//
// The file: {"version": 1, "saved_at": RFC 3339 text, "key": 1 to 16,384 bytes}, written with
// two-space indentation and no final line feed; read in any member order (or as an array of the
// three values), after an optional byte-order mark, refusing any other member. A "version" above
// 1 is reported as `UnsupportedVersion` whatever else the file holds: a later build's file is set
// aside at launch, never removed.
//
// The key travels in wiped buffers only: the raw bytes, the parsed tree, the serialised record.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/secret.h"
#include "desktop/client/credential_error.h"
#include "desktop/client/types.h"
#include "manager/completion.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace quorlane::desktop {

namespace credential {

inline constexpr std::string_view kFileName = "credentials.json";
inline constexpr std::size_t kMaxKeyBytes = 16384;
inline constexpr std::chrono::seconds kLockWait{2};
// Temporaries are ".credentials-<uuid>.tmp".
inline constexpr std::string_view kTempPrefix = ".credentials-";
inline constexpr std::string_view kTempSuffix = ".tmp";
// A file set aside is renamed "credentials.json.malformed-<UTC time>".
inline constexpr std::string_view kSetAsideInfix = ".malformed-";

struct Stored {
  std::string saved_at;  // as stored
  secret::SecretString key;
};

// Reads and checks the file; takes no lock.
std::expected<Stored, CredentialError> read(const fs::Path& path, fs::Os& os);

// The file's bytes for a key saved at `saved_at`.
secret::Bytes serialize(std::string_view saved_at, std::string_view key);

// Creates missing parents (0777 less the umask), then replaces the file through an exclusive
// ".credentials-<uuid>.tmp" sibling: mode 0600, flushed, renamed, directory flushed.
std::expected<void, CredentialError> write_atomic(const fs::Path& path, std::string_view bytes,
                                                  fs::Os& os);

// The last four characters of the unpadded base32 of the key's SHA-256.
std::string fingerprint(std::string_view key);

// UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction digits, as many as the time needs.
std::string saved_at_text(std::chrono::system_clock::time_point now);

// ".credentials-" + a lower-case hyphenated UUID + ".tmp".
bool is_temporary_name(std::string_view name);

}  // namespace credential

// The store's clocks and its lock wait, so that a test can run the 2 s without waiting.
class CredentialClock {
 public:
  virtual ~CredentialClock() = default;
  virtual std::chrono::steady_clock::time_point now();
  virtual std::chrono::system_clock::time_point wall();
  // Takes the mutex, waiting until `deadline` at most.
  virtual bool try_lock_until(std::timed_mutex& mutex, std::chrono::steady_clock::time_point deadline);

  static std::shared_ptr<CredentialClock> system();
};

struct CredentialStoreOptions {
  fs::Os* os = nullptr;                    // the system's calls when empty
  std::shared_ptr<CredentialClock> clock;  // the system clock when empty
};

class CredentialStore : public std::enable_shared_from_this<CredentialStore> {
 public:
  using Options = CredentialStoreOptions;
  explicit CredentialStore(fs::Path path, Options options = {});

  const fs::Path& path() const { return path_; }

  // Blocking forms (the launch check, and the pool below).
  std::expected<CredentialSummary, CredentialError> read_summary();
  std::expected<secret::SecretString, CredentialError> use();
  // The key as the save command trimmed it; wiped on every path.
  std::expected<CredentialSummary, CredentialError> write(secret::SecretString key);
  // A missing file counts as removed.
  std::expected<void, CredentialError> remove();
  // Renames the file "credentials.json.malformed-<UTC time>" and returns the new path.
  std::expected<fs::Path, CredentialError> set_aside();

  // The same operations on the blocking pool; the store must be owned by a shared_ptr.
  using SummaryResult = std::expected<CredentialSummary, CredentialError>;
  using KeyResult = std::expected<secret::SecretString, CredentialError>;
  using DoneResult = std::expected<void, CredentialError>;
  manager::SharedCompletion<SummaryResult> read_summary_on(boost::asio::thread_pool& pool);
  manager::SharedCompletion<KeyResult> use_on(boost::asio::thread_pool& pool);
  manager::SharedCompletion<SummaryResult> write_on(boost::asio::thread_pool& pool,
                                                    secret::SecretString key);
  manager::SharedCompletion<DoneResult> remove_on(boost::asio::thread_pool& pool);

 private:
  class Held;
  // The lock, waited for until 2 s after `start`; the first holder sweeps the temporaries a
  // killed save left behind.
  std::expected<Held, CredentialError> lock(std::chrono::steady_clock::time_point start);
  void sweep_temporaries();

  fs::Path path_;
  fs::Os& os_;
  std::shared_ptr<CredentialClock> clock_;
  std::timed_mutex mutex_;
  bool swept_ = false;  // under mutex_
};

}  // namespace quorlane::desktop
