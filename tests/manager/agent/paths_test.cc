/*
 * Checks the chain that leads to an agent's settings: the home folder is resolved from an
 * environment, the agents' file paths are derived from it, and a file is read and then decoded.
 * The path functions take the home folder and an override as arguments, so only the two process
 * environment tests touch real variables. The readers run against real files in a temporary
 * folder, since size limits, directories and pipes matter there. The decoders and the comment
 * stripper work on plain text, and the last test joins them: text is stripped first and must then
 * pass the strict object decoder.
 */
#include "manager/agent/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "fake_environment.h"
#include "test_files.h"

namespace quorlane::agent {
namespace {

namespace fs = std::filesystem;
using quorlane::testing::FakeEnvironment;
using quorlane::testing::TempDir;
using quorlane::testing::write_file;

// One fake environment is changed step by step: HOME wins while it holds text, the account
// database is the fallback, and with both empty the result is an error text rather than an empty
// path.
TEST(AgentPaths, HomeComesFromHomeThenTheAccountDatabase) {
  FakeEnvironment env;
  env.home_from_accounts = "/home/from-passwd";
  EXPECT_EQ(resolve_home(env), fs::path("/home/from-passwd"));
  env.variables["HOME"] = "/home/from-env";
  EXPECT_EQ(resolve_home(env), fs::path("/home/from-env"));
  // An empty HOME counts as not set, so resolving goes on to the account database, which has
  // nothing to offer here either.
  env.variables["HOME"] = "";
  env.home_from_accounts = "";
  EXPECT_EQ(resolve_home(env), std::unexpected(std::string("resolve user home directory")));
}

// Works on the real process environment. The byte FF can never occur in UTF-8, while C3 A9 is a
// valid two-byte character, so only the first value is dropped.
TEST(AgentPaths, ProcessEnvironmentReadsInvalidUtf8AsEmpty) {
  ::setenv("QUORLANE_AGENT_TEST_BAD", "\xFF\xFE", 1);
  ::setenv("QUORLANE_AGENT_TEST_GOOD", "/x/caf\xC3\xA9", 1);
  const auto env = process_environment();
  EXPECT_EQ(env->variable("QUORLANE_AGENT_TEST_BAD"), "");
  EXPECT_EQ(env->variable("QUORLANE_AGENT_TEST_GOOD"), "/x/caf\xC3\xA9");
  // A variable that is not set reads as empty too, so a caller cannot tell it from one with
  // invalid bytes.
  EXPECT_EQ(env->variable("QUORLANE_AGENT_TEST_UNSET"), "");
  EXPECT_FALSE(env->account_home().empty());
  ::unsetenv("QUORLANE_AGENT_TEST_BAD");
  ::unsetenv("QUORLANE_AGENT_TEST_GOOD");
}

TEST(AgentPaths, HomeIsUsedAsGivenEvenWhenItIsNotUtf8) {
  // A path is bytes: HOME is taken as it is, never replaced by the account database's home.
  const char* saved = std::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  const std::string before = saved == nullptr ? std::string() : std::string(saved);
  const auto env = process_environment();
  // A stray FF, a valid two-byte character, and a C3 cut off before its second byte: all three
  // must come back byte for byte, unlike values read through variable().
  for (const char* home : {"/tmp/h\xFFme", "/tmp/caf\xC3\xA9", "/tmp/\xC3"}) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(resolve_home(*env), fs::path(home)) << home;
  }
  ::setenv("HOME", "", 1);
  // The same env object sees each new HOME, and an empty one falls back to the account's home.
  EXPECT_EQ(resolve_home(*env), fs::path(env->account_home()));
  if (saved != nullptr) {
    ::setenv("HOME", before.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(AgentPaths, ClaudeAndCodexLocations) {
  const fs::path home = "/home/dev";
  // An empty second argument means no override, which gives the default folder under home. Any
  // other text replaces that folder and is not joined to home, so a relative one stays relative.
  EXPECT_EQ(claude_paths(home, "").primary, "/home/dev/.claude/settings.json");
  EXPECT_FALSE(claude_paths(home, "").auth);
  EXPECT_EQ(claude_paths(home, "rel/dir").primary, "rel/dir/settings.json");
  EXPECT_EQ(claude_paths(home, "~/x").primary, "~/x/settings.json");  // never expanded

  // Here there are two files, and both follow the same folder, be it the default or the override.
  const AgentPaths codex = codex_paths(home, "");
  EXPECT_EQ(codex.primary, "/home/dev/.codex/config.toml");
  EXPECT_EQ(codex.auth, fs::path("/home/dev/.codex/auth.json"));
  EXPECT_EQ(codex_paths(home, "/opt/codex").auth, fs::path("/opt/codex/auth.json"));
}

TEST(AgentPaths, OpencodeChoosesAnExistingRegularFile) {
  TempDir home;
  const fs::path dir = home / ".config/opencode";
  EXPECT_EQ(opencode_paths(home.path(), "", "").primary, dir / "opencode.json");  // neither exists

  write_file(dir / "opencode.jsonc", "{}");
  // The .jsonc file is taken only because no regular opencode.json stands beside it; further down
  // both exist and opencode.json wins.
  EXPECT_EQ(opencode_paths(home.path(), "", "").primary, dir / "opencode.jsonc");

  fs::create_directory(dir / "opencode.json");  // a directory is not a candidate
  EXPECT_EQ(opencode_paths(home.path(), "", "").primary, dir / "opencode.jsonc");
  // Frees the name for the symbolic link made next.
  fs::remove(dir / "opencode.json");

  write_file(home / "real.json", "{}");
  fs::create_symlink(home / "real.json", dir / "opencode.json");  // followed
  EXPECT_EQ(opencode_paths(home.path(), "", "").primary, dir / "opencode.json");

  // A custom file is returned as given: it need not exist and its spelling is kept.
  EXPECT_EQ(opencode_paths(home.path(), "/x/custom.JSONC", "").primary, "/x/custom.JSONC");
  EXPECT_FALSE(opencode_paths(home.path(), "", "").auth);
}

TEST(AgentPaths, PathTextReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/home/caf\xC3\xA9/.claude"), "/home/caf\xC3\xA9/.claude");
  // Each bad byte gets its own replacement character, EF BF BD: FF is never valid, and C3 is
  // followed by a slash where a continuation byte must stand.
  EXPECT_EQ(path_text("/home/\xFF\xC3/x"), "/home/\xEF\xBF\xBD\xEF\xBF\xBD/x");
}

TEST(AgentPaths, JsoncExtension) {
  // Only the last extension of the file name counts, in lower case. A dot in a folder's name does
  // not matter, and a bare .jsonc counts although std::filesystem sees no extension in such a
  // name.
  const std::pair<const char*, bool> cases[] = {
      {"/x/custom.jsonc", true},  {"/x/custom.JSONC", false}, {"/x/custom.json", false},
      {"/x.jsonc/custom", false}, {"opencode.jsonc", true},   {"/x/jsonc", false},
      {"/x/a.b.jsonc", true},     {"/x/.jsonc", true},
  };
  for (const auto& [path, jsonc] : cases) EXPECT_EQ(has_jsonc_extension(path), jsonc) << path;
}

TEST(ReadConfig, CapsTheSizeAtSixteenMebibytes) {
  TempDir dir;
  // Extending an empty file with ftruncate gives it the wanted size, read back as zeros, without
  // writing megabytes.
  const auto sized = [&](const char* name, off_t size) {
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  };
  // The limit is inclusive: exactly kMaxConfigBytes is read whole, one byte more is refused.
  const auto exact = read_config(sized("exact", kMaxConfigBytes), quorlane::fs::Os::system());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxConfigBytes);

  const auto over = read_config(sized("over", kMaxConfigBytes + 1), quorlane::fs::Os::system());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), config_too_large_error());
  EXPECT_EQ(over.error().message(), "configuration file is too large");

  // The recovery reader keeps the same limit on the same two files but reports a RecoveryReason
  // instead of a system error.
  EXPECT_EQ(read_recovery_config(dir / "exact", quorlane::fs::Os::system())->size(), kMaxConfigBytes);
  EXPECT_EQ(read_recovery_config(dir / "over", quorlane::fs::Os::system()), std::unexpected(RecoveryReason::oversized));
  EXPECT_EQ(read_recovery_config(dir / "missing", quorlane::fs::Os::system()), std::unexpected(RecoveryReason::unreadable));

  const auto missing = read_config(dir / "missing", quorlane::fs::Os::system());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  const auto directory = read_config(dir.path(), quorlane::fs::Os::system());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

TEST(ReadConfig, APipeFailsInsteadOfBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto read = read_config(dir / "fifo", quorlane::fs::Os::system());  // no writer: returns at once
  // Either an error or empty content will do; what counts is that the call returns, as a plain
  // blocking open of a pipe waits for a writer.
  EXPECT_TRUE(!read || read->empty());
}

TEST(DecodeJson, ObjectsWithByteOrderMarkDuplicatesAndDepth) {
  EXPECT_TRUE(decode_object("\xEF\xBB\xBF{\"a\":1}"));
  EXPECT_FALSE(decode_json_value("\xEF\xBB\xBF{}"));  // only the object reader drops the mark
  // Only one mark is dropped, so the second one is left in the text and breaks the syntax.
  EXPECT_FALSE(decode_object("\xEF\xBB\xBF\xEF\xBB\xBF{}"));
  EXPECT_TRUE(decode_json_value("[1,2]"));
  EXPECT_FALSE(decode_object("[1,2]"));
  EXPECT_FALSE(decode_object(""));
  EXPECT_FALSE(decode_object("{} x"));
  EXPECT_TRUE(decode_object("{}\r\n\t "));
  // 1e400 is beyond the largest double, about 1.8e308, and is refused rather than read as
  // infinity.
  EXPECT_FALSE(decode_object("{\"a\":1e400}"));
  EXPECT_FALSE(decode_object("{\"a\":\"\xFF\"}"));

  // With duplicate keys the last one wins: a ends as the object, not as 1.
  const auto last = decode_object(R"({"a":1,"a":{"b":true}})");
  ASSERT_TRUE(last);
  ASSERT_NE(last->find("a"), nullptr);
  EXPECT_TRUE(last->find("a")->is_object());

  // Builds depth levels, the innermost an object: nested(127) is 126 arrays around {}, the deepest
  // text accepted.
  const auto nested = [](int depth) {
    return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']');
  };
  EXPECT_TRUE(decode_json_value(nested(127)));
  EXPECT_FALSE(decode_json_value(nested(128)));
}

TEST(DecodeJson, RecoveryReasonsOfContent) {
  // No reason means the text decodes. Well-formed JSON of another type is unsupported_structure,
  // while broken text is syntax_invalid, and that includes an empty text and a trailing comma.
  const std::pair<const char*, std::optional<RecoveryReason>> cases[] = {
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"{\"a\":[1,{\"b\":null}]}", std::nullopt},
      {"[1,2]", RecoveryReason::unsupported_structure},
      {"\"text\"", RecoveryReason::unsupported_structure},
      {"null", RecoveryReason::unsupported_structure},
      {"", RecoveryReason::syntax_invalid},
      {"{", RecoveryReason::syntax_invalid},
      {"{\"a\":1,}", RecoveryReason::syntax_invalid},
  };
  for (const auto& [text, reason] : cases) {
    const auto decoded = decode_recovery_object(text);
    if (reason) {
      EXPECT_EQ(decoded, std::unexpected(*reason)) << text;
    } else {
      EXPECT_TRUE(decoded) << text;
    }
  }
}

TEST(StripJsonc, CommentsAndTrailingCommas) {
  // An out without a value means stripping fails, as it does for a block comment or a string that
  // is never closed.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {R"({"url": "http://x//y", /* note */ "list": [1, 2,], })",
       R"({"url": "http://x//y",  "list": [1, 2] })"},
      {"{\"a\": 1, // line\n\"b\": 2}", "{\"a\": 1, \n\"b\": 2}"},
      {"1/*x*/2", "12"},
      // A trailing comma stays trailing when a comment stands between it and the bracket.
      {"[1, /* c */ ]", "[1  ]"},
      {"{\"a\": 1, // last\n}", "{\"a\": 1 \n}"},
      {"[1, /* c */ 2]", "[1,  2]"},
      {"[1, /* open", std::nullopt},
      {"[1,\n\t\r ]", "[1\n\t\r ]"},
      {"[1,", "[1,"},
      {"[1,  ", "[1,  "},
      {"[1,x]", "[1,x]"},
      {R"({"a": "a \" , ] still string", })", R"({"a": "a \" , ] still string" })"},
      {R"(["\\", ])", R"(["\\" ])"},
      {"// only a comment", ""},
      {"/* a */ /* b */", " "},
      {"/* /* */ x", " x"},
      {"", ""},
      {"/* open", std::nullopt},
      {"{\"open", std::nullopt},
      {R"(["ends with backslash \")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_jsonc(c.in), c.out) << c.in;
}

TEST(StripJsonc, FixturesDecodeAfterStripping) {
  for (const char* name : {"opencode.jsonc", "opencode-commented.json"}) {
    const auto stripped = strip_jsonc(quorlane::testing::fixture(name));
    ASSERT_TRUE(stripped) << name;
    // Stripping must leave strict JSON, whatever the fixture's extension says; on failure the
    // stripped text is shown.
    EXPECT_TRUE(decode_object(*stripped)) << name << ":\n" << *stripped;
  }
}

}  // namespace
}  // namespace quorlane::agent
