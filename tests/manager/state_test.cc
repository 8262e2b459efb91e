// Router state records: writing, lenient and strict reading, and the legacy identity rules.

#include "manager/state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "manager/legacy.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::manager::state {
namespace {

using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

// The defaults form a record that passes the strict reading, so each test case spoils one thing
// only. The text in extra goes in just before the closing brace and must bring its own leading
// comma.
std::string cli_record(std::string_view listen = "127.0.0.1:19099", std::string_view extra = "") {
  return std::string(R"({"schema_version": 1, "pid": 4242, "listen_addr": ")") + std::string(listen) +
         R"(", "process_started_at": "2026-05-01T08:30:00.000000000Z", "process_executable": "/usr/bin/router",)"
         R"( "owner": "cli", "router_version": "0.6.1", "deployment_id": "halverine-production",)"
         R"( "management_protocol_version": "4", "upstream_auth": "per_user_mtls", "auth_protocol_version": "1")" +
         std::string(extra) + "}";
}

// A private directory holding one record file.
std::filesystem::path private_record(const TempDir& dir, std::string_view text, mode_t dir_mode = 0700,
                                     mode_t file_mode = 0600) {
  // The record gets a folder of its own because the strict reading also judges the mode of the
  // containing directory. The chmod after the write sets that mode exactly, whatever the umask did
  // to the new directory.
  const auto folder = dir / "halverine-router";
  std::filesystem::create_directories(folder);
  const auto file = folder / "router-state.json";
  put_file(file, text, file_mode);
  ::chmod(folder.c_str(), dir_mode);
  return file;
}

// Covers records that are not both schema 1 and owned by "cli". They tolerate unknown keys, a byte
// order mark and a 0644 file, but not wrong types, repeated keys or text after the value.
TEST(StateRecords, DesktopRecordsReadLeniently) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::optional<StateError> error;
  };
  // An empty error means the record must read with pid 5. The positional form may stop early, as
  // [5] does, but the array of nineteen elements is refused. The oversized case is 10 bytes of
  // JSON plus kMaxJsonBytes spaces, so it is refused for its length although white space after the
  // value is otherwise fine. The last two cases each meet only one of the two conditions for the
  // strict reading and so stay lenient.
  const std::vector<Case> cases = {
      {"pid only", R"({"pid": 5})", std::nullopt},
      {"unknown keys skipped", R"({"pid": 5, "later_field": {"x": [1]}})", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"pid\": 5}", std::nullopt},
      {"white space after", "{\"pid\": 5} \r\n\t", std::nullopt},
      {"positional, short", R"([5])", std::nullopt},
      {"pid past 32 bits", R"({"pid": 3000000000})", StateError::Invalid},
      {"pid with fraction", R"({"pid": 5.0})", StateError::Invalid},
      {"null text", R"({"pid": 5, "router_version": null})", StateError::Invalid},
      {"key twice", R"({"pid": 5, "pid": 6})", StateError::Invalid},
      {"trailing text", R"({"pid": 5} x)", StateError::Invalid},
      {"empty file", "", StateError::Invalid},
      {"positional, too long", "[5" + std::string(18 * 4, ' ') + ",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",0,0,"
                                                                 "\"\",\"\",\"\",\"\",\"\",\"\",\"\"]",
       StateError::Invalid},
      {"over 1 MiB", "{\"pid\": 5}" + std::string(kMaxJsonBytes, ' '), StateError::Invalid},
      {"cli record with schema 2", R"({"schema_version": 2, "owner": "cli", "pid": 5})", std::nullopt},
      {"desktop owner with schema 1", R"({"schema_version": 1, "owner": "desktop", "pid": 5})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto file = dir / "desktop-state.json";
    put_file(file, c.text, 0644);
    auto record = read(file, quorlane::fs::Os::system());
    if (c.error) {
      ASSERT_FALSE(record) << c.name;
      EXPECT_EQ(record.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(record) << c.name << ": " << error_name(record.error());
      EXPECT_EQ(record->pid, 5) << c.name;
      // No case that succeeds sets this field, so a missing text reads as empty rather than as an
      // error.
      EXPECT_EQ(record->router_version, "") << c.name;
    }
  }
  // An absent file is told apart from a damaged one: Missing here, Invalid above.
  EXPECT_EQ(read(dir / "absent.json", quorlane::fs::Os::system()).error(), StateError::Missing);
}

TEST(StateRecords, WriterLeavesOutWhatIsNotRecorded) {
  TempDir dir;
  const auto file = dir / "nested" / "deeper" / "desktop-state.json";
  // Empty texts and zero numbers count as not recorded, so only the pid reaches the file.
  RouterState only_pid;
  only_pid.pid = 5;
  ASSERT_TRUE(write(file, only_pid, quorlane::fs::Os::system()));  // creates the directories
  EXPECT_EQ(file_text(file), "{\n  \"pid\": 5\n}");
  EXPECT_EQ(file_mode(file) & 0777, 0600);
  EXPECT_EQ(read(file, quorlane::fs::Os::system()).value(), only_pid);

  RouterState full;
  full.pid = 7;
  full.listen_addr = "http://127.0.0.1:19099";
  full.owner = "desktop";
  // These explicit zeros are left out of the JSON just like fields that were never set. Once they
  // become 3 and 9 below, they must survive a write and a read.
  full.package_generation = 0;
  full.manager_pid = 0;
  full.management_protocol_version = "4";
  ASSERT_TRUE(write(file, full, quorlane::fs::Os::system()));
  EXPECT_EQ(file_text(file),
            "{\n  \"pid\": 7,\n  \"listen_addr\": \"http://127.0.0.1:19099\",\n  \"owner\": \"desktop\",\n"
            "  \"management_protocol_version\": \"4\"\n}");
  full.package_generation = 3;
  full.manager_pid = 9;
  ASSERT_TRUE(write(file, full, quorlane::fs::Os::system()));
  EXPECT_EQ(read(file, quorlane::fs::Os::system()).value(), full);
  // Only the record is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

// Covers records with schema 1 and owner "cli". Here the file and directory modes, a 16,384 byte
// limit, the exact set of keys and the form of each value all count, and any departure gives
// Invalid.
TEST(StateRecords, CommandLineRecordsReadStrictly) {
  struct Case {
    std::string name;
    std::string text;
    mode_t dir_mode = 0700;
    mode_t file_mode = 0600;
  };
  // Cases that name no modes keep the private 0700 and 0600, so they fail for their text alone.
  // The lambdas cut a piece out of the valid record by its exact length, so a change to the
  // wording of cli_record must be matched in the search texts and counts here.
  const std::vector<Case> invalid = {
      {"directory 0750", cli_record(), 0750},
      {"file 0644", cli_record(), 0700, 0644},
      {"16,385 bytes", cli_record() + std::string(16385 - cli_record().size(), ' ')},
      {"port 0", cli_record("127.0.0.1:0")},
      {"unspecified address", cli_record("0.0.0.0:19099")},
      {"IPv6 loopback", cli_record("[::1]:19099")},
      {"auth protocol 2", [] {
         std::string t = cli_record();
         t.replace(t.find("\"auth_protocol_version\": \"1\""), 28, "\"auth_protocol_version\": \"2\"");
         return t;
       }()},
      {"relative executable", [] {
         std::string t = cli_record();
         t.replace(t.find("/usr/bin/router"), 15, "bin/router");
         return t;
       }()},
      {"unknown key", cli_record("127.0.0.1:19099", ", \"extra\": 1")},
      {"missing router_version", [] {
         std::string t = cli_record();
         t.replace(t.find("\"router_version\": \"0.6.1\", "), 27, "");
         return t;
       }()},
  };
  for (const Case& c : invalid) {
    TempDir dir;
    auto record = read(private_record(dir, c.text, c.dir_mode, c.file_mode), quorlane::fs::Os::system());
    ASSERT_FALSE(record) << c.name;
    EXPECT_EQ(record.error(), StateError::Invalid) << c.name;
  }

  TempDir dir;
  // Spaces bring the record to exactly 16,384 bytes, the largest size accepted; the case above
  // with one byte more is refused.
  const std::string exact = cli_record() + std::string(16384 - cli_record().size(), ' ');
  auto record = read(private_record(dir, exact), quorlane::fs::Os::system());
  ASSERT_TRUE(record) << error_name(record.error());
  EXPECT_EQ(record->listen_addr, "http://127.0.0.1:19099");
  // The command line record has no key for the binary path, so it is filled from
  // process_executable.
  EXPECT_EQ(record->binary_path, "/usr/bin/router");
  EXPECT_EQ(record->process_executable, "/usr/bin/router");
  EXPECT_EQ(record->owner, "cli");
  EXPECT_EQ(record->pid, 4242);
  EXPECT_EQ(record->deployment_id, "halverine-production");
  EXPECT_EQ(record->log_path, "");

  // The strict reading applies wherever such a record lies, the desktop's path included.
  TempDir loose;
  // The contents choose the strict reading, not the file name: the same 0644 mode is accepted for
  // a desktop record.
  put_file(loose / "desktop-state.json", cli_record(), 0644);
  ::chmod(loose.path().c_str(), 0755);
  EXPECT_EQ(read(loose / "desktop-state.json", quorlane::fs::Os::system()).error(), StateError::Invalid);
}

TEST(StateRecords, ProtectedPids) {
  TempDir dir;
  put_file(dir / "corrupt.json", "{", 0644);
  RouterState r;
  r.pid = 77;
  ASSERT_TRUE(write(dir / "desktop-state.json", r, quorlane::fs::Os::system()));
  // The matching record comes last, so the search has to go on past a missing and an unreadable
  // file to find pid 77.
  const std::vector<std::filesystem::path> files = {dir / "missing.json", dir / "corrupt.json",
                                                    dir / "desktop-state.json"};
  EXPECT_TRUE(protects_pid(files, 77, fs::Os::system()));
  EXPECT_FALSE(protects_pid(files, 78, fs::Os::system()));
  // Pid 0 stands for no process and must not match, even though some of the files yield no pid at
  // all.
  EXPECT_FALSE(protects_pid(files, 0, fs::Os::system()));
  EXPECT_FALSE(protects_pid({}, 77, fs::Os::system()));
}

// Fails the chosen call once the temporary file has been written.
class FailingOs : public fs::Os {
 public:
  // The steps follow the order of a write: flush the temporary file, rename it over the record,
  // then flush the directory so that the rename itself lasts.
  enum class Step { Fsync, Rename, DirectorySync };
  explicit FailingOs(Step step) : step_(step) {}
  // Watches the flags to tell the two kinds of open apart. O_CREAT marks a temporary file, whose
  // path is kept for the test, and O_DIRECTORY marks the directory about to be flushed.
  int open(const char* path, int flags, mode_t mode) override {
    if (flags & O_CREAT) temporaries.emplace_back(path);
    if ((flags & O_DIRECTORY) && step_ == Step::DirectorySync) directory_opened = true;
    return fs::Os::open(path, flags, mode);
  }
  int fsync(int fd) override {
    // A write flushes twice, first the file and then the directory. For DirectorySync the first
    // flush must succeed, so the failure waits until a directory has been opened.
    if (step_ == Step::Fsync || (step_ == Step::DirectorySync && directory_opened)) {
      errno = EIO;
      return -1;
    }
    return fs::Os::fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    if (step_ == Step::Rename) {
      // EXDEV is what rename reports when source and target lie on different file systems.
      errno = EXDEV;
      return -1;
    }
    return fs::Os::rename(from, to);
  }
  std::vector<std::string> temporaries;
  // Stays true once set, so each simulated failure needs a fresh FailingOs.
  bool directory_opened = false;

 private:
  Step step_;
};

TEST(StateRecords, FailedWriteKeepsTheOldRecordAndNoTemporary) {
  TempDir dir;
  const auto file = dir / "desktop-state.json";
  RouterState old_record;
  old_record.pid = 1;
  ASSERT_TRUE(write(file, old_record, quorlane::fs::Os::system()));
  RouterState new_record;
  new_record.pid = 2;
  // Both failures come before the new record takes the old one's place, so the old one must still
  // read back whole.
  for (auto step : {FailingOs::Step::Fsync, FailingOs::Step::Rename}) {
    FailingOs os(step);
    auto written = write(file, new_record, os);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), StateError::Io);
    EXPECT_EQ(read(file, quorlane::fs::Os::system()).value(), old_record);
    // One entry means that the temporary file was removed after the failure.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // Exactly one temporary is created per write. Its name starts with a dot and carries 32 hex
    // digits, and it lies beside the record, so the rename stays within one file system.
    ASSERT_EQ(os.temporaries.size(), 1u);
    EXPECT_TRUE(std::regex_match(std::filesystem::path(os.temporaries[0]).filename().string(),
                                 std::regex(R"(\.desktop-state\.json-[0-9a-f]{32}\.tmp)")))
        << os.temporaries[0];
  }
  // The directory flush comes after the rename: the new record is in place, the failure told.
  FailingOs os(FailingOs::Step::DirectorySync);
  // A false result therefore does not prove that the old record is still there; a caller that
  // needs to know has to read the file again.
  EXPECT_FALSE(write(file, new_record, os));
  EXPECT_EQ(read(file, quorlane::fs::Os::system()).value(), new_record);
}

// A complete record of the older kind: protocol "3", a router and a manager identity, and no
// installation id or package generation. The tests below change one field at a time.
state::RouterState legacy_record() {
  RouterState r;
  r.owner = "desktop";
  r.pid = 100;
  r.process_started_at = "2026-01-01T00:00:00Z";
  r.process_executable = "/opt/old/router";
  r.binary_path = "/opt/old/router";
  r.manager_pid = 101;
  r.manager_process_started_at = "2026-01-01T00:00:00Z";
  r.manager_process_executable = "/opt/old/desktop";
  r.deployment_id = "halverine-production";
  r.management_protocol_version = "3";
  return r;
}

// A record may be migrated by one of two routes: as a complete legacy source with protocol "3", or
// as an earlier package generation of the same installation.
TEST(LegacyRules, WhichRecordsMayBeMigrated) {
  CurrentLineage lineage;
  lineage.installation_id = "inst-1";
  lineage.deployment_id = "halverine-production";
  lineage.management_protocol_version = "4";
  lineage.package_generation = 3;

  RouterState oldest = legacy_record();
  EXPECT_TRUE(legacy::supported_legacy_source(oldest));
  EXPECT_TRUE(legacy::record_allows_migration(lineage, oldest));
  // The protocol is compared as a whole, so "33" fails although it starts with the supported "3".
  for (std::string protocol : {"2", "4", "33", ""}) {
    RouterState r = oldest;
    r.management_protocol_version = protocol;
    EXPECT_FALSE(legacy::supported_legacy_source(r)) << protocol;
  }
  // A legacy source must identify its manager process too; one missing part is enough to refuse
  // it.
  RouterState no_manager = oldest;
  no_manager.manager_process_executable.clear();
  EXPECT_FALSE(legacy::supported_legacy_source(no_manager));
  RouterState cli = oldest;
  cli.owner = "cli";
  EXPECT_FALSE(legacy::record_allows_migration(lineage, cli));
  RouterState no_binary = oldest;
  no_binary.binary_path.clear();
  EXPECT_FALSE(legacy::record_allows_migration(lineage, no_binary));

  // From here on the record carries the current protocol, so the legacy route is closed and the
  // installation and generation decide.
  RouterState same = legacy_record();
  same.installation_id = "inst-1";
  same.package_generation = 3;
  same.management_protocol_version = "4";
  EXPECT_TRUE(legacy::generation_compatible(lineage, same));
  EXPECT_FALSE(legacy::record_allows_migration(lineage, same));  // this very generation
  // Generation 2 against the lineage's 3 is older, so it is no longer compatible but may be
  // migrated.
  same.package_generation = 2;
  EXPECT_FALSE(legacy::generation_compatible(lineage, same));
  EXPECT_TRUE(legacy::record_allows_migration(lineage, same));
  same.installation_id = "inst-2";
  EXPECT_FALSE(legacy::record_allows_migration(lineage, same));  // another installation
  same.installation_id = "inst-1";
  // Generation 0 means none was recorded. It must not pass as older than 3, even with the right
  // installation id.
  same.package_generation = 0;
  EXPECT_FALSE(legacy::record_allows_migration(lineage, same));

  // Two unrecorded generations are equal as numbers, yet 0 against 0 must not count as compatible.
  CurrentLineage zero = lineage;
  zero.package_generation = 0;
  RouterState zero_record = same;
  zero_record.package_generation = 0;
  EXPECT_FALSE(legacy::generation_compatible(zero, zero_record));

  // An identity is the pid, start time and executable together, so a reused pid alone does not
  // match. The manager's identity comes from the separate manager fields.
  EXPECT_EQ(legacy::router_identity(oldest), (contract::process::Identity{100, "2026-01-01T00:00:00Z", "/opt/old/router"}));
  EXPECT_EQ(legacy::manager_identity(oldest),
            (contract::process::Identity{101, "2026-01-01T00:00:00Z", "/opt/old/desktop"}));
}

}  // namespace
}  // namespace quorlane::manager::state
