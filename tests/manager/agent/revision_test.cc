#include "manager/agent/revision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "manager/agent/modelconfig/token.h"
#include "manager/agent/walk.h"
#include "signer.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using modelconfig::kAgentFileKind;
using testing::put_file;
using testing::TempDir;
using testing::test_signer;

TEST(CleanPath, IsLexical) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/a/../../b", "/b"},
      {"a/../b", "b"},
      {"../x", "../x"},
      {"../../x/..", "../.."},
      {"a/..", "."},
      {".", "."},
      {"/a/\xff", "/a/\xef\xbf\xbd"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(clean_path(in), out) << in;
}

TEST(FileRevision, MissingFilesAndLinksThatLeadNowhereAreAbsent) {
  TempDir tmp;
  const auto signer = test_signer();
  stdfs::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const char* name : {"missing", "dangling"}) {
    const auto read = read_keyed_revision(signer, tmp / name, kAgentFileKind, quorlane::fs::Os::system());
    ASSERT_TRUE(read) << name;
    EXPECT_EQ(read->revision, FileRevision{});
    EXPECT_TRUE(read->content.empty());
    EXPECT_EQ(read->write_mode, 0600u);
    EXPECT_EQ(token_value(read->revision), "absent");
    EXPECT_EQ(json::write(revision_to_json(read->revision)), R"({"exists":false})");
  }
}

TEST(FileRevision, KeyedRevisionBindsTheCleanedPathOfALink) {
  TempDir tmp;
  const auto signer = test_signer();
  put_file(tmp / "target.json", "{\"a\":1}", 0640);
  stdfs::create_symlink(tmp / "target.json", tmp / "link.json");

  const auto direct = read_keyed_revision(signer, tmp / "target.json", kAgentFileKind, quorlane::fs::Os::system());
  const auto linked = read_keyed_revision(signer, tmp.path() / "." / "link.json", kAgentFileKind, quorlane::fs::Os::system());
  ASSERT_TRUE(direct && linked);
  EXPECT_EQ(linked->content.view(), "{\"a\":1}");
  EXPECT_EQ(linked->write_mode, 0640u);
  EXPECT_EQ(linked->revision,
            *keyed_revision_for_content(signer, "{\"a\":1}", 0640, kAgentFileKind,
                                        (tmp / "link.json").string()));
  EXPECT_EQ(linked->revision.size, 7);
  EXPECT_EQ(linked->revision.mode, 0640u);
  EXPECT_NE(linked->revision.digest, direct->revision.digest);
  EXPECT_EQ(token_value(linked->revision), linked->revision.digest);

  // The plain revision does not depend on the path.
  const auto plain_direct = read_plain_revision(tmp / "target.json", quorlane::fs::Os::system());
  const auto plain_linked = read_plain_revision(tmp / "link.json", quorlane::fs::Os::system());
  EXPECT_EQ(plain_direct->revision, plain_linked->revision);
  EXPECT_EQ(plain_direct->revision.digest, crypto::sha256_hex("{\"a\":1}"));
  EXPECT_NE(plain_direct->revision, direct->revision);
}

TEST(FileRevision, EmptyAndModelessFiles) {
  TempDir tmp;
  const auto signer = test_signer();
  put_file(tmp / "empty", "", 0000);
  const auto keyed = read_keyed_revision(signer, tmp / "empty", kAgentFileKind, quorlane::fs::Os::system());
  if (::geteuid() != 0) {
    // Only root may open a file of mode 0000; anyone else gets the read's error.
    ASSERT_FALSE(keyed);
    EXPECT_EQ(keyed.error(), revision_invalid());
    GTEST_SKIP() << "a file of mode 0000 is read only as root";
  }
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->revision.exists);
  EXPECT_EQ(keyed->revision.size, 0);
  EXPECT_EQ(keyed->revision.mode, 0u);
  EXPECT_EQ(keyed->revision.digest, signer.revision_mac(kAgentFileKind, (tmp / "empty").string(), ""));
  EXPECT_EQ(read_plain_revision(tmp / "empty", quorlane::fs::Os::system())->revision.digest, crypto::sha256_hex(""));

  // Mode 0000 is left out of the journal form and reads back as 0; unknown members are skipped.
  const json::Value form = revision_to_json(keyed->revision);
  EXPECT_EQ(form.find("mode"), nullptr);
  EXPECT_EQ(form.find("size"), nullptr);
  EXPECT_EQ(revision_from_json(form), keyed->revision);
  json::Value extended = form;
  extended.set("later", json::Value(1));
  EXPECT_EQ(revision_from_json(extended), keyed->revision);
  json::Value repeated = form;
  repeated.as_object().push_back({"exists", json::Value(false)});
  EXPECT_FALSE(revision_from_json(repeated));
  EXPECT_FALSE(revision_from_json(json::Value(json::Object{})));
}

TEST(FileRevision, DirectoriesAndOversizedFilesFail) {
  TempDir tmp;
  const auto signer = test_signer();
  stdfs::create_directory(tmp / "dir");
  const auto dir = read_keyed_revision(signer, tmp / "dir", kAgentFileKind, quorlane::fs::Os::system());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), revision_invalid());
  EXPECT_EQ(dir.error().message, "Agent revision state could not be created");

  put_file(tmp / "full", std::string(16'777'216, 'x'), 0600);
  const auto full = read_plain_revision(tmp / "full", quorlane::fs::Os::system());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->revision.size, 16'777'216);
  put_file(tmp / "over", std::string(16'777'217, 'x'), 0600);
  EXPECT_EQ(read_plain_revision(tmp / "over", quorlane::fs::Os::system()).error(), revision_invalid());
}

// Changes the file while it is being read: a new file in its place, or a new modification time.
class ChangingOs final : public fs::Os {
 public:
  enum class Change { replace, touch };
  ChangingOs(stdfs::path path, Change change) : path_(std::move(path)), change_(change) {}
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    if (!done_) {
      done_ = true;
      if (change_ == Change::replace) {
        put_file(path_.string() + ".new", "same", 0600);
        std::rename((path_.string() + ".new").c_str(), path_.c_str());
      } else {
        const timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
        ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
      }
    }
    return Os::read(fd, buffer, size);
  }

 private:
  stdfs::path path_;
  Change change_;
  bool done_ = false;
};

TEST(FileRevision, AFileChangedWhileReadFails) {
  TempDir tmp;
  const auto signer = test_signer();
  for (auto change : {ChangingOs::Change::replace, ChangingOs::Change::touch}) {
    put_file(tmp / "settings.json", "same", 0600);
    ChangingOs os(tmp / "settings.json", change);
    EXPECT_EQ(read_keyed_revision(signer, tmp / "settings.json", kAgentFileKind, os).error(),
              revision_invalid());
  }
}

TEST(FileRevision, VerificationComparesAllFourFields) {
  TempDir tmp;
  const auto signer = test_signer();
  const stdfs::path path = tmp / "config.toml";
  put_file(path, "model = \"m\"\n", 0600);
  const FileRevision expected = read_keyed_revision(signer, path, kAgentFileKind, quorlane::fs::Os::system())->revision;
  EXPECT_TRUE(verify_keyed_revision(signer, path, expected, kAgentFileKind, quorlane::fs::Os::system()));
  EXPECT_FALSE(verify_keyed_revision(signer, path, expected, modelconfig::kJournalEntryKind, quorlane::fs::Os::system()));
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(verify_keyed_revision(signer, path, expected, kAgentFileKind, quorlane::fs::Os::system()).error(),
            revision_invalid());
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(verify_keyed_revision(signer, path, expected, kAgentFileKind, quorlane::fs::Os::system()));
  stdfs::remove(path);
  EXPECT_FALSE(verify_keyed_revision(signer, path, expected, kAgentFileKind, quorlane::fs::Os::system()));
  EXPECT_TRUE(verify_keyed_revision(signer, path, FileRevision{}, kAgentFileKind, quorlane::fs::Os::system()));
}

}  // namespace
}  // namespace quorlane::agent
