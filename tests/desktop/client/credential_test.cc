// The credential store: the file's exact form and mode, strict reading, the 2 s lock on an
// injected clock, the order of flushes, leftovers of a killed save, and a file of a later
// version set aside whole.

#include "desktop/client/credential.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorlane::desktop {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const stdfs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const stdfs::path& path) {
  // Starts zeroed, so when stat fails the expectation is recorded and the mode comes back as 0
  // instead of stack garbage.
  struct stat meta{};
  EXPECT_EQ(::stat(path.c_str(), &meta), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so a comparison with 0600
  // also fails on those bits.
  return meta.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted to make a plain vector
// comparison possible. Callers sort their expected list too.
std::vector<std::string> names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the exact bytes a save should produce: five lines, two-space indent, no newline at the
// end. Nothing is escaped, so a key holding a quote or backslash would give broken JSON.
std::string file_of(std::string_view key, std::string_view saved_at = "2026-01-01T00:00:00Z") {
  return std::string("{\n  \"version\": 1,\n  \"saved_at\": \"") + std::string(saved_at) +
         "\",\n  \"key\": \"" + std::string(key) + "\"\n}";
}

// A clock whose lock wait ends at once when the lock is taken, as if the 2 s had passed.
class InstantClock final : public CredentialClock {
 public:
  // Always 2026-01-01T00:00:00.250 UTC. The 250 ms show which texts keep the fraction and which
  // drop it.
  std::chrono::system_clock::time_point wall() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(250);
  }
  // Ignores the deadline: a free lock is taken and a held one fails immediately, so timeout tests
  // need no real waiting.
  bool try_lock_until(std::timed_mutex& mutex, std::chrono::steady_clock::time_point) override {
    return mutex.try_lock();
  }
};

class CredentialTest : public ::testing::Test {
 protected:
  // The "data" directory does not exist when a test starts. A save creates it, but a test that
  // calls put() first has to create it itself.
  stdfs::path file() const { return dir_ / "data" / "credentials.json"; }
  // Each call builds a new store, so its next operation counts as a first operation and sweeps
  // leftovers. The os pointer is not owned and has to outlive the store.
  std::shared_ptr<CredentialStore> store(fs::Os* os = nullptr) {
    CredentialStore::Options o;
    o.os = os;
    o.clock = std::make_shared<InstantClock>();
    return std::make_shared<CredentialStore>(file(), o);
  }
  testing::TempDir dir_;
};

TEST_F(CredentialTest, ASavedFileHasFiveLinesAndMode0600) {
  auto s = store();
  auto summary = s->write(secret::SecretString("sk-test"));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->saved_at, "2026-01-01T00:00:00.250+00:00");
  EXPECT_EQ(slurp(file()), file_of("sk-test", "2026-01-01T00:00:00.250+00:00"));
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(names(file().parent_path()), std::vector<std::string>{"credentials.json"});
  auto read = s->read_summary();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fingerprint, summary->fingerprint);
  EXPECT_EQ(read->saved_at, summary->saved_at);
  EXPECT_EQ(s->use()->view(), "sk-test");

  // Over a 0644 file, and under umask 0 in new directories.
  put(file(), "old");
  ::chmod(file().c_str(), 0644);
  // The old content is not a credential file at all, so this also shows that a save does not need
  // to parse what it replaces.
  ASSERT_TRUE(s->write(secret::SecretString("sk-2")));
  EXPECT_EQ(mode_of(file()), 0600);
  const stdfs::path nested = dir_ / "new" / "deeper" / "credentials.json";
  // The umask belongs to the whole process, so it is changed in a child to leave the other tests
  // alone.
  auto child = testing::run_in_child([&](testing::ChildChannel&) {
    ::umask(0);
    CredentialStore fresh(nested);
    if (!fresh.write(secret::SecretString("sk-3"))) return 1;
    return 0;
  });
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(mode_of(nested), 0600);
  // With umask 0 the new directory is open to all while the file stays 0600: the file's mode is
  // set explicitly and does not depend on the umask.
  EXPECT_EQ(mode_of(nested.parent_path()), 0777);
}

// The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 5 ms gives .005 and
// 5 us gives .000005.
TEST_F(CredentialTest, SavedAtShowsTheFractionItNeeds) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1767225600));
  EXPECT_EQ(credential::saved_at_text(base), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(credential::saved_at_text(base + milliseconds(5)), "2026-01-01T00:00:00.005+00:00");
  EXPECT_EQ(credential::saved_at_text(base + microseconds(5)), "2026-01-01T00:00:00.000005+00:00");
  EXPECT_EQ(credential::saved_at_text(base + nanoseconds(5)), "2026-01-01T00:00:00.000000005+00:00");
}

// A SHA-256 digest has 256 bits and Base32 takes 5 per character, so 51 characters use 255 bits
// and the last one carries a single bit followed by four zeros: 00000 is A, 10000 is Q. For "abc"
// the digest ends in 0x15ad, which splits into 00010 10110 10110 1, giving C, W, W and Q.
TEST_F(CredentialTest, FingerprintsEndInAOrQ) {
  // Base32 of SHA-256("abc") is "XJ4BNP4P...4QACWWQ" (openssl dgst and Python agree).
  EXPECT_EQ(credential::fingerprint("abc"), "CWWQ");
  for (int i = 0; i < 64; ++i) {
    std::string print = credential::fingerprint("key-" + std::to_string(i));
    ASSERT_EQ(print.size(), 4u);
    EXPECT_TRUE(print.back() == 'A' || print.back() == 'Q') << print;
  }
}

TEST_F(CredentialTest, ReadingIsStrict) {
  stdfs::create_directories(file().parent_path());
  const std::string k16384(16384, 'k');
  // No error means the bytes must be accepted. An empty message means the text is not compared,
  // only the kind and reason.
  struct Case {
    std::string bytes;
    std::optional<CredentialError::Kind> error;
    std::string message;  // of an invalid file, where it matters
  };
  const auto invalid = CredentialError::Kind::Invalid;
  // Accepted are a UTF-8 byte order mark, surrounding whitespace, fields in another order, and an
  // array holding version, saved_at and key in that order. Refused are missing, repeated or
  // unknown fields, a version written as 1.0, and bytes after the value. The key limit is tested
  // on both sides: 16384 passes, 16385 and 0 fail.
  const Case cases[] = {
      {file_of("sk"), std::nullopt, ""},
      {"\xEF\xBB\xBF" + file_of("sk"), std::nullopt, ""},
      {R"( {"key":"sk","saved_at":"2026-01-01T00:00:00+01:00","version":1} )", std::nullopt, ""},
      {R"([1,"2026-01-01T00:00:00Z","sk"])", std::nullopt, ""},
      {file_of(k16384), std::nullopt, ""},
      {file_of(k16384 + "k"), invalid, "key length is invalid"},
      {file_of(""), invalid, "key length is invalid"},
      {file_of("sk", "yesterday"), invalid, "saved_at is not RFC3339"},
      {R"({"version":0,"saved_at":"2026-01-01T00:00:00Z","key":"sk"})", invalid, "unsupported schema version"},
      {R"({"version":-1,"saved_at":"2026-01-01T00:00:00Z","key":"sk"})", invalid, ""},
      {R"({"version":1.0,"saved_at":"2026-01-01T00:00:00Z","key":"sk"})", invalid, ""},
      {R"({"version":1,"saved_at":"2026-01-01T00:00:00Z","key":"sk","extra":1})", invalid, ""},
      {R"({"version":1,"saved_at":"2026-01-01T00:00:00Z","key":"sk","key":"sk"})", invalid, ""},
      {R"({"version":1,"saved_at":"2026-01-01T00:00:00Z"})", invalid, ""},
      {file_of("sk") + "x", invalid, ""},
      {"", invalid, ""},
  };
  for (const Case& c : cases) {
    put(file(), c.bytes);
    auto r = credential::read(file(), quorlane::fs::Os::system());
    if (!c.error) {
      // Only the first 80 bytes are printed, which keeps the 16 KB keys out of the failure output.
      ASSERT_TRUE(r) << c.bytes.substr(0, 80) << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.bytes.substr(0, 80);
    EXPECT_EQ(r.error().kind, *c.error);
    // Versions 0 and -1 land here as well: only a version above the known one gets the reason
    // UnsupportedVersion.
    EXPECT_EQ(r.error().reason, CredentialError::Reason::Other);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(r.error().to_command_error(), contract::CommandError::credential_invalid());
  }
  put(file(), file_of("sk"));
  // The time is returned as the file spells it, so "Z" is not rewritten to "+00:00".
  EXPECT_EQ(store()->read_summary()->saved_at, "2026-01-01T00:00:00Z");
  // A later version, whatever else the file holds.
  for (std::string_view later : {R"({"version":2,"saved_at":"x","key":"","keyring":"secret-service"})",
                                 R"({"version":99999999999999999999999})", R"([7])"}) {
    // The version is judged before the other fields: a bad date, an empty key and an unknown field
    // do not hide it, nor does a number too large for 64 bits or an array with nothing after the
    // version.
    put(file(), later);
    auto r = credential::read(file(), quorlane::fs::Os::system());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, CredentialError::Reason::UnsupportedVersion) << later;
    EXPECT_EQ(r.error().to_command_error(), contract::CommandError::credential_invalid());
  }
}

TEST_F(CredentialTest, TheBlockingPoolRunsEachOperation) {
  boost::asio::thread_pool pool(2);
  auto s = store();
  // Blocks until the slot is filled, so each operation ends before the next is posted and they run
  // in order despite the two threads.
  auto wait = [](auto slot) { return *slot->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)); };
  ASSERT_TRUE(wait(s->write_on(pool, secret::SecretString("sk-pool"))));
  EXPECT_EQ(wait(s->use_on(pool))->view(), "sk-pool");
  EXPECT_TRUE(wait(s->read_summary_on(pool))->present);
  EXPECT_TRUE(wait(s->remove_on(pool)));
  EXPECT_EQ(wait(s->read_summary_on(pool)).error().kind, CredentialError::Kind::NotFound);
  pool.join();
}

TEST_F(CredentialTest, KeyLengthsAndMissingFile) {
  auto s = store();
  EXPECT_EQ(s->read_summary().error().kind, CredentialError::Kind::NotFound);
  EXPECT_EQ(s->use().error().to_command_error(), contract::CommandError::credential_not_found());
  // Removing a file that is not there counts as success.
  EXPECT_TRUE(s->remove());
  EXPECT_TRUE(s->write(secret::SecretString(std::string(16384, 'a'))));
  EXPECT_EQ(s->write(secret::SecretString(std::string(16385, 'a'))).error().message, "key length is invalid");
  EXPECT_EQ(s->write(secret::SecretString("")).error().kind, CredentialError::Kind::Invalid);
  // Both refused writes above left the earlier key in place.
  EXPECT_EQ(s->use()->size(), 16384u);
  EXPECT_TRUE(s->remove());
  EXPECT_FALSE(stdfs::exists(file()));
  // A bare file name has an empty parent path, and that is reported as an error instead of falling
  // back to the current directory.
  EXPECT_EQ(credential::write_atomic("credentials.json", "x", quorlane::fs::Os::system()).error().message, "credential path has no parent");
}

// An `Os` that records the calls of a save, and can hold one of them until released.
class RecordingOs : public fs::Os {
 public:
  std::vector<std::string> calls;
  // Maps a descriptor to a label so fsync and fchmod can be logged by role. Closing is not
  // tracked; a reused number takes the label of its latest open.
  std::map<int, std::string> fds;
  // Set when a held save reaches the rename. A promise can be set only once, so with hold_rename
  // on, one instance can serve a single rename.
  std::promise<void> entered;
  std::shared_future<void> release;
  bool hold_rename = false;

  int open(const char* path, int flags, mode_t mode) override {
    int fd = fs::Os::open(path, flags, mode);
    const std::string name = stdfs::path(path).filename().string();
    const bool dir = (flags & O_DIRECTORY) != 0;
    // Temporary names vary from save to save, so they are logged as "temp" to keep the expected
    // list fixed.
    calls.push_back(std::string(dir ? "open-dir " : "open ") + (name.starts_with(".credentials-") ? "temp" : name));
    if (fd >= 0) fds[fd] = dir ? "dir" : name.starts_with(".credentials-") ? "temp" : name;
    return fd;
  }
  int fsync(int fd) override {
    calls.push_back("fsync " + fds[fd]);
    return fs::Os::fsync(fd);
  }
  int fchmod(int fd, mode_t mode) override {
    calls.push_back("fchmod " + fds[fd]);
    return fs::Os::fchmod(fd, mode);
  }
  int rename(const char* from, const char* to) override {
    // Logged before the hold, so a paused rename is already in the list.
    calls.push_back("rename");
    if (hold_rename) {
      entered.set_value();
      release.wait();
    }
    return fs::Os::rename(from, to);
  }
};

TEST_F(CredentialTest, TheFileIsFlushedBeforeTheRenameAndTheDirectoryAfter) {
  stdfs::create_directories(file().parent_path());
  RecordingOs os;
  ASSERT_TRUE(store(&os)->write(secret::SecretString("sk")));
  // The order is what makes a save durable: the mode and contents are settled before the final
  // name points at them, and the directory flush afterwards makes the rename itself last.
  const std::vector<std::string> expected = {"open temp", "fchmod temp", "fsync temp", "rename",
                                             "open-dir data", "fsync dir"};
  EXPECT_EQ(os.calls, expected);
}

TEST_F(CredentialTest, ALockHeldPastTwoSecondsTimesOut) {
  stdfs::create_directories(file().parent_path());
  put(file(), file_of("before"));
  RecordingOs os;
  os.hold_rename = true;
  std::promise<void> go;
  os.release = go.get_future().share();
  auto s = store(&os);
  auto saving = std::async(std::launch::async, [&] { return s->write(secret::SecretString("after")); });
  // Once this returns, the saver is paused inside the rename with the lock held, so the calls
  // below are certain to find it taken.
  os.entered.get_future().wait();
  for (auto r : {s->read_summary().error(), s->use().error(), s->remove().error(),
                 s->write(secret::SecretString("x")).error()}) {
    // Keep to EXPECT until go is set. An early return would destroy the async future, whose
    // destructor waits for a save that is still held.
    EXPECT_EQ(r.to_command_error(), contract::CommandError::credential_lock_timeout());
  }
  // The save is stopped just before its rename, so the old file is still complete.
  EXPECT_EQ(slurp(file()), file_of("before"));
  go.set_value();
  ASSERT_TRUE(saving.get());
  EXPECT_EQ(s->use()->view(), "after");
}

TEST_F(CredentialTest, TheFirstOperationRemovesLeftoversOfAKilledSave) {
  const stdfs::path dir = file().parent_path();
  stdfs::create_directories(dir);
  const std::vector<std::string> leftovers = {".credentials-0f8fad5b-d9cb-469f-a165-70867728950e.tmp"};
  // Near misses that the sweep has to leave alone: upper-case hex digits, a name without a UUID,
  // an extra character at the end, and a file set aside earlier.
  const std::vector<std::string> kept = {".credentials-0F8FAD5B-D9CB-469F-A165-70867728950E.tmp",
                                         ".credentials-note.tmp", ".credentials-0f8fad5b-d9cb-469f-a165-70867728950e.tmpx",
                                         "credentials.json.malformed-2026-01-01T00:00:00Z"};
  for (const auto& n : leftovers) put(dir / n, file_of("leaked"));
  for (const auto& n : kept) put(dir / n, "x");
  EXPECT_FALSE(store()->read_summary());  // no credentials.json: still the first operation
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(dir), expected);
}

TEST_F(CredentialTest, ALaterVersionIsSetAsideWhole) {
  stdfs::create_directories(file().parent_path());
  const std::string later = R"({"version":2,"saved_at":"2027-01-01T00:00:00Z","key":"sk-new","account":"a"})";
  put(file(), later);
  auto s = store();
  // The launch check: a file the store cannot read is set aside, never removed.
  auto summary = s->read_summary();
  ASSERT_FALSE(summary);
  ASSERT_EQ(summary.error().reason, CredentialError::Reason::UnsupportedVersion);
  auto aside = s->set_aside();
  ASSERT_TRUE(aside);
  // The suffix is the clock's wall time in whole seconds, with the 250 ms dropped and "Z" as the
  // offset.
  EXPECT_EQ(aside->filename(), "credentials.json.malformed-2026-01-01T00:00:00Z");
  EXPECT_EQ(slurp(*aside), later);
  EXPECT_FALSE(stdfs::exists(file()));
  // Saving and deleting then act on credentials.json only.
  ASSERT_TRUE(s->write(secret::SecretString("sk-old")));
  ASSERT_TRUE(s->remove());
  EXPECT_EQ(slurp(*aside), later);
}

// The number of `Os` calls made before a process is stopped; stops it with SIGKILL at call
// `kill_at` (counted from 1), before the call is made.
class KillingOs : public fs::Os {
 public:
  explicit KillingOs(long kill_at) : kill_at_(kill_at) {}
  long count = 0;
  // The comma operator runs step() first, so a kill at call n leaves exactly the effects of the n
  // - 1 counted calls before it. A call without an override here is neither counted nor used as a
  // kill point.
  int open(const char* p, int f, mode_t m) override { return step(), fs::Os::open(p, f, m); }
  ssize_t read(int fd, void* b, std::size_t n) override { return step(), fs::Os::read(fd, b, n); }
  ssize_t write(int fd, const void* d, std::size_t n) override { return step(), fs::Os::write(fd, d, n); }
  int fsync(int fd) override { return step(), fs::Os::fsync(fd); }
  int rename(const char* a, const char* b) override { return step(), fs::Os::rename(a, b); }
  int unlink(const char* p) override { return step(), fs::Os::unlink(p); }
  int fchmod(int fd, mode_t m) override { return step(), fs::Os::fchmod(fd, m); }
  int chmod(const char* p, mode_t m) override { return step(), fs::Os::chmod(p, m); }
  int mkdir(const char* p, mode_t m) override { return step(), fs::Os::mkdir(p, m); }

 private:
  void step() {
    // SIGKILL cannot be caught, so no destructor or cleanup runs. What the kernel already accepted
    // survives, so this tests the order of calls, not a loss of power.
    if (++count == kill_at_) ::kill(::getpid(), SIGKILL);
  }
  long kill_at_;
};

TEST_F(CredentialTest, ASaveKilledAnywhereLeavesTheOldKeyOrTheNewOne) {
  const std::string a(300, 'A');
  const std::string b(300, 'B');
  ASSERT_TRUE(store()->write(secret::SecretString(a)));
  // Two saves in a row, A then B: how many calls they make.
  long steps = 0;
  {
    // The count starts at 1, so -1 never matches and the run completes.
    KillingOs counting(-1);
    auto s = store(&counting);
    ASSERT_TRUE(s->write(secret::SecretString(a)));
    ASSERT_TRUE(s->write(secret::SecretString(b)));
    steps = counting.count;
  }
  // Guards against a count so low that the loop below would test almost nothing.
  ASSERT_GT(steps, 8);
  // An ASSERT in here leaves only the lambda, so the loops carry on after a failed check.
  auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    // Reads the file directly first, to judge what the kill left behind before a store touches the
    // directory.
    auto stored = credential::read(file(), quorlane::fs::Os::system());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(stored->key.view() == a || stored->key.view() == b);
    EXPECT_EQ(mode_of(file()), 0600);
    ASSERT_TRUE(store()->read_summary());  // the next operation sweeps
    EXPECT_EQ(names(file().parent_path()), std::vector<std::string>{"credentials.json"});
  };
  // Each child begins with a lone credentials.json, since check() swept the leftovers of the
  // previous one. It repeats the counted pair of saves with a new store, so every step up to the
  // total is reached.
  for (long at = 1; at <= steps; ++at) {
    auto exit = testing::run_in_child([&](testing::ChildChannel&) {
      KillingOs os(at);
      CredentialStore::Options o;
      o.os = &os;
      CredentialStore s(file(), o);
      (void)s.write(secret::SecretString(a));
      (void)s.write(secret::SecretString(b));
      return 0;
    });
    // A child that finished normally would mean its calls no longer match the counted run.
    ASSERT_EQ(exit.signal, SIGKILL) << "step " << at;
    check("before step " + std::to_string(at));
  }
  // Killed from outside at random moments while saving A and B in turn.
  std::mt19937 random(20);
  // The fixed seed repeats the delays, but where each kill lands still depends on scheduling.
  for (int round = 0; round < 20; ++round) {
    auto child = testing::ChildProcess::start([&](testing::ChildChannel& channel) {
      CredentialStore s(file());
      // Sent before the first save, so the delay is measured from a running child and not from its
      // start-up.
      channel.send("ready");
      for (;;) {
        (void)s.write(secret::SecretString(a));
        (void)s.write(secret::SecretString(b));
      }
      // Never reached; it gives the lambda its int return type.
      return 0;
    });
    ASSERT_EQ(child.receive(), "ready");
    // Between 0 and 2999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child.pid(), SIGKILL);
    // Waiting for the child to end makes sure no save is still in progress when the file is
    // checked.
    ASSERT_EQ(child.wait().signal, SIGKILL);
    check("round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace quorlane::desktop
