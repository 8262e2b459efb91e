// The page's bridge without a display: command dispatch through the shell (against the
// recording fake), the messages the page posts, what the scheme serves and the event script.

#include "desktop/shell/bridge.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "desktop/shell/fake_shell.h"
#include "desktop/shell/web_assets.h"
#include "desktop/state/app_log.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::shell {
namespace {

using testing::FakeShell;

// The first two tests go through FakeShell, which keeps one answer slot per invoke call, numbered
// from 0 in call order; the others call the bridge's free functions directly with literal input.
// Most checks compare a whole result, often as written JSON, so a changed member order or wording
// shows up as a failure. The download placement and page process tests also work on real files in
// a temporary directory, and the latter installs a log for the whole process that it must take out
// again.
TEST(ShellDispatch, KnownCommandsAreAnsweredAndOthersRejectedWithTheShellsText) {
  FakeShell shell;
  // Declared outside the handler so the test can join it. A std::thread destroyed while still
  // joinable ends the program, so an early return must not come between its start and the join.
  std::thread worker;
  // The returned bool says whether the command was taken: after true the handler owes a reply, now
  // or later, and after false the dispatcher writes the refusal itself.
  shell.set_invoke_handler([&](Invocation& invocation) {
    if (invocation.command == "echo") {
      invocation.reply({true, invocation.args});
      return true;
    }
    // The invocation is only a reference here, so the reply function is moved into the thread,
    // which then needs nothing of the dispatcher's after the return.
    if (invocation.command == "later") {
      // Answered from another thread after the dispatcher returned.
      worker = std::thread([reply = std::move(invocation.reply)] { reply({false, json::Value("busy")}); });
      return true;
    }
    return false;
  });
  json::Value args = json::Object{};
  args.set("n", 1);
  shell.invoke("echo", args);
  // Command names are compared exactly: "Echo" does not match "echo", so the handler returns
  // false.
  shell.invoke("Echo", json::Object{});
  shell.invoke("no_such_command", json::Object{});
  shell.invoke("later", json::Object{});
  // The join must come before slot 3 is read, since until the thread has replied that slot is
  // empty.
  worker.join();

  // An empty answer means either no such slot or no reply yet, so each ASSERT guards the
  // dereference after it.
  ASSERT_TRUE(shell.answer(0));
  EXPECT_TRUE(shell.answer(0)->ok);
  EXPECT_EQ(shell.answer(0)->value, args);
  ASSERT_TRUE(shell.answer(1));
  EXPECT_FALSE(shell.answer(1)->ok);
  EXPECT_EQ(shell.answer(1)->value, json::Value("unknown command: Echo"));
  ASSERT_TRUE(shell.answer(2));
  EXPECT_EQ(shell.answer(2)->value, json::Value("unknown command: no_such_command"));
  ASSERT_TRUE(shell.answer(3));
  EXPECT_FALSE(shell.answer(3)->ok);
  EXPECT_EQ(shell.answer(3)->value, json::Value("busy"));
}

// The handler is an empty std::function here, and calling one throws, so dispatch has to notice
// that and refuse the command by itself.
TEST(ShellDispatch, WithoutHandlerEveryCommandIsUnknown) {
  FakeShell shell;
  shell.invoke("router_status", json::Object{});
  ASSERT_TRUE(shell.answer(0));
  EXPECT_EQ(shell.answer(0)->value, json::Value("unknown command: router_status"));
}

TEST(BridgeMessage, ReadStrictly) {
  auto good = read_message(R"({"cmd":"router_logs","args":{"limit":5}})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->command, "router_logs");
  EXPECT_EQ(json::write(good->args), R"({"limit":5})");

  // Leaving out the arguments is allowed and gives an object, whereas an explicit null is refused
  // in the table below.
  auto bare = read_message(R"({"cmd":"poll_snapshot"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->args.is_object());

  struct Case {
    const char* text;
    const char* error;
  };
  // A repeated top-level member is reported as a JSON failure, not with a message of its own. An
  // unknown member is refused even when the command is otherwise complete.
  const Case refused[] = {
      {"", "message is not JSON"},
      {"[]", "message is not an object"},
      {R"({"args":{}})", "message has no command name"},
      {R"({"cmd":7})", "command name is not a string"},
      {R"({"cmd":"x","args":[1]})", "arguments are not an object"},
      {R"({"cmd":"x","args":null})", "arguments are not an object"},
      {R"({"cmd":"x","extra":1})", "unknown message member extra"},
      {R"({"cmd":"x","cmd":"y"})", "message is not JSON"},
      {R"({"cmd":"x","args":{},"args":{}})", "message is not JSON"},
  };
  // Only the start of each error is compared, which leaves room for detail after it.
  for (const Case& c : refused) {
    auto message = read_message(c.text);
    ASSERT_FALSE(message) << c.text;
    EXPECT_TRUE(message.error().starts_with(c.error)) << c.text << " -> " << message.error();
  }
}

TEST(BridgeMessage, CarriesLargeArgumentsAndLeavesRepeatedArgumentKeysToTheDispatcher) {
  // The workbench's 20 MiB image travels as an array of byte values: up to four bytes each.
  const std::string content(80 * 1024 * 1024, 'x');
  // 20 MiB at four bytes each, as in "255,", makes 80 MiB, or 83,886,080 bytes. One string of that
  // length takes the array's place, so the size limit must admit it plus the text around it.
  auto large = read_message(R"({"cmd":"workbench_import_bytes","args":{"content":")" + content + "\"}}");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->args.find("content")->as_string().size(), content.size());

  // Both "limit" members survive, hence the size of 2. The same repetition at the top level of a
  // message is refused as not JSON.
  auto repeated = read_message(R"({"cmd":"app_logs","args":{"limit":1,"limit":2}})");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->args.as_object().size(), 2u);

  auto over = read_message(std::string(kMaxMessageBytes + 1, ' '));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("message is not JSON")) << over.error();
}

TEST(BridgeMessage, TheImageCommandsByteArrayIsTakenOutOfItsArguments) {
  struct Case {
    std::string text;
    std::string at;  // where the bytes were taken; empty: the arguments hold them as values
  };
  // The path follows the nesting, with an index for an array element: the first element of
  // "request" gives /args/request/0. In the second and fourth cases the arguments come before the
  // command name, and the outcome must not depend on that order.
  const Case cases[] = {
      {R"({"cmd":"workbench_import_bytes","args":{"request":{"bytes":[137,80,255]}}})", "/args/request/bytes"},
      {R"({"args":{"request":[[137,80,255]]},"cmd":"workbench_import_bytes"})", "/args/request/0"},
      // Another command's arguments are read as sent, its name first or last.
      {R"({"cmd":"workbench_quote_asset","args":{"request":{"bytes":[137,80,255]}}})", ""},
      {R"({"args":{"request":{"bytes":[137,80,255]}},"cmd":"workbench_send"})", ""},
  };
  for (const Case& c : cases) {
    auto message = read_message(c.text);
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->bytes.at, c.at) << c.text;
    const json::Value* request = message->args.find("request");
    ASSERT_NE(request, nullptr);
    // Fetches the place where the byte array stood, for either shape of "request": element 0 of an
    // array, or the member "bytes" of an object.
    const json::Value& bytes = request->is_array() ? request->as_array().at(0) : *request->find("bytes");
    if (c.at.empty()) {
      EXPECT_EQ(bytes, json::Value(json::Array{json::Value(137), json::Value(80), json::Value(255)})) << c.text;
    } else {
      // 137 is 0x89, 80 is the letter P and 255 is 0xff. P is no hex digit, so it ends the first
      // escape in the literal.
      EXPECT_EQ(message->bytes.bytes, "\x89P\xff") << c.text;
      // An empty array stays where the bytes were, so the arguments keep their shape.
      EXPECT_EQ(bytes, json::Value(json::Array{})) << c.text;
    }
  }
  // The message is still read strictly.
  EXPECT_FALSE(read_message(R"({"cmd":"workbench_import_bytes","args":{"request":{"bytes":[1,]}}})"));
}

TEST(BridgeScheme, ServesOnlyTheEmbeddedFilesOfTheApplicationsOrigin) {
  struct Case {
    const char* uri;
    const char* path;
    int status;
    const char* mime;
  };
  // The path is passed separately and lacks the query. An empty path and "/" both mean the index.
  // Dot segments and doubled slashes are not resolved but looked up as they stand, hence 404,
  // while a wrong scheme or host gives 403 even for a file that exists.
  const Case cases[] = {
      {"quorlane://app/index.html", "/index.html", 200, "text/html"},
      {"quorlane://app/", "/", 200, "text/html"},
      {"quorlane://app", "", 200, "text/html"},
      {"quorlane://app/main.js?v=1", "/main.js", 200, "text/javascript"},
      {"quorlane://app/style.css", "/style.css", 200, "text/css"},
      {"quorlane://app/missing.js", "/missing.js", 404, "text/plain"},
      {"quorlane://app/../index.html", "/../index.html", 404, "text/plain"},
      {"quorlane://app/./index.html", "/./index.html", 404, "text/plain"},
      {"quorlane://app//index.html", "//index.html", 404, "text/plain"},
      {"quorlane://other/index.html", "/index.html", 403, "text/plain"},
      {"quorlane://app.evil/index.html", "/index.html", 403, "text/plain"},
      {"quorlane://app@evil/index.html", "/index.html", 403, "text/plain"},
      {"https://app/index.html", "/index.html", 403, "text/plain"},
  };
  for (const Case& c : cases) {
    const Served served = serve(c.uri, c.path);
    EXPECT_EQ(served.status, c.status) << c.uri;
    EXPECT_EQ(served.mime, c.mime) << c.uri;
  }
  const Served index = serve("quorlane://app/", "/");
  EXPECT_NE(index.body.find("<title>HalverineRouter 控制台</title>"), std::string_view::npos);
  EXPECT_EQ(index.body, find_web_asset("index.html")->bytes);
}

TEST(BridgeScheme, PolicyKeepsThePageToItsOwnOrigin) {
  // With no script-src directive, scripts fall under default-src 'self', which permits neither
  // inline scripts nor eval. That is why the absence of script-src is checked below, and why
  // 'unsafe-inline' belongs to style-src alone.
  const std::string_view policy = content_security_policy();
  for (const char* directive : {"default-src 'self'", "img-src 'self' image-asset:", "frame-src 'none'",
                                "object-src 'none'", "style-src 'self' 'unsafe-inline'"}) {
    EXPECT_NE(policy.find(directive), std::string_view::npos) << directive;
  }
  // Inline scripts are not allowed anywhere.
  EXPECT_EQ(policy.find("script-src"), std::string_view::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string_view::npos);
}

// Only a blob the application's own page made is saved as a download, under a plain file name.
TEST(BridgeDownload, OnlyThePagesOwnBlobsUnderAPlainName) {
  struct Case {
    std::string_view uri, page;
    bool download;
  } cases[] = {
      {"blob:quorlane://app/6f0c1a2e-4d1b-4b8e-9a55-1f2d3c4b5a69", "quorlane://app/index.html", true},
      {"blob:null/6f0c1a2e", "quorlane://app/index.html", true},
      {"blob:quorlane://app/6f0c1a2e", "https://example.com/", false},
      {"blob:quorlane://app/6f0c1a2e", "", false},
      {"https://example.com/file.json", "quorlane://app/index.html", false},
      {"quorlane://app/index.html", "quorlane://app/index.html", false},
      {"data:application/json,{}", "quorlane://app/index.html", false},
  };
  // Both arguments count: the same blob address is accepted on the application's page and refused
  // on another page or an empty one. A blob:null address names no origin, so there only the page
  // tells where it belongs.
  for (const Case& c : cases) EXPECT_EQ(is_page_download(c.uri, c.page), c.download) << c.uri << " on " << c.page;

  // The name is what follows the last slash or backslash, so "dir\name.json" gives "name.json". If
  // nothing is left, as with "a/", or only "..", the name becomes "download". A leading dot is
  // kept.
  for (const auto& [suggested, name] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"HalverineRouter-model-config.json", "HalverineRouter-model-config.json"},
           {"../../.bashrc", ".bashrc"},
           {"/etc/passwd", "passwd"},
           {"dir\\name.json", "name.json"},
           {"", "download"},
           {"a/", "download"},
           {"..", "download"}}) {
    EXPECT_EQ(download_file_name(suggested), name) << suggested;
  }
}

TEST(BridgeDownload, AFailedSaveTellsThePageWhyInTheSystemsWords) {
  // The reason is the text after the last colon and space; the second path contains ": " itself,
  // so cutting at the first would leave part of the path. A final period and newline are dropped
  // and the first letter is lowered, but "EACCES" keeps its capitals.
  for (const auto& [message, reason] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"Error opening file \u201c/home/u/ro/model.json\u201d: Permission denied", "permission denied"},
           {"Error opening file \u201c/a: b/model.json\u201d: No such file or directory", "no such file or directory"},
           {"Error writing to file: No space left on device.\n", "no space left on device"},
           {"Read-only file system", "read-only file system"},
           {"EACCES", "EACCES"},
           {"", ""},
           {"x: ", ""}}) {
    EXPECT_EQ(download_failure_reason(message), reason) << message;
  }
  // The cause is passed as code, then reason, but written with the reason first. An empty code,
  // cause or path is left out of the JSON altogether.
  EXPECT_EQ(json::write(download_outcome("failed", {}, {"permission_denied", "permission denied"})),
            R"({"status":"failed","reason":"permission denied","reason_code":"permission_denied"})");
  EXPECT_EQ(json::write(download_outcome("failed", {}, {"", "no random source"})),
            R"({"status":"failed","reason":"no random source"})");
  EXPECT_EQ(json::write(download_outcome("failed")), R"({"status":"failed"})");
  EXPECT_EQ(json::write(download_outcome("saved", "/home/u/m.json")), R"({"status":"saved","path":"/home/u/m.json"})");
}

// A finished download is moved where the user chose, replacing a file there whole; a place that
// cannot take it keeps what it held and the page learns why. The private copy goes either way.
TEST(BridgeDownload, AFinishedDownloadIsPlacedWhereTheUserChoseOrSaysWhyNot) {
  testing::TempDir dir;
  const auto written = dir / "private.part";
  struct Case {
    std::filesystem::path target;
    std::string_view payload;
  } cases[] = {
      {dir / "model.json", R"({"status":"saved","path":"$DIR/model.json"})"},
      {dir / "no-such-folder/model.json",
       R"({"status":"failed","reason":"no such file or directory","reason_code":"no_such_folder"})"},
      {dir / "a-file/model.json", R"({"status":"failed","reason":"not a directory","reason_code":"cannot_create_file"})"},
      {"/proc/quorlane-model.json",
       R"({"status":"failed","reason":"no such file or directory","reason_code":"cannot_create_file"})"},
  };
  // The older file makes the first case a replacement. The plain file "a-file" is used as a folder
  // by the third case, which makes the system answer "not a directory".
  testing::put_file(dir / "model.json", "the user's older file");
  testing::put_file(dir / "a-file", "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    // Written anew for each case, because placing removes the private copy whether it succeeds or
    // fails.
    testing::put_file(written, R"({"version":1})");
    std::string payload(c.payload);
    // The temporary directory is known only at run time, so the expected text carries a marker of
    // four characters that is replaced here; payloads without it stay as they are.
    if (const auto at = payload.find("$DIR"); at != std::string::npos) payload.replace(at, 4, dir.path().string());
    // The second and fourth cases share the system's reason but differ in code: "no_such_folder"
    // when the parent folder is missing, "cannot_create_file" when /proc exists but takes no new
    // file.
    EXPECT_EQ(json::write(place_download(written, c.target, quorlane::fs::Os::system())), payload);
    EXPECT_FALSE(std::filesystem::exists(written));
  }
  EXPECT_EQ(testing::file_text(dir / "model.json"), R"({"version":1})");
  EXPECT_EQ(testing::file_text(dir / "a-file"), "kept");
  // No dot-named file may remain in the chosen folder, after success or failure.
  EXPECT_EQ(testing::count_prefix(dir.path(), "."), 0u);
  // Nothing that WebKit wrote: nothing is placed, and that is no fault of the user's folder (the
  // system's words, no cause).
  EXPECT_EQ(json::write(place_download(dir / "gone.part", dir / "other.json", quorlane::fs::Os::system())),
            R"({"status":"failed","reason":"no such file or directory"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.json"));
}

// Every end of the page's web process reaches the application log, a crash loop's included, with
// what the shell did about it; standard error gets the same in words.
TEST(BridgePageProcess, EachEndIsRecordedInTheApplicationLog) {
  testing::TempDir dir;
  auto log = app_log::AppLog::create(dir.path());
  ASSERT_TRUE(log.has_value());
  app_log::install(*log);
  // The flag says whether the page was loaded again. The third crash, with false, is the point
  // where the shell stops reloading.
  const std::vector<std::pair<PageProcessEnd, bool>> ends = {
      {PageProcessEnd::Crashed, true}, {PageProcessEnd::Crashed, true}, {PageProcessEnd::Crashed, false},
      {PageProcessEnd::MemoryLimit, true}, {PageProcessEnd::Ended, true}};
  std::vector<std::string> said;
  for (const auto& [why, reloaded] : ends) said.push_back(page_process_ended(why, reloaded));
  app_log::flush();
  // Asks for more than the five records expected, so a surplus one would show in the size check.
  // They come back oldest first, which lets the loop match them to the ends by index.
  const auto records = app_log::recent(10);
  // Takes the log out of the process-wide slot before the test ends, so later tests do not write
  // to a log whose directory is gone.
  app_log::install(nullptr);

  EXPECT_EQ(said[0], "the page's web process crashed; loading the page again");
  EXPECT_EQ(said[2], "the page's web process crashed again before the page loaded; not loading it again");
  EXPECT_EQ(said[3], "the page's web process exceeded its memory limit; loading the page again");
  ASSERT_EQ(records.size(), ends.size());
  const std::string_view codes[] = {"WEB_PROCESS_CRASHED", "WEB_PROCESS_CRASHED", "WEB_PROCESS_CRASHED",
                                    "WEB_PROCESS_MEMORY_LIMIT", "WEB_PROCESS_ENDED"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const app_log::AppLogRecord& r = records[i];
    EXPECT_EQ(r.event, "app.page_process_ended");
    EXPECT_EQ(r.level, "error");
    EXPECT_EQ(r.component, "lifecycle");
    EXPECT_EQ(r.outcome, "failure");
    EXPECT_EQ(r.stage, "window");
    EXPECT_EQ(r.code, codes[i]);
    EXPECT_EQ(r.detail.at("result"), ends[i].second ? "reloaded" : "not_reloaded");
  }
}

TEST(BridgeScripts, RepliesAndEventsAreJsonThePageReads) {
  EXPECT_EQ(reply_text({true, json::Value(nullptr)}), R"({"ok":true,"value":null})");
  json::Value error = json::Object{};
  error.set("code", "OPERATION_IN_PROGRESS");
  EXPECT_EQ(reply_text({false, error}), R"({"ok":false,"value":{"code":"OPERATION_IN_PROGRESS"}})");

  json::Value payload = json::Object{};
  payload.set("text", "</script>\"\n\u2028");
  // The quote and newline are escaped as in JSON, while "</script>" and U+2028 pass through
  // unchanged. The check before the call makes the script do nothing while the page has not
  // defined its receiver.
  EXPECT_EQ(event_script("router-poll-snapshot", payload),
            "window.__quorlane_deliver && window.__quorlane_deliver(\"router-poll-snapshot\","
            "{\"text\":\"</script>\\\"\\n\u2028\"});");
  // The event name is quoted like the payload, so a quote inside it cannot end the string early,
  // and a null payload is still passed as an argument.
  EXPECT_EQ(event_script("a\"b", nullptr),
            "window.__quorlane_deliver && window.__quorlane_deliver(\"a\\\"b\",null);");
}

}  // namespace
}  // namespace quorlane::desktop::shell
