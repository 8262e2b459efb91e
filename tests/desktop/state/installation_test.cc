/*
 * Checks load_or_create, which returns the installation record of a data directory: it creates the
 * record on first launch, brings an outdated one up to the current values while keeping its id,
 * and refuses a damaged one without touching it. The tests put a record in a temporary directory,
 * call load_or_create, and compare both the returned value and the bytes left on disk. The
 * record() helper produces the current form, so its plain output also serves as the expected text
 * after a rewrite.
 */
#include "desktop/state/installation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::installation {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Has the accepted form of a sidecar hash: 64 lower-case hex digits.
const std::string kHash(64, 'a');

// Builds the current record with changes applied on top. The argument must be a JSON object: a
// null member removes that field, another value sets or adds it. So {"deployment_id":null} gives a
// record without deployment_id, and {} gives the current record itself.
std::string record(std::string_view overrides) {
  json::Value v = *json::parse(
      R"({"schema_version":1,"installation_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("package_generation":3,"deployment_id":"halverine-production","management_protocol_version":"4"})");
  auto extra = json::parse(overrides);
  for (const json::Member& m : extra->as_object()) {
    if (m.value.is_null()) {
      v.erase(m.key);
    } else {
      v.set(m.key, m.value);
    }
  }
  // Indented like the file that load_or_create writes, so the two can be compared byte for byte.
  return json::write(v, {.indent = true});
}

int entries(const stdfs::path& dir) {
  return static_cast<int>(std::distance(stdfs::directory_iterator(dir), {}));
}

TEST(Installation, FirstLaunchCreatesDirectoryAndRecord) {
  TempDir dir;
  // Neither "a" nor "data" exists yet; both have to be created.
  const stdfs::path data = dir / "a" / "data";
  auto created = load_or_create(data, quorlane::fs::Os::system());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->installation_id.size(), 36u);
  EXPECT_EQ(created->package_generation, 3u);
  const std::string text = file_text(data / "installation.json");
  EXPECT_EQ(text, json::write(InstallationOwnership::json_schema().write(*created), {.indent = true}));
  // Hashes that are not set are left out of the file entirely, which leaves the five members
  // counted below.
  EXPECT_EQ(text.find("sidecar"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(json::parse(text)->as_object().size(), 5u);
  EXPECT_EQ(file_mode(data / "installation.json"), 0600);
  EXPECT_EQ(entries(data), 1);
  // A second launch finds the same record and leaves the file alone.
  struct stat before{};
  ::stat((data / "installation.json").c_str(), &before);
  auto again = load_or_create(data, quorlane::fs::Os::system());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  struct stat after{};
  ::stat((data / "installation.json").c_str(), &after);
  // Replacing the file through a temporary and a rename would give it another inode, so an equal
  // number shows that no rewrite took place, even one with the same content.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(Installation, StoredRecords) {
  struct Case {
    std::string content;
    std::string_view error;  // empty: loads
    bool rewritten = false;
  };
  // An older generation, deployment or protocol version is brought up to date, and a well-formed
  // sidecar hash is dropped; both rewrite the file. An unknown member, outer whitespace or an id
  // in braces and capitals loads and leaves the file alone. A hash with capitals or 63 digits, a
  // blank text, generation 0 or a second value after the record is corrupt, while another
  // schema_version has a message of its own.
  const Case cases[] = {
      {record("{}"), "", false},
      {record(R"({"note":"kept out"})"), "", false},
      {"  \n" + record("{}") + "\t\r\n", "", false},
      {record(R"({"package_generation":2})"), "", true},
      {record(R"({"deployment_id":"staging","management_protocol_version":"3"})"), "", true},
      {record(R"({"manager_sidecar_sha256":")" + kHash + R"("})"), "", true},
      {record(R"({"installation_id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})"), "", false},
      {record(R"({"router_sidecar_sha256":")" + std::string(64, 'A') + R"("})"),
       "desktop installation metadata is corrupt"},
      {record(R"({"router_sidecar_sha256":")" + std::string(63, 'a') + R"("})"),
       "desktop installation metadata is corrupt"},
      {record(R"({"schema_version":2})"), "desktop installation metadata is incompatible"},
      {record(R"({"installation_id":"abc"})"), "desktop installation identity is invalid"},
      {record(R"({"package_generation":0})"), "desktop installation metadata is corrupt"},
      {record(R"({"deployment_id":"   "})"), "desktop installation metadata is corrupt"},
      {record(R"({"management_protocol_version":""})"), "desktop installation metadata is corrupt"},
      {record(R"({"deployment_id":null})"), "desktop installation metadata is corrupt"},
      {record(R"({"package_generation":"3"})"), "desktop installation metadata is corrupt"},
      {record("{}") + " {}", "desktop installation metadata is corrupt"},
      {"[]", "desktop installation metadata is corrupt"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    put_file(dir / "installation.json", c.content);
    // A temporary left over from an interrupted write changes nothing.
    put_file(dir / ".installation-0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "{");
    auto loaded = load_or_create(dir.path(), quorlane::fs::Os::system());
    if (!c.error.empty()) {
      ASSERT_FALSE(loaded) << c.content;
      EXPECT_EQ(loaded.error().code(), "INSTALLATION_INVALID");
      EXPECT_EQ(loaded.error().message(), c.error) << c.content;
      EXPECT_EQ(file_text(dir / "installation.json"), c.content);  // never repaired
      continue;
    }
    ASSERT_TRUE(loaded) << c.content << ": " << loaded.error().message();
    // Whatever older values the file held, the caller sees the current ones.
    EXPECT_EQ(loaded->package_generation, 3u);
    EXPECT_EQ(loaded->deployment_id, "halverine-production");
    EXPECT_EQ(loaded->management_protocol_version, "4");
    EXPECT_TRUE(loaded->manager_sidecar_sha256.empty());
    const std::string now = file_text(dir / "installation.json");
    EXPECT_EQ(now != c.content, c.rewritten) << c.content;
    if (c.rewritten) {
      // The id is what must survive a rewrite: it identifies the installation, while the other
      // fields describe the package.
      EXPECT_EQ(loaded->installation_id, kId);
      EXPECT_EQ(now, record("{}"));
      EXPECT_EQ(file_mode(dir / "installation.json"), 0600);
    }
  }
}

TEST(Installation, UnreadableFile) {
  TempDir dir;
  stdfs::create_directory(dir / "installation.json");
  EXPECT_EQ(load_or_create(dir.path(), quorlane::fs::Os::system()).error().message(),
            "desktop installation metadata is unreadable");
  // The directory check above has already run; only the permission check needs another user.
  if (!testing::can_switch_user()) GTEST_SKIP() << "needs root to test as another user";
  TempDir other;
  put_file(other / "installation.json", record("{}"), 0600);
  // Opens the directory to the other user, so the refusal comes from the file's 0600 mode and not
  // from the path.
  stdfs::permissions(other.path(), stdfs::perms(0755));
  auto exit = testing::run_in_child(
      [&](testing::ChildChannel&) {
        auto loaded = load_or_create(other.path(), quorlane::fs::Os::system());
        return !loaded && loaded.error().message() == "desktop installation metadata is unreadable" ? 0 : 1;
      },
      {.uid = testing::kNobodyUid, .gid = testing::kNobodyGid});
  EXPECT_TRUE(exit.ok());
}

TEST(Installation, FailedWriteLeavesNoTemporary) {
  TempDir dir;
  // Generation 2 is outdated, which forces the write that is about to fail.
  put_file(dir / "installation.json", record(R"({"package_generation":2})"));
  // Only the last step fails: the temporary has been written by the time rename is called, so its
  // removal is really put to the test.
  struct FailingRename : fs::Os {
    int rename(const char*, const char*) override {
      errno = EIO;
      return -1;
    }
  } os;
  auto loaded = load_or_create(dir.path(), os);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "cannot persist installation metadata");
  EXPECT_EQ(entries(dir.path()), 1);
  // The old record is still complete, so a later launch can try the update again.
  EXPECT_EQ(file_text(dir / "installation.json"), record(R"({"package_generation":2})"));
}

}  // namespace
}  // namespace quorlane::desktop::installation
