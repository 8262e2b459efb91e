/*
 * Tests how the router's process record is located, parsed, judged and read from disk. Most inputs
 * are made by editing the text of kValidRecord. parse_record decides whether the JSON has the
 * right shape, check_record then decides whether the parsed values are acceptable, and read_record
 * applies both to a file and adds checks of its own on path, mode and owner. The file tests work
 * on a fixture that builds a private directory with a good record in it, and they keep an absent
 * record (Missing) apart from a refused one (Invalid).
 */
#include "contract/cli_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace quorlane::contract::cli_state {
namespace {

namespace fs = std::filesystem;

// The tests edit this text by searching it, so its layout matters: one member to a line, a blank
// after each colon, and no comma inside a value. The order of the members is also the order of the
// array form.
constexpr std::string_view kValidRecord = R"({
  "schema_version": 1,
  "pid": 4242,
  "listen_addr": "127.0.0.1:19099",
  "process_started_at": "2024-05-01T10:20:30.123456000Z",
  "process_executable": "/usr/local/bin/halverine-router",
  "owner": "cli",
  "router_version": "0.6.1",
  "deployment_id": "halverine-production",
  "management_protocol_version": "4",
  "upstream_auth": "per_user_mtls",
  "auth_protocol_version": "1"
})";

// The valid record with one member's value text replaced.
std::string with(std::string_view key, std::string_view value_text) {
  std::string text(kValidRecord);
  std::string needle = "\"" + std::string(key) + "\": ";
  // The value starts right after the needle and ends at the first comma or line feed; for pid that
  // range is 4242. The last member has no comma and ends at its line feed. The key must be in the
  // record: otherwise find returns npos and the sum wraps to a position near the start.
  std::size_t start = text.find(needle) + needle.size();
  std::size_t end = text.find_first_of(",\n", start);
  return text.replace(start, end - start, value_text);
}

// An empty state home counts as unset and falls back to .local/state under the home directory. A
// relative one is used as given and is not joined to the home directory.
TEST(CliStateDirectory, FollowsXdgStateHome) {
  EXPECT_EQ(default_directory("/home/u", "/x/state"), "/x/state/halverine-router");
  EXPECT_EQ(default_directory("/home/u", std::nullopt), "/home/u/.local/state/halverine-router");
  EXPECT_EQ(default_directory("/home/u", ""), "/home/u/.local/state/halverine-router");
  EXPECT_EQ(default_directory("/home/u", "rel/state"), "rel/state/halverine-router");
}

TEST(ProcessRecordReader, ReadsTheRecordInBothForms) {
  auto record = parse_record(kValidRecord);
  ASSERT_TRUE(record) << record.error().describe();
  EXPECT_EQ(record->pid, 4242);
  EXPECT_EQ(record->listen_addr, "127.0.0.1:19099");
  EXPECT_EQ(record->router_version, "0.6.1");
  EXPECT_TRUE(check_record(*record));

  // The array form has no keys, so position alone decides which field a value fills. Comparing the
  // whole record with the one read from the object catches any two fields that were swapped.
  auto positional = parse_record(
      R"([1, 4242, "127.0.0.1:19099", "2024-05-01T10:20:30.123456000Z",
          "/usr/local/bin/halverine-router", "cli", "0.6.1", "halverine-production", "4",
          "per_user_mtls", "1"])");
  ASSERT_TRUE(positional) << positional.error().describe();
  EXPECT_EQ(*positional, *record);
}

TEST(ProcessRecordReader, RefusesAnyOtherShape) {
  std::string twelfth(kValidRecord);
  // Inserting before the closing brace, with a leading comma, keeps the JSON well formed, so the
  // extra key alone causes the refusal.
  twelfth.insert(twelfth.rfind('}'), ",\"extra\": 1");
  std::string twice(kValidRecord);
  twice.insert(twice.rfind('}'), ",\"owner\": \"cli\"");
  std::string without(kValidRecord);
  // The whole line goes, with its comma and line feed, so what is left is still valid JSON with
  // ten members.
  without.erase(without.find("  \"router_version\""), std::string_view("  \"router_version\": \"0.6.1\",\n").size());
  // The rule names tell a wrong kind from a wrong amount: 3000000000 is an integer but exceeds
  // 2147483647, the largest signed 32-bit number, so it is "value", while 4242.0 is "type"
  // although it equals a whole number. The blank text one byte over the limit gives "size", not
  // "json", so the length is judged ahead of the syntax.
  const std::pair<std::string, std::string_view> cases[] = {
      {twelfth, "unknown"},
      {twice, "duplicate_key"},
      {without, "missing"},
      {with("router_version", "null"), "type"},
      {with("pid", "3000000000"), "value"},
      {with("pid", "\"4242\""), "type"},
      {with("schema_version", "-1"), "value"},
      {with("pid", "4242.0"), "type"},
      {R"([1, 4242, "127.0.0.1:19099"])", "length"},
      {"\"router\"", "type"},
      {std::string(kValidRecord) + "x", "trailing_json"},
      {"\xEF\xBB\xBF" + std::string(kValidRecord), "json"},  // no byte-order mark
      {std::string(kMaxRecordBytes + 1, ' '), "size"},
  };
  for (const auto& [text, rule] : cases) {
    auto record = parse_record(text);
    ASSERT_FALSE(record) << text;
    EXPECT_EQ(record.error().rule, rule) << record.error().describe();
  }
}

TEST(ProcessRecordReader, RejectsValuesThisSystemDoesNotTrust) {
  // Each of these has the right JSON shape, so parse_record must accept it and check_record alone
  // must refuse it. A value that already failed to parse would stop the test at the assertion
  // below.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"owner", "\"desktop\""},
      {"upstream_auth", "\"shared_key\""},
      {"upstream_auth", "\"\""},
      {"auth_protocol_version", "\"2\""},
      {"schema_version", "2"},
      {"pid", "0"},
      {"pid", "-7"},
      {"process_started_at", "\"\""},
      {"process_executable", "\"bin/halverine-router\""},
      {"process_executable", "\"\""},
      {"listen_addr", "\"localhost:19099\""},
      {"listen_addr", "\"[::1]:19099\""},
      {"listen_addr", "\"0.0.0.0:19099\""},
      {"listen_addr", "\"127.0.0.1:0\""},
      {"listen_addr", "\"127.0.0.1:65536\""},
      {"listen_addr", "\"127.0.0.1\""},
      {"listen_addr", "\"127.0.0.1:\""},
      {"listen_addr", "\"127.0.0.1:+80\""},
      {"listen_addr", "\"127.0.0.1:80 \""},
  };
  for (const auto& [key, value] : cases) {
    auto record = parse_record(with(key, value));
    ASSERT_TRUE(record) << key << " " << value;
    EXPECT_FALSE(check_record(*record)) << key << " " << value;
  }
  // The lowest and highest ports accepted; 0 and 65536 in the table above lie just outside them.
  for (std::string_view port : {"1", "65535"}) {
    auto record = parse_record(with("listen_addr", "\"127.0.0.1:" + std::string(port) + "\""));
    ASSERT_TRUE(record);
    EXPECT_TRUE(check_record(*record)) << port;
  }
}

// A private state directory with a record in it, under a world-readable temporary directory so
// that another user can be given the inner one.
class RecordFile : public ::testing::Test {
 public:
  // mkdtemp fills in the pattern in place and makes the directory with mode 0700, so it is widened
  // to let another user pass through it. The inner modes are set explicitly because the umask
  // affects what creation gives. The paths must be set before write, which uses file_.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorlane-cli-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::permissions(root_, fs::perms(0755));
    dir_ = root_ / "halverine-router";
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms(0700));
    file_ = dir_ / kRecordFileName;
    write(kValidRecord);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(std::string_view text) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file_, fs::perms(0600));
  }

  // Gives nullopt for a successful read, so comparing with an expected failure also fails the test
  // when the record was accepted.
  static std::optional<ReadFailure> failure(const std::expected<ProcessRecord, ReadError>& r) {
    if (r) return std::nullopt;
    return r.error().failure;
  }

  fs::path root_, dir_, file_;
};

TEST_F(RecordFile, ReadsAPrivateRecord) {
  auto record = read_record(file_, quorlane::fs::Os::system());
  ASSERT_TRUE(record) << record.error().detail;
  EXPECT_EQ(record->process_executable, "/usr/local/bin/halverine-router");

  // Exactly the size limit is accepted.
  std::string padded(kValidRecord);
  // Blanks after the closing brace are JSON white space, so the padding changes the length and not
  // the record.
  padded.append(kMaxRecordBytes - padded.size(), ' ');
  write(padded);
  EXPECT_TRUE(read_record(file_, quorlane::fs::Os::system()));
}

// A missing file and a missing directory are both Missing. A bare file name, which is a relative
// path, is Invalid.
TEST_F(RecordFile, MissingIsNotInvalid) {
  EXPECT_EQ(failure(read_record(dir_ / "other.json", quorlane::fs::Os::system())), ReadFailure::Missing);
  EXPECT_EQ(failure(read_record(root_ / "absent" / kRecordFileName, quorlane::fs::Os::system())), ReadFailure::Missing);
  EXPECT_EQ(failure(read_record(kRecordFileName, quorlane::fs::Os::system())), ReadFailure::Invalid);
}

TEST_F(RecordFile, RefusesFilesThatAreNotPrivateOrTooLarge) {
  struct Case {
    const char* name;
    std::function<void(RecordFile&)> spoil;
  };
  // Each entry spoils one thing in an otherwise good setup. Mode 0400 is narrower than 0600 and is
  // still refused, so fewer permissions do not help.
  const Case cases[] = {
      {"file mode 0644", [](RecordFile& t) { fs::permissions(t.file_, fs::perms(0644)); }},
      {"file mode 0400", [](RecordFile& t) { fs::permissions(t.file_, fs::perms(0400)); }},
      {"directory mode 0755", [](RecordFile& t) { fs::permissions(t.dir_, fs::perms(0755)); }},
      {"directory mode 0750", [](RecordFile& t) { fs::permissions(t.dir_, fs::perms(0750)); }},
      {"16,385 bytes",
       [](RecordFile& t) {
         std::string padded(kValidRecord);
         t.write(padded.append(kMaxRecordBytes + 1 - padded.size(), ' '));
       }},
      {"a value not accepted", [](RecordFile& t) { t.write(with("owner", "\"desktop\"")); }},
      {"not JSON", [](RecordFile& t) { t.write("{"); }},
      {"file is a symbolic link",
       [](RecordFile& t) {
         // The link's target is the untouched record with its mode of 0600, so only the link
         // itself can cause the refusal. The relative target is resolved from the link's own
         // directory.
         fs::rename(t.file_, t.dir_ / "real.json");
         fs::create_symlink("real.json", t.file_);
       }},
      {"directory is a symbolic link",
       [](RecordFile& t) {
         fs::rename(t.dir_, t.root_ / "real");
         fs::create_directory_symlink(t.root_ / "real", t.dir_);
       }},
      {"file is a FIFO",
       [](RecordFile& t) {
         // Nothing writes to this FIFO, so a reader that opened it in blocking mode would hang
         // here instead of failing.
         fs::remove(t.file_);
         ASSERT_EQ(::mkfifo(t.file_.c_str(), 0600), 0);
       }},
      {"file is a directory",
       [](RecordFile& t) {
         fs::remove(t.file_);
         fs::create_directory(t.file_);
         fs::permissions(t.file_, fs::perms(0600));
       }},
      {"directory is a file",
       [](RecordFile& t) {
         fs::remove_all(t.dir_);
         std::ofstream(t.dir_) << "x";
         fs::permissions(t.dir_, fs::perms(0700));
       }},
  };
  // The framework has already called SetUp once and will call TearDown once more at the end.
  // Tearing down first keeps the calls paired; otherwise SetUp would overwrite root_ and leave the
  // earlier directory behind.
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.spoil(*this);
    auto record = read_record(file_, quorlane::fs::Os::system());
    EXPECT_EQ(failure(record), ReadFailure::Invalid) << c.name;
  }
}

// Root may read anything, so only the reader's own checks refuse another user's files here.
TEST_F(RecordFile, RefusesFilesOfAnotherUser) {
  if (!quorlane::testing::can_switch_user()) GTEST_SKIP() << "needs root to give files away";
  ASSERT_EQ(::chown(file_.c_str(), quorlane::testing::kNobodyUid, quorlane::testing::kNobodyGid), 0);
  EXPECT_EQ(failure(read_record(file_, quorlane::fs::Os::system())), ReadFailure::Invalid);
  // The file goes back to root before the directory is given away, so the second refusal can come
  // only from the directory's owner.
  ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir_.c_str(), quorlane::testing::kNobodyUid, quorlane::testing::kNobodyGid), 0);
  EXPECT_EQ(failure(read_record(file_, quorlane::fs::Os::system())), ReadFailure::Invalid);
}

TEST_F(RecordFile, ReadsTheRecordsOfAnOrdinaryUser) {
  if (!quorlane::testing::can_switch_user()) GTEST_SKIP() << "needs root to switch users";
  ASSERT_EQ(::chown(dir_.c_str(), quorlane::testing::kNobodyUid, quorlane::testing::kNobodyGid), 0);
  ASSERT_EQ(::chown(file_.c_str(), quorlane::testing::kNobodyUid, quorlane::testing::kNobodyGid), 0);
  const quorlane::testing::ChildOptions nobody{.uid = quorlane::testing::kNobodyUid,
                                               .gid = quorlane::testing::kNobodyGid};
  // The child runs as the owner of both directory and file. It can reach them because SetUp opened
  // the outer directory to everyone.
  auto own = quorlane::testing::run_in_child(
      [&](quorlane::testing::ChildChannel&) { return read_record(file_, quorlane::fs::Os::system()) ? 0 : 1; }, nobody);
  EXPECT_TRUE(own.ok()) << own.code;

  // A file that root put in the user's directory is refused, not reported missing.
  ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
  // The file has mode 0600 and belongs to root, so the child may not open it at all. It exits with
  // 1 both when the read succeeds and when the failure is Missing.
  auto foreign = quorlane::testing::run_in_child(
      [&](quorlane::testing::ChildChannel&) {
        auto r = read_record(file_, quorlane::fs::Os::system());
        return !r && r.error().failure == ReadFailure::Invalid ? 0 : 1;
      },
      nobody);
  EXPECT_TRUE(foreign.ok()) << foreign.code;
}

}  // namespace
}  // namespace quorlane::contract::cli_state
