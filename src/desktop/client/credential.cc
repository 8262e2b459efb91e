/*
 * Keeps one key and the time it was saved in a small JSON file, and reads it back only after
 * checking size, version, key length and timestamp. The free functions handle the file format and
 * take no lock. The store wraps them: an operation first takes a timed mutex, and the first one to
 * get it also clears temporary files an interrupted write left behind. Summaries carry a short
 * fingerprint of the key instead of the key itself. The pool variants run the same blocking calls
 * on a thread pool and hand the result back through a shared completion.
 */
#include "desktop/client/credential.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "common/base32.h"
#include "common/crypto.h"
#include "common/json_secret.h"
#include "common/never_destroyed.h"
#include "common/time.h"

namespace quorlane::desktop {

namespace credential {

namespace {

// The largest file read: a key of 16,384 bytes escaped six bytes apiece, and room around it.
constexpr std::size_t kMaxFileBytes = 6 * kMaxKeyBytes + 4096;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct OnDisk {
  std::uint32_t version = 0;
  std::string saved_at;
  secret::SecretString key;
  static const json::Schema<OnDisk>& json_schema() {
    // The order of the members matters: in the positional form the file is an array such as [1,
    // saved_at, key], and later_version relies on the version being its first element.
    static const auto& s = never_destroyed(json::Schema<OnDisk>("OnDisk",
                                        {
                                            json::required("version", &OnDisk::version),
                                            json::required("saved_at", &OnDisk::saved_at),
                                            json::required("key", &OnDisk::key),
                                        },
                                        {json::Unknown::Refuse, json::Positional::Accept}));
    return s;
  }
};

// A "version" that is an integer above 1, wherever the rest of the file stands.
bool later_version(const json::Value& document) {
  const json::Value* version = nullptr;
  if (document.is_object()) {
    version = document.find("version");
  } else if (document.is_array() && !document.as_array().empty()) {
    version = &document.as_array().front();
  }
  // A version that is missing or not an integer is not judged here; the schema read that follows
  // reports it as invalid.
  if (version == nullptr || !version->is_number() || !version->is_integer()) return false;
  if (version->number_text().starts_with('-')) return false;
  auto n = version->to_u64();
  // An integer too large for 64 bits has no value here and counts as later. So 2 gives true, while
  // 0 and 1 give false.
  return !n || *n > 1;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

CredentialError io(const fs::Error& e) { return CredentialError::io(e.message()); }

}  // namespace

// Expects the caller to hold whatever lock guards the path. A missing file is reported as
// not_found, apart from other I/O errors, so callers can tell "no key yet" from a failure.
std::expected<Stored, CredentialError> read(const fs::Path& path, fs::Os& os) {
  auto file = fs::open(path, O_RDONLY, 0, os);
  if (!file) {
    if (file.error().not_found()) return std::unexpected(CredentialError::not_found());
    return std::unexpected(io(file.error()));
  }
  struct stat meta{};
  std::size_t hint = 0;
  // The size is only a hint for the buffer. If fstat fails the hint stays 0, and the cap keeps a
  // huge file from asking for a huge buffer; the limit itself is enforced by read_all.
  if (::fstat(file->get(), &meta) == 0 && meta.st_size > 0) {
    hint = std::min<std::size_t>(static_cast<std::size_t>(meta.st_size), kMaxFileBytes);
  }
  auto raw = fs::read_all(file->get(), kMaxFileBytes, hint, path, os);
  if (!raw) {
    if (raw.error().fault == fs::Fault::TooLarge) {
      return std::unexpected(CredentialError::invalid("credential file is too large"));
    }
    return std::unexpected(io(raw.error()));
  }
  std::string_view text = raw->view();
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  json::ReadOptions options;
  options.duplicates = json::Duplicates::Keep;  // the record refuses a member given twice
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(CredentialError::invalid(parsed.error().describe()));
  secret::WipedJson document(std::move(*parsed));
  // Must come before the schema read. A later format may add members, which the strict schema
  // would refuse as invalid, hiding that the file is merely newer.
  if (later_version(document.value())) {
    return std::unexpected(CredentialError::unsupported_version());
  }
  auto record = OnDisk::json_schema().read(document.value());
  if (!record) return std::unexpected(CredentialError::invalid(record.error().describe()));
  // Only version 0 can still fail here, since anything above 1 was turned away earlier.
  if (record->version != 1) return std::unexpected(CredentialError::invalid("unsupported schema version"));
  if (record->key.empty() || record->key.size() > kMaxKeyBytes) {
    return std::unexpected(CredentialError::invalid("key length is invalid"));
  }
  // The parsed time is thrown away; the text is returned exactly as the file has it.
  if (!time::parse_rfc3339(record->saved_at)) {
    return std::unexpected(CredentialError::invalid("saved_at is not RFC3339"));
  }
  return Stored{std::move(record->saved_at), std::move(record->key)};
}

secret::Bytes serialize(std::string_view saved_at, std::string_view key) {
  std::string text;
  text.reserve(64 + 6 * (saved_at.size() + key.size()));
  text += "{\n  \"version\": 1,\n  \"saved_at\": ";
  json::append_quoted(text, saved_at);
  text += ",\n  \"key\": ";
  json::append_quoted(text, key);
  text += "\n}";
  return secret::Bytes::adopt(std::move(text));
}

std::expected<void, CredentialError> write_atomic(const fs::Path& path, std::string_view bytes,
                                                  fs::Os& os) {
  const fs::Path parent = path.parent_path();
  // A bare file name has an empty parent and is refused, as there would be no directory to create
  // or sync.
  if (parent.empty() || !path.has_filename()) {
    return std::unexpected(CredentialError::invalid("credential path has no parent"));
  }
  if (auto made = fs::make_directories(parent, 0777, os); !made) return std::unexpected(io(made.error()));
  fs::ReplaceOptions options;
  // The prefix and suffix must stay the ones is_temporary_name tests, or leftovers would no longer
  // be swept.
  options.temp_prefix = kTempPrefix;
  options.temp_suffix = kTempSuffix;
  options.mode = 0600;
  options.sync_directory = true;
  if (auto replaced = fs::atomic_replace(path, bytes, options, os); !replaced) {
    return std::unexpected(io(replaced.error()));
  }
  return {};
}

// Gives the last four characters of the digest's base32 text, enough to recognise a key without
// showing it.
std::string fingerprint(std::string_view key) {
  std::string digest = crypto::sha256(key);
  std::string text = base32::encode_unpadded(digest);
  secret::wipe(digest);
  return text.substr(text.size() - 4);
}

std::string saved_at_text(std::chrono::system_clock::time_point now) {
  const auto nanos_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t seconds = nanos_total / 1'000'000'000;
  std::int64_t nanos = nanos_total % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: half a second before the
  // epoch gives 0 and -500,000,000, which becomes -1 and 500,000,000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120,000,000 ns takes 3,
  // 120,500,000 takes 6.
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
  std::string text = time::format_rfc3339(seconds, static_cast<std::uint32_t>(nanos), digits);
  text.pop_back();  // "Z"
  return text + "+00:00";
}

// Decides what the sweep deletes, so it matches the whole shape: prefix, 36 characters of
// lower-case hex with hyphens at 8, 13, 18 and 23, suffix. Upper-case hex does not match.
bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view uuid = name.substr(kTempPrefix.size());
  uuid.remove_suffix(kTempSuffix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !lower_hex(uuid[i])) return false;
  }
  return true;
}

}  // namespace credential

// --- Clock ----------------------------------------------------------------------------------

std::chrono::steady_clock::time_point CredentialClock::now() { return std::chrono::steady_clock::now(); }

// Used for saved times and set-aside names. Lock deadlines use now(), which a change of the system
// time does not move.
std::chrono::system_clock::time_point CredentialClock::wall() { return std::chrono::system_clock::now(); }

bool CredentialClock::try_lock_until(std::timed_mutex& mutex,
                                     std::chrono::steady_clock::time_point deadline) {
  return mutex.try_lock_until(deadline);
}

std::shared_ptr<CredentialClock> CredentialClock::system() {
  static const auto& clock = never_destroyed(std::make_shared<CredentialClock>());
  return clock;
}

// --- Store ----------------------------------------------------------------------------------

class CredentialStore::Held {
 public:
  // Takes over a mutex that is already locked; it does not lock it.
  explicit Held(std::timed_mutex& mutex) : mutex_(&mutex) {}
  // Empties the source, so the mutex is unlocked once, by the last holder.
  Held(Held&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (mutex_) mutex_->unlock();
  }

 private:
  std::timed_mutex* mutex_;
};

CredentialStore::CredentialStore(fs::Path path, Options options)
    : path_(std::move(path)),
      os_(options.os ? *options.os : fs::Os::system()),
      clock_(options.clock ? std::move(options.clock) : CredentialClock::system()) {}

std::expected<CredentialStore::Held, CredentialError> CredentialStore::lock(
    std::chrono::steady_clock::time_point start) {
  // The deadline counts from the caller's start, so time spent before this call shortens the wait.
  if (!clock_->try_lock_until(mutex_, start + credential::kLockWait)) {
    return std::unexpected(CredentialError::lock_timeout());
  }
  Held held(mutex_);
  if (!swept_) {
    // Set before the sweep, so it is tried once per store even if it fails. It runs under the
    // mutex, when no write of this store has a temporary file open.
    swept_ = true;
    sweep_temporaries();
  }
  return held;
}

// A directory that cannot be listed ends the sweep quietly; the operation that triggered it still
// goes on.
void CredentialStore::sweep_temporaries() {
  const fs::Path parent = path_.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (credential::is_temporary_name(name)) os_.unlink(it->path().c_str());  // best effort
  }
}

std::expected<CredentialSummary, CredentialError> CredentialStore::read_summary() {
  auto held = lock(clock_->now());
  if (!held) return std::unexpected(held.error());
  auto stored = credential::read(path_, os_);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return CredentialSummary{true, secret::SecretString(credential::fingerprint(stored->key.view())),
                           std::move(stored->saved_at)};
}

std::expected<secret::SecretString, CredentialError> CredentialStore::use() {
  auto held = lock(clock_->now());
  if (!held) return std::unexpected(held.error());
  auto stored = credential::read(path_, os_);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->key);
}

std::expected<CredentialSummary, CredentialError> CredentialStore::write(secret::SecretString key) {
  const secret::SecretString owned = std::move(key);
  const auto start = clock_->now();
  // Checked before locking, so a bad key fails at once and leaves the stored one untouched.
  if (owned.empty() || owned.size() > credential::kMaxKeyBytes) {
    return std::unexpected(CredentialError::invalid("key length is invalid"));
  }
  auto held = lock(start);
  if (!held) return std::unexpected(held.error());
  std::string saved_at = credential::saved_at_text(clock_->wall());
  secret::SecretString print(credential::fingerprint(owned.view()));
  secret::Bytes bytes = credential::serialize(saved_at, owned.view());
  auto written = credential::write_atomic(path_, bytes.view(), os_);
  // Drops the serialized key before the result is looked at, on success and failure alike.
  bytes.clear();
  if (!written) return std::unexpected(std::move(written.error()));
  return CredentialSummary{true, std::move(print), std::move(saved_at)};
}

// Removing a key that is not there succeeds. An error from the directory sync comes after the
// unlink, so the file is already gone by then.
std::expected<void, CredentialError> CredentialStore::remove() {
  auto held = lock(clock_->now());
  if (!held) return std::unexpected(held.error());
  if (os_.unlink(path_.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(CredentialError::io(fs::Error{fs::Fault::System, errno, "unlink", path_.string()}.message()));
  }
  if (const fs::Path parent = path_.parent_path(); !parent.empty()) {
    if (auto synced = fs::sync_directory(parent, os_); !synced) {
      return std::unexpected(CredentialError::io(synced.error().message()));
    }
  }
  return {};
}

std::expected<fs::Path, CredentialError> CredentialStore::set_aside() {
  auto held = lock(clock_->now());
  if (!held) return std::unexpected(held.error());
  fs::Path aside = path_;
  // Appended to the full path without a separator, so the renamed file stays in the same
  // directory.
  aside += std::string(credential::kSetAsideInfix) + time::format_rfc3339(clock_->wall(), 0);
  if (os_.rename(path_.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(CredentialError::not_found());
    return std::unexpected(CredentialError::io(fs::Error{fs::Fault::System, errno, "rename", path_.string()}.message()));
  }
  if (auto synced = fs::sync_directory(path_.parent_path(), os_); !synced) {
    return std::unexpected(CredentialError::io(synced.error().message()));
  }
  return aside;
}

namespace {

// The slot is shared by the task and the caller, so it outlives whichever lets go first. The lock
// wait starts when the work runs, so time queued in the pool does not count against it.
template <class T, class F>
manager::SharedCompletion<T> on_pool(boost::asio::thread_pool& pool, F work) {
  auto slot = std::make_shared<manager::Completion<T>>();
  boost::asio::post(pool, [slot, work = std::move(work)]() mutable { slot->set(work()); });
  return slot;
}

}  // namespace

manager::SharedCompletion<CredentialStore::SummaryResult> CredentialStore::read_summary_on(
    boost::asio::thread_pool& pool) {
  // Holding self keeps the store alive until the task has run; the store must therefore be owned
  // by a shared_ptr.
  return on_pool<SummaryResult>(pool, [self = shared_from_this()] { return self->read_summary(); });
}

manager::SharedCompletion<CredentialStore::KeyResult> CredentialStore::use_on(
    boost::asio::thread_pool& pool) {
  return on_pool<KeyResult>(pool, [self = shared_from_this()] { return self->use(); });
}

manager::SharedCompletion<CredentialStore::SummaryResult> CredentialStore::write_on(
    boost::asio::thread_pool& pool, secret::SecretString key) {
  // The closure owns the key while it is queued and must be mutable to move it on into write.
  return on_pool<SummaryResult>(pool, [self = shared_from_this(), key = std::move(key)]() mutable {
    return self->write(std::move(key));
  });
}

manager::SharedCompletion<CredentialStore::DoneResult> CredentialStore::remove_on(
    boost::asio::thread_pool& pool) {
  return on_pool<DoneResult>(pool, [self = shared_from_this()] { return self->remove(); });
}

}  // namespace quorlane::desktop
