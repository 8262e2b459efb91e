/*
 * Checks the setting that moves the router to another loopback port: parsing the address, loading
 * and storing the override file, and spotting an access-denied token in a log line. An accepted
 * address is brought to one canonical text, and that text is compared with the factory address to
 * decide whether an override exists at all. Storing the factory address therefore removes the
 * file, and loading without a file gives the factory configuration.
 */
#include "desktop/state/listen_override.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::listen_override {
namespace {

using testing::file_mode;
using testing::file_text;
using testing::put_file;
using testing::TempDir;

TEST(ListenOverride, ParsesOnlyTheExactLoopbackForm) {
  // Outer whitespace is removed before the check, including the Unicode spaces U+3000 and U+00A0,
  // and the result is the bare address.
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"}, {" 127.0.0.1:1\t", "127.0.0.1:1"},
      {"127.0.0.1:65535", "127.0.0.1:65535"}, {"\u3000127.0.0.1:80\u00a0", "127.0.0.1:80"}};
  for (auto [text, canonical] : accepted) {
    auto parsed = parse_exact_loopback_listen(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, canonical);
  }
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"127.0.0.1:08080", "listen port must be between 1 and 65535"},
      {"127.0.0.1:+80", "listen port must be between 1 and 65535"},
      {"127.0.0.1:", "listen port must be between 1 and 65535"},
      {"127.0.0.1:0", "listen port must be between 1 and 65535"},
      {"127.0.0.1:65536", "listen port must be between 1 and 65535"},
      {"127.0.0.1:99999999999999999999", "listen port must be between 1 and 65535"},
      {"127.0.0.1:80 80", "listen port must be between 1 and 65535"},
      {"127.0.0.2:8080", "listen override must be 127.0.0.1:<port>"},
      {"localhost:8080", "listen override must be 127.0.0.1:<port>"},
      {"[::1]:8080", "listen override must be 127.0.0.1:<port>"},
      {"", "listen override must be 127.0.0.1:<port>"},
  };
  for (auto [text, message] : refused) {
    auto parsed = parse_exact_loopback_listen(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
  EXPECT_EQ(*listen_from_port(443), "127.0.0.1:443");
  // Port 0 fits the integer type but is no usable port, and is refused as a bad parameter.
  EXPECT_EQ(listen_from_port(0).error().code(), "INVALID_PARAMS");
}

TEST(ListenOverride, AccessDeniedTokenMustStandAlone) {
  EXPECT_TRUE(line_has_access_denied("start failed listen_refusal=access_denied os_error=13"));
  EXPECT_TRUE(line_has_access_denied("a\tlisten_refusal=access_denied\tb"));
  // The token has to end at whitespace or at the end of the line; a quote or semicolon attached to
  // it makes it a different token.
  EXPECT_FALSE(line_has_access_denied("listen_refusal=access_denied;"));
  EXPECT_FALSE(line_has_access_denied("\"listen_refusal=access_denied\""));
}

TEST(ListenOverride, LoadsTheFile) {
  struct Case {
    std::string_view content;  // empty: no file
    std::optional<std::string> listen;  // nothing: error with `message`
    bool overridden = false;
    std::string_view message;
  };
  // The file is read strictly: an unknown member, a repeated one, a missing one or trailing text
  // makes it corrupt. A two-element array with the fields in order is accepted as well. A file
  // that holds the factory address loads, but does not count as overridden.
  const Case cases[] = {
      {"", "127.0.0.1:19099", false, ""},
      {R"({"schema_version":1,"listen_addr":" 127.0.0.1:8080 "})", "127.0.0.1:8080", true, ""},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:19099"})", "127.0.0.1:19099", false, ""},
      {R"([1,"127.0.0.1:9000"])" "\n", "127.0.0.1:9000", true, ""},
      {R"({"schema_version":2,"listen_addr":"127.0.0.1:8080"})", std::nullopt, false,
       "desktop listen override is incompatible"},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:8080","note":"x"})", std::nullopt, false,
       "desktop listen override is corrupt"},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:8080","listen_addr":"127.0.0.1:8081"})",
       std::nullopt, false, "desktop listen override is corrupt"},
      {R"({"schema_version":1})", std::nullopt, false, "desktop listen override is corrupt"},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:08080"})", std::nullopt, false,
       "desktop listen override is corrupt"},
      {R"({"schema_version":1,"listen_addr":"localhost:8080"})", std::nullopt, false,
       "desktop listen override is corrupt"},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:8080"} x)", std::nullopt, false,
       "desktop listen override is corrupt"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.content.empty()) put_file(dir / "listen-override.json", c.content);
    auto config = load_configured(dir.path(), quorlane::fs::Os::system());
    // A bad file is reported to the caller; it does not quietly fall back to the factory address.
    if (!c.listen) {
      ASSERT_FALSE(config) << c.content;
      EXPECT_EQ(config.error().code(), "LISTEN_OVERRIDE_INVALID");
      EXPECT_EQ(config.error().message(), c.message) << c.content;
      continue;
    }
    ASSERT_TRUE(config) << c.content << ": " << config.error().message();
    EXPECT_EQ(config->listen_addr, *c.listen);
    EXPECT_EQ(config->factory_default, "127.0.0.1:19099");
    EXPECT_EQ(config->overridden, c.overridden);
  }
  TempDir dir;
  // A directory in place of the file exists but cannot be read, so it must not be taken for "no
  // override".
  std::filesystem::create_directory(dir / "listen-override.json");
  EXPECT_EQ(load_configured(dir.path(), quorlane::fs::Os::system()).error().message(), "desktop listen override is unreadable");
}

TEST(ListenOverride, StoresAndClears) {
  TempDir dir;
  // Neither directory exists yet; storing has to create both.
  const auto data = dir / "nested" / "data";
  auto stored = store_override(data, "127.0.0.1:8080", quorlane::fs::Os::system());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->overridden);
  EXPECT_EQ(file_text(data / "listen-override.json"),
            "{\n  \"schema_version\": 1,\n  \"listen_addr\": \"127.0.0.1:8080\"\n}");
  EXPECT_EQ(file_mode(data / "listen-override.json"), 0600);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), 1);  // no temporary
  // Reads the stored file back, so this covers the round trip as well as the member names and
  // their order.
  EXPECT_EQ(json::write(ListenConfig::json_schema().write(*load_configured(data, quorlane::fs::Os::system()))),
            R"({"listen_addr":"127.0.0.1:8080","factory_default":"127.0.0.1:19099","overridden":true})");

  EXPECT_EQ(store_override(data, "localhost:1", quorlane::fs::Os::system()).error().code(), "INVALID_PARAMS");
  // The factory address removes the file, and succeeds when there is none.
  EXPECT_EQ(*store_override(data, "127.0.0.1:19099", quorlane::fs::Os::system()), ListenConfig::factory());
  EXPECT_FALSE(std::filesystem::exists(data / "listen-override.json"));
  // The file is already gone here, so this is the case with nothing to remove; clear_override
  // below meets the same one.
  EXPECT_EQ(*store_override(data, "127.0.0.1:19099", quorlane::fs::Os::system()), ListenConfig::factory());
  EXPECT_EQ(*clear_override(data), ListenConfig::factory());
}

}  // namespace
}  // namespace quorlane::desktop::listen_override
