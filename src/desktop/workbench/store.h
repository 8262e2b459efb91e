#pragma once
// The workbench store: the index document in memory and on disk, and the directory of image
// files beside it.
//
// Readers copy the snapshot under a short state mutex. Writers run one at a time: a writer lock
// in the process and an flock on "<root>/.index.lock" across processes are held across the
// whole cycle of reading the current snapshot, changing a copy and writing it, so that two
// overlapping changes are applied one after the other and neither is lost. A writer that finds
// the index file replaced by another process reads it again before it changes anything.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "desktop/workbench/error.h"
#include "desktop/workbench/image.h"
#include "desktop/workbench/records.h"

namespace quorlane::desktop::workbench {

struct WorkbenchPaths {
  fs::Path root;    // <data dir>/image-workbench
  fs::Path index;   // <root>/index.json
  fs::Path assets;  // <root>/assets

  // Builds the three paths; touches nothing.
  static WorkbenchPaths from_data_dir(const fs::Path& data_dir);
};

inline constexpr std::string_view kNewConversationTitle = "新对话";
inline constexpr std::string_view kLockFileName = ".index.lock";

// Creates the root and assets directories when missing and sets both to 0700.
Result<void> prepare_dirs(const WorkbenchPaths& paths, fs::Os& os);
// Replaces the file atomically through ".workbench-<uuid>.tmp" beside it, mode 0600.
Result<void> write_atomic(const fs::Path& target, std::string_view bytes, fs::Os& os);
Result<void> write_snapshot(const fs::Path& index, const Snapshot& snapshot, fs::Os& os);
// The prefix, an underscore and a new version-4 UUID.
Result<std::string> new_id(std::string_view prefix);
// The current time as RFC 3339 in UTC with "+00:00".
std::string now_text();
// 64 lower-case hexadecimal digits: the only asset ids that name a file the store removes.
bool is_asset_file_id(std::string_view id);
// "png", "jpg" or "webp" for a stored format ("jpeg" reads as "jpg"); nothing for another.
std::optional<std::string_view> asset_extension(std::string_view format);

class WorkbenchStore {
 public:
  using Change = std::function<Result<void>(Snapshot&)>;

  // Prepares the directories, reads the index and, when it reads, settles what was in flight
  // and sweeps stray image files. Fails only when the directories cannot be prepared.
  static Result<std::unique_ptr<WorkbenchStore>> open(WorkbenchPaths paths, fs::Os& os);

  WorkbenchStore(const WorkbenchStore&) = delete;
  WorkbenchStore& operator=(const WorkbenchStore&) = delete;

  const WorkbenchPaths& paths() const noexcept { return paths_; }
  // The file calls it makes.
  fs::Os& os() const noexcept { return *os_; }

  Result<Snapshot> snapshot() const;
  bool is_corrupt() const;
  bool is_incompatible() const;

  // Writes `next` as the whole document and makes it the current snapshot.
  Result<Snapshot> persist(Snapshot next);
  // Changes a copy of the current snapshot and persists it, as one writer. A failing change
  // writes nothing.
  Result<Snapshot> apply(const Change& change);
  // An empty index and an empty assets directory, from any state.
  Result<Snapshot> rebuild();

  Result<Conversation> create_conversation(std::optional<std::string> chat_model,
                                           std::optional<std::string> image_model,
                                           std::string size);
  Result<Snapshot> select_conversation(std::string_view id);
  // Removes the conversation, its messages and their jobs, and the images that only its records
  // referenced (entries and files).
  Result<Snapshot> delete_conversation(std::string_view id);
  // Each given value replaces the field; "updated_at" becomes now.
  Result<Snapshot> set_options(std::string_view id, std::optional<std::string> chat_model,
                               std::optional<std::string> image_model,
                               std::optional<std::string> size);

  // The text trimmed of white space, its first 18 grapheme clusters; the default title when
  // nothing is left.
  static std::string title_for_first_user(std::string_view text);

  // Changes made to the document in the same write that records an image (the job that made it,
  // say); a failure records nothing.
  using AssetRecord = std::function<Result<void>(Snapshot&, const AssetMeta&)>;

  // Stores a validated image once by content and records it; an image already recorded keeps
  // its entry. With `record`, the image is recorded only together with that change: when the
  // change fails, its error is returned and the file is removed unless an entry already had it.
  // While the index cannot be read (corrupt, or of a format this build cannot read), the state's
  // error is returned and no file is written.
  Result<AssetMeta> persist_asset(ValidatedImage image, std::string_view source,
                                  const AssetRecord& record = {});
  // The recorded image and its file's bytes, checked against the id.
  Result<std::pair<AssetMeta, std::string>> read_asset(std::string_view id) const;

 private:
  enum class Kind : std::uint8_t { Loaded, Corrupt, Incompatible };
  struct State {
    Kind kind = Kind::Loaded;
    Snapshot snapshot;
  };
  // What identifies one version of the index file.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static Stamp stamp_of(const struct stat& meta);
  // Held by a writer: the in-process lock and the flock.
  struct Writer {
    std::unique_lock<std::mutex> local;
    fs::LockedFile shared;
  };

  WorkbenchStore(WorkbenchPaths paths, fs::Fd lock_file, fs::Os& os)
      : paths_(std::move(paths)), lock_file_(std::move(lock_file)), os_(&os) {}

  // The writer locks, then the index read again if another process replaced it.
  Result<Writer> begin_write();
  Result<Writer> lock_writer();
  // The index as it is on disk now: its state and stamp.
  std::pair<State, Stamp> load_index() const;
  void set_state(State state);
  // Re-reads the index when another process replaced it since this store last read or wrote it.
  Result<void> refresh_if_replaced();
  // As a writer: the snapshot, with the index read again first if another process replaced it.
  Result<Snapshot> read_locked();
  Result<Snapshot> persist_locked(Snapshot next);
  Result<Snapshot> apply_locked(const Change& change);

  WorkbenchPaths paths_;
  fs::Fd lock_file_;
  fs::Os* os_;
  std::mutex writer_;
  Stamp stamp_;  // guarded by writer_
  mutable std::mutex state_mutex_;
  State state_;
};

}  // namespace quorlane::desktop::workbench
