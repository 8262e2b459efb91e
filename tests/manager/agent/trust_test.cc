/*
 * Checks how the signing key file is created, read back and refused, working on real files in a
 * temporary directory. Most tests call load_or_create_signing_key and then list the directory, so
 * a leftover temporary or a moved file shows up as well as a wrong result. The two flags tell the
 * call whether a journal exists and whether state signed earlier exists; they matter only when no
 * key is found. The last tests race two processes and make single system calls fail.
 */
#include "manager/agent/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "manager/agent/sidecar.h"
#include "support/child_process.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace stdfs = std::filesystem;
using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

// The key is 43 base64 characters without padding, which is the length for 32 bytes. The refusal
// cases below are made by editing this text, so its exact spelling matters to them.
constexpr std::string_view kValidKey =
    R"({"generation":"0123456789abcdef0123456789abcdef","key":"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s","version":1})"
    "\n";

// A missing directory gives an empty list, the same as an empty one. The names are sorted because
// directory iteration has no fixed order.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  if (!stdfs::exists(dir)) return names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// Changes the first occurrence only. If `from` is absent, replace() throws out_of_range, so a case
// can't silently test the unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

TEST(SigningKey, FirstCreationWritesAPrivateCompactFileInAPrivateDirectory) {
  TempDir tmp;
  // Neither level exists yet, so the call has to create the parent as well.
  const stdfs::path dir = tmp / "state" / "agent-transactions";
  const auto created = load_or_create_signing_key(dir, false, false, quorlane::fs::Os::system());
  ASSERT_TRUE(created) << created.error().debug_string();
  EXPECT_FALSE(created->set_aside);
  EXPECT_EQ(file_mode(dir), 0700u);
  const stdfs::path key = dir / kSigningKeyFileName;
  EXPECT_EQ(file_mode(key), 0600u);
  const std::string content = file_text(key);
  // The pattern fixes the order of the members, allows no white space and requires the final line
  // feed.
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"(\{"generation":"[0-9a-f]{32}","key":"[A-Za-z0-9+/]{43}","version":1\}\n)")))
      << content;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(kSigningKeyFileName)});

  // It reads back, signs, and is what the next call returns.
  const auto loaded = load_signing_key(key, quorlane::fs::Os::system());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->generation, created->key.generation);
  EXPECT_EQ(loaded->key, created->key.key);
  ASSERT_TRUE(signer_from_key(*loaded));
  EXPECT_EQ(signer_from_key(*loaded)->generation(), loaded->generation);
  // With a key in place both flags may be true without effect: the same key is returned, not an
  // error or a new one.
  const auto again = load_or_create_signing_key(dir, true, true, quorlane::fs::Os::system());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key.key, created->key.key);
}

TEST(SigningKey, RefusedFilesAreLeftUntouched) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool accepted;
  };
  const std::string valid(kValidKey);
  // The mode must be exactly 0600, so even the stricter 0400 is refused. Size is accepted up to
  // 4,096 bytes, with white space after the object. 43 characters carry 258 bits, two more than 32
  // bytes need; changing the last letter from s to t sets one of those spare bits, which is
  // refused so that a key has only one spelling. Version 1.0 is refused though it equals 1.
  const Case cases[] = {
      {"valid", valid, 0600, true},
      {"padded with white space to 4,096 bytes",
       valid + std::string(4096 - valid.size(), ' '), 0600, true},
      {"mode 0644", valid, 0644, false},
      {"mode 0700", valid, 0700, false},
      {"mode 0400", valid, 0400, false},
      {"0 bytes", "", 0600, false},
      {"4,097 bytes", valid + std::string(4097 - valid.size(), ' '), 0600, false},
      {"trailing =", replaced(valid, "a2s\"", "a2s=\""), 0600, false},
      {"31-byte key", replaced(valid, "a2s\"", "aw\""), 0600, false},
      {"33-byte key", replaced(valid, "a2s\"", "a2tr\""), 0600, false},
      {"non-zero trailing bits", replaced(valid, "a2s\"", "a2t\""), 0600, false},
      {"version 2", replaced(valid, "\"version\":1", "\"version\":2"), 0600, false},
      {"version 1.0", replaced(valid, "\"version\":1", "\"version\":1.0"), 0600, false},
      {"31-character generation", replaced(valid, "cdef\",", "cde\","), 0600, false},
      {"extra key", replaced(valid, "{", R"({"comment":"x",)"), 0600, false},
      {"duplicate key", replaced(valid, "{", R"({"version":1,)"), 0600, false},
      {"missing key", R"({"generation":"0123456789abcdef0123456789abcdef","version":1})", 0600,
       false},
      {"text after the object", valid + "x", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const stdfs::path key = tmp / kSigningKeyFileName;
    put_file(key, c.content, c.mode);
    const auto result = load_or_create_signing_key(tmp.path(), false, false, quorlane::fs::Os::system());
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error(), trust_invalid());
      EXPECT_EQ(result.error().message, "Agent model trust state is invalid");
    }
    // Checked for accepted files too: a call that finds a file never repairs its content or mode,
    // nor replaces it.
    EXPECT_EQ(file_text(key), c.content);
    EXPECT_EQ(file_mode(key), c.mode);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{std::string(kSigningKeyFileName)});
  }
}

TEST(SigningKey, SymbolicLinksAreFollowed) {
  TempDir tmp;
  put_file(tmp / "real-key.json", kValidKey, 0600);
  const stdfs::path dir = tmp / "state";
  stdfs::create_directory(dir);
  stdfs::create_symlink(tmp / "real-key.json", dir / kSigningKeyFileName);
  const auto loaded = load_or_create_signing_key(dir, false, false, quorlane::fs::Os::system());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->key.generation, "0123456789abcdef0123456789abcdef");

  // A link that leads nowhere reads as missing, and then occupies the name the new key needs.
  stdfs::remove(dir / kSigningKeyFileName);
  stdfs::create_symlink(tmp / "nowhere", dir / kSigningKeyFileName);
  // A plain load tells a missing key apart from a bad one; creation reports the general trust
  // error instead.
  EXPECT_EQ(load_signing_key(dir / kSigningKeyFileName, quorlane::fs::Os::system()).error(), KeyFileError::not_found);
  EXPECT_EQ(load_or_create_signing_key(dir, false, false, quorlane::fs::Os::system()).error(), trust_invalid());
  // The listing shows the link itself even though its target is missing, so this proves that the
  // link was not replaced.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(kSigningKeyFileName)});
}

TEST(SigningKey, NothingIsCreatedWhileAJournalExists) {
  TempDir tmp;
  const stdfs::path dir = tmp / "state";
  EXPECT_EQ(load_or_create_signing_key(dir, true, false, quorlane::fs::Os::system()).error(), trust_invalid());
  EXPECT_EQ(load_or_create_signing_key(dir, true, true, quorlane::fs::Os::system()).error(), trust_invalid());
  // The refusal comes before anything is written; not even the directory is made.
  EXPECT_FALSE(stdfs::exists(dir));

  // A state written under the lost key waits for the journal's recovery: nothing is moved.
  stdfs::create_directory(dir);
  put_file(dir / kSidecarFileName, "{}", 0600);
  EXPECT_EQ(load_or_create_signing_key(dir, true, true, quorlane::fs::Os::system()).error(), trust_invalid());
  EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(kSidecarFileName)});
}

TEST(SigningKey, StateOfALostKeyIsSetAsideOnceAndANewKeyCreated) {
  TempDir tmp;
  const stdfs::path dir = tmp / "state";
  stdfs::create_directory(dir, tmp.path());
  ::chmod(dir.c_str(), 0700);
  put_file(dir / kSidecarFileName, R"({"agents":{}})", 0644);
  // A fixed time makes the new file name predictable: 15:07:38 ends it with T150738Z.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 12} +
                   std::chrono::hours(15) + std::chrono::minutes(7) + std::chrono::seconds(38);

  const auto created = load_or_create_signing_key(dir, false, true, fs::Os::system(), now);
  ASSERT_TRUE(created) << created.error().debug_string();
  const std::string aside = "last-applied-model-config.json.unverifiable-20261212T150738Z";
  EXPECT_EQ(created->set_aside, aside);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{aside, std::string(kSigningKeyFileName)}));
  EXPECT_EQ(file_text(dir / aside), R"({"agents":{}})");
  // The file was put there with mode 0644, so setting it aside also tightens its mode.
  EXPECT_EQ(file_mode(dir / aside), 0600u);
  EXPECT_NE(set_aside_warning(aside).find(aside), std::string::npos);

  // The next call finds the key; nothing more is set aside.
  const auto again = load_or_create_signing_key(dir, false, false, quorlane::fs::Os::system());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->set_aside);
  EXPECT_EQ(again->key.key, created->key.key);
}

TEST(SigningKey, RacingProcessesAgreeOnOneKey) {
  // One round could pass by luck of timing, so the race is run five times, each in a fresh
  // directory.
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    const stdfs::path dir = tmp / "state";
    // Each child waits for "go", so both are running before either starts. The exit codes tell a
    // broken channel (2) from a failed key call (1).
    const auto creator = [&](testing::ChildChannel& channel) {
      if (channel.receive() != "go") return 2;
      auto key = load_or_create_signing_key(dir, false, false, quorlane::fs::Os::system());
      if (!key) return 1;
      channel.send(key->key.generation);
      return 0;
    };
    auto first = testing::ChildProcess::start(creator);
    auto second = testing::ChildProcess::start(creator);
    first.send("go");
    second.send("go");
    const auto a = first.receive();
    const auto b = second.receive();
    ASSERT_TRUE(first.wait().ok());
    ASSERT_TRUE(second.wait().ok());
    // A child that fails sends nothing, so both answers must be present before they are compared.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(kSigningKeyFileName)});
    // The agreed generation must also be the one on disk; otherwise both could hold a key that
    // later calls would not find.
    EXPECT_EQ(load_signing_key(dir / kSigningKeyFileName, quorlane::fs::Os::system())->generation, *a);
  }
}

// Fails the chosen call once the temporary file exists.
class FailingOs final : public fs::Os {
 public:
  enum class Step { write, fsync, link };
  explicit FailingOs(Step step) : step_(step) {}
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // The comma expression sets errno and then yields -1, which is how the real call reports
    // failure.
    if (step_ == Step::write) return errno = ENOSPC, -1;
    return Os::write(fd, data, size);
  }
  int fsync(int fd) override {
    if (step_ == Step::fsync) return errno = EIO, -1;
    return Os::fsync(fd);
  }
  int link(const char* from, const char* to) override {
    // EIO and not EEXIST, which would mean that the name is taken, as when another process creates
    // the key first.
    if (step_ == Step::link) return errno = EIO, -1;
    return Os::link(from, to);
  }

 private:
  Step step_;
};

TEST(SigningKey, AFailedCreationLeavesNoTemporary) {
  for (auto step : {FailingOs::Step::write, FailingOs::Step::fsync, FailingOs::Step::link}) {
    TempDir tmp;
    FailingOs os(step);
    EXPECT_EQ(load_or_create_signing_key(tmp.path(), false, false, os).error(), trust_invalid());
    // The directory itself exists, so an empty list means that neither a temporary nor a partly
    // written key remains.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorlane::agent
