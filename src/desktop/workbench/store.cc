/*
 * Keeps the workbench's records in one index file and the image bytes beside it, in files named by
 * their SHA-256. A change takes the writer lock, reloads the index if its stamp shows another
 * process replaced it, edits a copy, replaces the file and only then updates memory. Functions
 * whose names end in _locked expect the caller to hold that lock. snapshot() and the two state
 * queries look at memory alone, under the state mutex. persist_asset writes an image file before
 * the index names it, and delete_conversation removes files after the index has dropped them, so a
 * failure between the two steps leaves a stray file rather than an entry without one.
 */
#include "desktop/workbench/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/random.h"
#include "common/time.h"

namespace quorlane::desktop::workbench {

namespace {

// Failures to create directories, take the lock or write a file are reported with this error too.
// is_corrupt() is narrower: it goes by the outcome of the last index load, so a write can return
// this error while is_corrupt() stays false.
constexpr auto kCorrupt = WorkbenchError::StoreCorrupt;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// An index larger than this is not one this program wrote.
constexpr std::size_t kMaxIndexBytes = std::size_t{256} << 20;
// Counted in user-perceived characters, not bytes: 18 Chinese characters of three UTF-8 bytes each
// make a title of 54 bytes.
constexpr std::size_t kTitleGraphemes = 18;
// Another process holds the index lock only for one write.
constexpr auto kIndexLockPeriod = std::chrono::milliseconds(5);
constexpr auto kIndexLockLimit = std::chrono::seconds(30);

// A message without a phase is not in flight. The list must hold each phase that can be stored
// while work is still going on, because settle() ends only the phases named here.
bool in_flight_phase(const std::optional<std::string>& phase) {
  static constexpr std::string_view kPhases[] = {"requesting", "thinking", "answering", "imaging",
                                                 "running"};
  return phase && std::ranges::find(kPhases, *phase) != std::end(kPhases);
}

// Folds a file time into one integer so that stamps compare as plain values: 2 s and 5 ns give
// 2,000,000,005.
std::int64_t nanoseconds(const struct timespec& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Whether this build knows every member the index can hold. A later format may name images in
// members this build keeps without reading, so nothing of it is dropped at start.
bool fully_read(const Snapshot& s) { return s.version <= kIndexVersion; }

// Marks what was running when the program stopped as interrupted. In an index this build fully
// reads, it also drops records whose owner is gone (messages of a deleted conversation, jobs of a
// deleted message: nothing can show or delete them) and the entries of images that nothing
// references: at start nothing can be about to reference them.
void settle(Snapshot& s) {
  // The marking below runs for every index version, while the dropping of records further down
  // needs a fully read one. An earlier error kind on a message or job still in flight is
  // overwritten.
  const std::string interrupted(code(WorkbenchError::Interrupted));
  for (Message& m : s.messages) {
    if (in_flight_phase(m.phase)) {
      m.phase = "interrupted";
      m.error_kind = interrupted;
    }
  }
  for (ImageJob& j : s.jobs) {
    if (j.status == "running") {
      j.status = "interrupted";
      j.error_kind = interrupted;
    }
  }
  if (!fully_read(s)) return;

  // The order matters, since each step relies on what the one before left. If conversation c1 is
  // gone, its message m1 is dropped, then job j1 because m1 no longer counts as an owner, and last
  // the entry of j1's output image, unless another record still references it.
  std::set<std::string, std::less<>> owners;
  for (const Conversation& c : s.conversations) owners.insert(c.id);
  std::erase_if(s.messages, [&](const Message& m) { return !owners.contains(m.conversation_id); });
  owners.clear();
  for (const Message& m : s.messages) owners.insert(m.id);
  std::erase_if(s.jobs, [&](const ImageJob& j) { return !owners.contains(j.message_id); });
  const std::vector<std::string> referenced = referenced_assets(s);
  std::erase_if(s.assets, [&](const AssetMeta& a) {
    return !std::ranges::binary_search(referenced, a.id);
  });
}

// Removes every entry of the assets directory whose name, up to its first full stop, is no id
// to keep; for an index of a later format only the temporaries of image writes (their names begin
// with a full stop). Subdirectories stay (they cannot be unlinked); failures are ignored.
void sweep_assets(const fs::Path& assets, const Snapshot& s) {
  // Both sources are needed: a record may reference an image that has no entry, and an entry may
  // stand without a reference in an index of a later format.
  std::set<std::string, std::less<>> keep;
  for (const std::string& id : referenced_assets(s)) keep.insert(id);
  for (const AssetMeta& a : s.assets) keep.insert(a.id);
  const bool known = fully_read(s);
  std::error_code ec;
  std::filesystem::directory_iterator it(assets, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "ab12.png" gives the stem "ab12", and a name without a full stop is its own stem. A
    // temporary such as ".workbench-x.tmp" gives an empty stem, which is how leftovers of
    // write_atomic are recognised whatever the index version.
    const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    if (!keep.contains(stem) && (known || stem.empty())) ::unlink(it->path().c_str());
  }
}

// Whether an entry or a record of the index names the image: its file must stay.
bool names_asset(const Snapshot& s, std::string_view id) {
  // The binary search relies on referenced_assets() returning its ids sorted, as do the searches
  // in settle() and delete_conversation().
  return std::ranges::find(s.assets, id, &AssetMeta::id) != s.assets.end() ||
         std::ranges::binary_search(referenced_assets(s), id);
}

// The id comes from the index file and becomes part of a path. Requiring 64 lowercase hex digits
// keeps a separator or ".." in a damaged entry from pointing the unlink outside the assets
// directory. An unknown format or a failed unlink leaves the file where it is.
void remove_asset_file(const fs::Path& assets, const AssetMeta& asset) {
  auto extension = asset_extension(asset.format);
  if (!extension || !is_asset_file_id(asset.id)) return;
  ::unlink((assets / (asset.id + "." + std::string(*extension))).c_str());
}

bool is_hex_id(std::string_view id, bool lower_only) {
  return id.size() == 64 && std::ranges::all_of(id, [lower_only](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                  (!lower_only && c >= 'A' && c <= 'F');
         });
}

// The pointer goes into the snapshot's vector: use it before conversations are inserted or erased.
// Null when no conversation has the id.
Conversation* find_conversation(Snapshot& s, std::string_view id) {
  auto it = std::ranges::find(s.conversations, id, &Conversation::id);
  return it == s.conversations.end() ? nullptr : &*it;
}

}  // namespace

WorkbenchPaths WorkbenchPaths::from_data_dir(const fs::Path& data_dir) {
  fs::Path root = data_dir / "image-workbench";
  return WorkbenchPaths{root, root / "index.json", root / "assets"};
}

// Creating a directory that exists must succeed, as this runs at each open and again in rebuild().
// The modes are then narrowed to the owner; a file system that refuses that does not stop the
// store from opening.
Result<void> prepare_dirs(const WorkbenchPaths& paths, fs::Os& os) {
  for (const fs::Path& dir : {paths.root, paths.assets}) {
    if (!fs::create_directories(dir, 0777, os)) return std::unexpected(kCorrupt);
  }
  (void)fs::set_directory_mode(paths.root, kDirMode, os);
  (void)fs::set_directory_mode(paths.assets, kDirMode, os);
  return {};
}

// The temporary's leading full stop is a contract with sweep_assets(), which finds abandoned image
// writes by it. Changing the prefix to one without a full stop would leave them behind for an
// index of a later format.
Result<void> write_atomic(const fs::Path& target, std::string_view bytes, fs::Os& os) {
  if (!fs::create_directories(target.parent_path(), 0777, os)) return std::unexpected(kCorrupt);
  const fs::ReplaceOptions options{
      .temp_prefix = ".workbench-", .temp_suffix = ".tmp", .mode = kFileMode, .sync_directory = true};
  if (!fs::atomic_replace(target, bytes, options, os)) return std::unexpected(kCorrupt);
  return {};
}

// Touches only the file. The stamp and the state in memory stay as they were, so a caller that
// stops here makes the next refresh_if_replaced() load the file again.
Result<void> write_snapshot(const fs::Path& index, const Snapshot& snapshot, fs::Os& os) {
  return write_atomic(index, write_index(snapshot), os);
}

// Joins prefix and UUID with an underscore, so "c" gives "c_" and the UUID. Fails when no UUID can
// be generated, and callers then store nothing.
Result<std::string> new_id(std::string_view prefix) {
  auto uuid = random::uuid_v4();
  if (!uuid) return std::unexpected(WorkbenchError::Failed);
  return std::string(prefix) + "_" + *uuid;
}

std::string now_text() { return time::format_rfc3339_offset(std::chrono::system_clock::now()); }

bool is_asset_file_id(std::string_view id) { return is_hex_id(id, true); }

// Both spellings of JPEG share the extension "jpg". An unknown format has none, and callers then
// leave the file alone instead of guessing a name.
std::optional<std::string_view> asset_extension(std::string_view format) {
  if (format == "png") return "png";
  if (format == "jpg" || format == "jpeg") return "jpg";
  if (format == "webp") return "webp";
  return std::nullopt;
}

// --- WorkbenchStore ------------------------------------------------------------------------------

Result<std::unique_ptr<WorkbenchStore>> WorkbenchStore::open(WorkbenchPaths paths, fs::Os& os) {
  if (auto r = prepare_dirs(paths, os); !r) return std::unexpected(r.error());
  // The lock lives in a file of its own because each write replaces the index: a lock on the index
  // would stay with the replaced file and no longer exclude a process that opens the new one.
  auto lock_file = fs::open(paths.root / kLockFileName, O_RDWR | O_CREAT, kFileMode, os);
  if (!lock_file) return std::unexpected(kCorrupt);
  std::unique_ptr<WorkbenchStore> store(new WorkbenchStore(std::move(paths), std::move(*lock_file), os));
  // Held until open() returns, so that loading, settling, rewriting and sweeping are one step for
  // other processes. A file being stored elsewhere is thus not swept before its entry is written.
  auto writer = store->lock_writer();
  if (!writer) return std::unexpected(writer.error());
  auto [state, stamp] = store->load_index();
  store->stamp_ = stamp;
  // Without an index file there is nothing to settle and no file is created yet. An index that
  // could not be read is neither rewritten nor used as a reason to delete images.
  if (state.kind == Kind::Loaded && stamp.exists) {
    settle(state.snapshot);
    (void)store->persist_locked(state.snapshot);  // a failed rewrite still loads
    sweep_assets(store->paths_.assets, state.snapshot);
  }
  // Needed even after persist_locked(), which leaves memory alone when its write fails. A corrupt
  // or incompatible index also ends here: open() succeeds, and later calls report the state.
  store->set_state(std::move(state));
  return store;
}

// Never fails as a call: the outcome is in the state's kind. A file that was opened and examined
// returns its stamp even if unreadable, so it is not parsed again until it changes. The failures
// before that return an empty stamp, which matches no existing file, so the next refresh tries
// again.
std::pair<WorkbenchStore::State, WorkbenchStore::Stamp> WorkbenchStore::load_index() const {
  // O_NONBLOCK keeps the open from hanging if a FIFO stands in the index's place; the regular-file
  // check below then refuses it.
  auto file = fs::open(paths_.index, O_RDONLY | O_NONBLOCK, 0, *os_);
  if (!file) {
    if (file.error().not_found()) return {State{}, Stamp{}};
    return {State{Kind::Corrupt, {}}, Stamp{}};
  }
  struct stat meta {};
  if (::fstat(file->get(), &meta) != 0 || !S_ISREG(meta.st_mode)) {
    return {State{Kind::Corrupt, {}}, Stamp{}};
  }
  // Taken from the open descriptor, so it describes the very file whose bytes are read, even if
  // the path is replaced meanwhile.
  const Stamp stamp = stamp_of(meta);
  auto bytes = fs::read_all(file->get(), kMaxIndexBytes, static_cast<std::size_t>(meta.st_size),
                            paths_.index, *os_);
  if (!bytes) return {State{Kind::Corrupt, {}}, stamp};
  auto snapshot = read_index(bytes->view());
  if (!snapshot) {
    return {State{snapshot.error() == WorkbenchError::StoreIncompatible ? Kind::Incompatible
                                                                          : Kind::Corrupt,
                  {}},
            stamp};
  }
  return {State{Kind::Loaded, std::move(*snapshot)}, stamp};
}

// Device and inode reveal a replacement by rename; size and both times reveal a change in place.
// Two stamps are equal only if all of these agree.
WorkbenchStore::Stamp WorkbenchStore::stamp_of(const struct stat& meta) {
  return Stamp{true,
               meta.st_dev,
               meta.st_ino,
               meta.st_size,
               nanoseconds(meta.st_mtim),
               nanoseconds(meta.st_ctim)};
}

void WorkbenchStore::set_state(State state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

// An index that turns out corrupt or incompatible is not an error here: it only becomes the state.
// That lets rebuild() get the lock over a broken index, while apply_locked() refuses it through
// snapshot().
Result<WorkbenchStore::Writer> WorkbenchStore::begin_write() {
  auto writer = lock_writer();
  if (!writer) return writer;
  if (auto r = refresh_if_replaced(); !r) return std::unexpected(r.error());
  return writer;
}

// The mutex comes first and is not redundant: threads of this process share one open lock file,
// and an flock on the same open file description does not exclude them from each other.
Result<WorkbenchStore::Writer> WorkbenchStore::lock_writer() {
  Writer writer{std::unique_lock(writer_), {}};
  const fs::LockWait wait{kIndexLockPeriod, kIndexLockLimit};
  if (!fs::lock_exclusive(lock_file_.get(), wait, paths_.root / kLockFileName)) {
    return std::unexpected(kCorrupt);
  }
  // The duplicate shares the open file description and so the lock itself. If duplicating fails,
  // the lock must be dropped explicitly, because lock_file_ stays open and would go on holding it
  // against other processes.
  fs::Fd shared(::dup(lock_file_.get()));
  if (!shared) {
    ::flock(lock_file_.get(), LOCK_UN);
    return std::unexpected(kCorrupt);
  }
  writer.shared = fs::LockedFile(std::move(shared));
  return writer;
}

// Call with the writer held, since stamp_ has no lock of its own. Any other lstat failure stops
// the operation, because memory can no longer be compared with the disk.
Result<void> WorkbenchStore::refresh_if_replaced() {
  struct stat meta {};
  if (::lstat(paths_.index.c_str(), &meta) != 0) {
    // A missing index is not a replaced one: the next write creates it from memory.
    if (errno == ENOENT) return {};
    return std::unexpected(kCorrupt);
  }
  if (stamp_of(meta) == stamp_) return {};
  auto [state, stamp] = load_index();
  stamp_ = stamp;
  set_state(std::move(state));
  return {};
}

Result<Snapshot> WorkbenchStore::read_locked() {
  if (auto r = refresh_if_replaced(); !r) return std::unexpected(r.error());
  return snapshot();
}

// Returns a copy the caller may change freely. Changes by another process show up only after a
// locked operation has refreshed the state.
Result<Snapshot> WorkbenchStore::snapshot() const {
  std::lock_guard lock(state_mutex_);
  switch (state_.kind) {
    case Kind::Loaded: return state_.snapshot;
    case Kind::Corrupt: return std::unexpected(kCorrupt);
    case Kind::Incompatible: return std::unexpected(WorkbenchError::StoreIncompatible);
  }
  return std::unexpected(kCorrupt);
}

bool WorkbenchStore::is_corrupt() const {
  std::lock_guard lock(state_mutex_);
  return state_.kind == Kind::Corrupt;
}

bool WorkbenchStore::is_incompatible() const {
  std::lock_guard lock(state_mutex_);
  return state_.kind == Kind::Incompatible;
}

// Memory changes only after the file was replaced, so a failed write leaves the old state in
// force. The new stamp keeps the next operation from taking this write for a foreign one; if lstat
// fails, the empty stamp merely causes a reload.
Result<Snapshot> WorkbenchStore::persist_locked(Snapshot next) {
  if (auto r = write_snapshot(paths_.index, next, *os_); !r) return std::unexpected(r.error());
  struct stat meta {};
  stamp_ = ::lstat(paths_.index.c_str(), &meta) == 0
               ? stamp_of(meta)
               : Stamp{};
  set_state(State{Kind::Loaded, next});
  return next;
}

// The change works on a copy, so one that fails halfway leaves neither disk nor memory altered. An
// unreadable index stops it before the change runs and is therefore never overwritten from here.
Result<Snapshot> WorkbenchStore::apply_locked(const Change& change) {
  auto next = snapshot();
  if (!next) return next;
  if (auto r = change(*next); !r) return std::unexpected(r.error());
  return persist_locked(std::move(*next));
}

Result<Snapshot> WorkbenchStore::persist(Snapshot next) {
  auto writer = begin_write();
  if (!writer) return std::unexpected(writer.error());
  return persist_locked(std::move(next));
}

Result<Snapshot> WorkbenchStore::apply(const Change& change) {
  auto writer = begin_write();
  if (!writer) return std::unexpected(writer.error());
  return apply_locked(change);
}

// Starts over with an empty index, whatever state the old one was in, and discards all images.
Result<Snapshot> WorkbenchStore::rebuild() {
  auto writer = begin_write();
  if (!writer) return std::unexpected(writer.error());
  const Snapshot empty = empty_snapshot();
  // The empty index goes first: if the process stops while the images are being removed, no entry
  // is left naming a deleted file.
  if (auto r = write_snapshot(paths_.index, empty, *os_); !r) return std::unexpected(r.error());
  std::error_code ignored;
  std::filesystem::remove_all(paths_.assets, ignored);
  if (auto r = prepare_dirs(paths_, *os_); !r) return std::unexpected(r.error());
  // Writes the empty index again, this time also setting stamp and memory. Had prepare_dirs()
  // failed before it, the next operation would notice the replaced file and load it.
  return persist_locked(empty);
}

Result<Conversation> WorkbenchStore::create_conversation(std::optional<std::string> chat_model,
                                                         std::optional<std::string> image_model,
                                                         std::string size) {
  auto id = new_id("c");
  if (!id) return std::unexpected(id.error());
  const std::string now = now_text();
  Conversation conversation{.id = *id,
                            .title = std::string(kNewConversationTitle),
                            .created_at = now,
                            .updated_at = now,
                            .selected_chat_model = std::move(chat_model),
                            .selected_image_model = std::move(image_model),
                            .selected_size = std::move(size),
                            .message_ids = {},
                            .extra = {}};
  auto done = apply([&](Snapshot& s) -> Result<void> {
    // The new conversation becomes the selected one and goes to the front, so the list runs from
    // the newest created to the oldest.
    s.selected_conversation_id = conversation.id;
    s.conversations.insert(s.conversations.begin(), conversation);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return conversation;
}

Result<Snapshot> WorkbenchStore::select_conversation(std::string_view id) {
  return apply([&](Snapshot& s) -> Result<void> {
    if (find_conversation(s, id) == nullptr) return std::unexpected(WorkbenchError::Failed);
    s.selected_conversation_id = std::string(id);
    return {};
  });
}

Result<Snapshot> WorkbenchStore::set_options(std::string_view id,
                                             std::optional<std::string> chat_model,
                                             std::optional<std::string> image_model,
                                             std::optional<std::string> size) {
  // An absent option leaves the stored choice as it is, so this call cannot clear a model. The
  // update time moves even when no option is given.
  return apply([&](Snapshot& s) -> Result<void> {
    Conversation* c = find_conversation(s, id);
    if (c == nullptr) return std::unexpected(WorkbenchError::Failed);
    if (chat_model) c->selected_chat_model = *chat_model;
    if (image_model) c->selected_image_model = *image_model;
    if (size) c->selected_size = *size;
    c->updated_at = now_text();
    return {};
  });
}

// An unknown id is no error: nothing is removed, yet the index is still written. The writer is
// taken here rather than through apply() so that it also covers the unlinks at the end; otherwise
// another write could store the same image in between, find its file present and then lose it.
Result<Snapshot> WorkbenchStore::delete_conversation(std::string_view id) {
  auto writer = begin_write();
  if (!writer) return std::unexpected(writer.error());
  std::vector<AssetMeta> pruned;
  auto done = apply_locked([&](Snapshot& s) -> Result<void> {
    std::erase_if(s.conversations, [&](const Conversation& c) { return c.id == id; });
    std::set<std::string, std::less<>> messages;
    std::set<std::string, std::less<>> candidates;  // images the deleted records referenced
    for (const Message& m : s.messages) {
      if (m.conversation_id != id) continue;
      messages.insert(m.id);
      if (m.reference_asset_id) candidates.insert(*m.reference_asset_id);
    }
    std::erase_if(s.jobs, [&](const ImageJob& j) {
      if (!messages.contains(j.message_id)) return false;
      if (j.output_asset_id) candidates.insert(*j.output_asset_id);
      return true;
    });
    std::erase_if(s.messages, [&](const Message& m) { return messages.contains(m.id); });
    // Only when the selected conversation itself goes does the selection move, to the first one
    // left or to none.
    if (s.selected_conversation_id == id) {
      s.selected_conversation_id = s.conversations.empty()
                                       ? std::nullopt
                                       : std::optional<std::string>(s.conversations.front().id);
    }
    // Computed after the records are gone. If the deleted conversation produced an image that
    // another one uses as its reference, the image is still listed and stays. An upload that no
    // message references yet is no candidate, so it stays too.
    const std::vector<std::string> referenced = referenced_assets(s);
    std::erase_if(s.assets, [&](const AssetMeta& a) {
      if (!candidates.contains(a.id) || std::ranges::binary_search(referenced, a.id)) return false;
      pruned.push_back(a);
      return true;
    });
    return {};
  });
  if (!done) return done;
  for (const AssetMeta& asset : pruned) remove_asset_file(paths_.assets, asset);
  return done;
}

// Trims Unicode white space at both ends and keeps at most the first 18 graphemes. Text that is
// empty after trimming gets the title of a new conversation.
std::string WorkbenchStore::title_for_first_user(std::string_view text) {
  auto is_space_at = [&](std::size_t at, std::size_t& next) {
    UChar32 c;
    auto i = static_cast<std::int32_t>(at);
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    next = static_cast<std::size_t>(i);
    // U8_NEXT gives a negative value for malformed UTF-8; it counts as no space, so trimming stops
    // there and the bytes are kept.
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
  };
  std::size_t begin = 0, next = 0;
  while (begin < text.size() && is_space_at(begin, next)) begin = next;
  std::size_t end = text.size();
  while (end > begin) {
    auto i = static_cast<std::int32_t>(end);
    UChar32 c;
    // Steps back over one whole code point, leaving its first byte in i, so a space of several
    // bytes is removed entire.
    U8_PREV(text.data(), static_cast<std::int32_t>(begin), i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = static_cast<std::size_t>(i);
  }
  const std::string_view trimmed = text.substr(begin, end - begin);
  if (trimmed.empty()) return std::string(kNewConversationTitle);

  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, trimmed.data(), static_cast<std::int64_t>(trimmed.size()),
                                &status);
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The whole text is the fallback: it stays in force if ICU reports an error or there are fewer
  // than 18 graphemes.
  std::size_t cut = trimmed.size();
  if (U_SUCCESS(status)) {
    graphemes->setText(utext, status);
    std::size_t count = 0;
    // Each call to next() returns the byte offset where a grapheme ends. For 20 ASCII letters
    // these are 1, 2, 3 and so on; the 18th is 18, so the last two letters are cut. An emoji
    // joined from several code points counts once and is not split.
    for (std::int32_t at = graphemes->next(); at != icu::BreakIterator::DONE;
         at = graphemes->next()) {
      if (++count == kTitleGraphemes) {
        cut = static_cast<std::size_t>(at);
        break;
      }
    }
  }
  utext_close(utext);
  return std::string(trimmed.substr(0, cut));
}

// Stores the image once per content: equal bytes give the same id, file and entry. The optional
// record callback changes the index in the same write, so an image and the record that uses it
// appear together or not at all.
Result<AssetMeta> WorkbenchStore::persist_asset(ValidatedImage image, std::string_view source,
                                                const AssetRecord& record) {
  AssetMeta meta{.id = hex_sha256(image.bytes),
                 .format = std::string(kind_name(image.kind)),
                 .byte_len = image.bytes.size(),
                 .width = image.width,
                 .height = image.height,
                 .source = std::string(source),
                 .extra = {}};
  // The name uses the format itself, while reading and deleting go through asset_extension().
  // kind_name() must therefore yield a spelling that maps to itself, such as "jpg"; "jpeg" would
  // be looked for as ".jpg".
  const fs::Path file = paths_.assets / (meta.id + "." + meta.format);
  auto writer = lock_writer();
  if (!writer) return std::unexpected(writer.error());
  // An index this store cannot read would never record the file, and no start-up sweeps beside
  // such an index: nothing is written for it.
  if (auto readable = read_locked(); !readable) return std::unexpected(readable.error());
  struct stat existing {};
  const bool fresh = ::lstat(file.c_str(), &existing) != 0;
  // A file this call wrote goes again when no entry names it after all (the record refused it,
  // the index could not be written, or it became unreadable meanwhile): nothing would remove it
  // with its conversation. The index is read back first, the way the check above read it, so a
  // write that failed after it had replaced the index keeps the file its entry names.
  auto fail = [&](WorkbenchError error) -> Result<AssetMeta> {
    if (fresh) {
      auto now = read_locked();
      if (!now || !names_asset(*now, meta.id)) ::unlink(file.c_str());
    }
    return std::unexpected(error);
  };
  if (fresh) {
    if (auto r = write_atomic(file, image.bytes, *os_); !r) return fail(r.error());
  }
  // The callback gets this copy before a new image's entry is added to it, and its changes are
  // lost if it fails. Without a callback, a known image needs no write; its entry keeps its first
  // source, though the returned record carries this call's.
  auto current = read_locked();
  if (!current) return fail(current.error());
  const bool recorded = std::ranges::find(current->assets, meta.id, &AssetMeta::id) != current->assets.end();
  if (record) {
    if (auto r = record(*current, meta); !r) return fail(r.error());
  } else if (recorded) {
    return meta;
  }
  if (!recorded) current->assets.push_back(meta);
  if (auto r = persist_locked(std::move(*current)); !r) return fail(r.error());
  return meta;
}

// Works on the state in memory and takes no writer lock, so a file deleted meanwhile simply gives
// Failed. A malformed id, an unknown format, an oversized file or a wrong hash gives ImageInvalid;
// a well-formed id without an entry gives Failed.
Result<std::pair<AssetMeta, std::string>> WorkbenchStore::read_asset(std::string_view id) const {
  if (!is_hex_id(id, false)) return std::unexpected(WorkbenchError::ImageInvalid);
  auto current = snapshot();
  if (!current) return std::unexpected(current.error());
  auto entry = std::ranges::find(current->assets, id, &AssetMeta::id);
  if (entry == current->assets.end()) return std::unexpected(WorkbenchError::Failed);
  auto extension = asset_extension(entry->format);
  if (!extension) return std::unexpected(WorkbenchError::ImageInvalid);
  // No link is followed and nothing but a regular file is read, at most one image's worth.
  const fs::Path path = paths_.assets / (entry->id + "." + std::string(*extension));
  auto file = fs::open(path, O_RDONLY | O_NONBLOCK, 0, *os_);
  if (!file) return std::unexpected(WorkbenchError::Failed);
  struct stat meta {};
  if (::fstat(file->get(), &meta) != 0 || !S_ISREG(meta.st_mode)) {
    return std::unexpected(WorkbenchError::Failed);
  }
  auto bytes = fs::read_all(file->get(), kMaxImageBytes, static_cast<std::size_t>(meta.st_size), path,
                            *os_);
  if (!bytes) {
    return std::unexpected(bytes.error().fault == fs::Fault::TooLarge ? WorkbenchError::ImageInvalid
                                                                       : WorkbenchError::Failed);
  }
  // The id is the hash of the content, so this detects a file that was cut short or altered after
  // it was stored.
  if (hex_sha256(bytes->view()) != entry->id) return std::unexpected(WorkbenchError::ImageInvalid);
  return std::pair{*entry, std::string(bytes->view())};
}

}  // namespace quorlane::desktop::workbench
