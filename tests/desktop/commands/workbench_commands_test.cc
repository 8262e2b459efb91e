// The workbench's commands through the dispatcher's entry, against the recording shell and the
// real embedded manager with its router.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "desktop/commands/workbench_commands.h"
#include "desktop/workbench/image.h"
#include "desktop/workbench/testing.h"
#include "sandbox/relay.h"
#include "support/process.h"

namespace quorlane::desktop::commands {
namespace {

using testing::CommandSession;
using testing::CommandSite;
using testing::read_text;

// Sends workbench commands in as a name plus a JSON argument, then compares the reply, the emitted
// events, the log records and the store with what is expected. The plain tests each make their own
// CommandSession, while the road tests share a fixture that logs in and starts the router, because
// their sends have to get past the readiness checks. An argument that cannot be read comes back as
// a plain string, and a command body that fails comes back as an object with a code. The helpers
// and many of the assertions rest on that difference.
json::Value request(json::Object fields) { return json::Value(json::Object{{"request", json::Value(std::move(fields))}}); }

// Looks only at the value, so it gives the text of a success and of a refusal alike, and can serve
// both for exact comparisons and for failure messages.
std::string written(const shell::InvokeResult& r) { return json::write(r.value); }

// Only a failure that carries an object has a code. A refusal given as a plain string also yields
// "ok", so comparing with an expected code fails for it too. A failure object must have a "code"
// member, since the lookup is dereferenced unchecked.
std::string code_of(const shell::InvokeResult& r) {
  if (r.ok || !r.value.is_object()) return "ok";
  return r.value.find("code")->as_string();
}

// An absent reason and a JSON null both become the text "null", so a test can compare against one
// string when it expects no reason.
std::string reason_of(const shell::InvokeResult& r) {
  const json::Value* reason = r.value.find("reason");
  return reason == nullptr || reason->is_null() ? "null" : reason->as_string();
}

// The bytes of an image as the page sends them.
json::Value byte_array(std::string_view bytes) {
  // The cast matters where char is signed: the first byte of a PNG, 0x89, must go out as 137.
  // Without the cast it would be -119, which the import refuses as not being a byte.
  json::Array out;
  for (char c : bytes) out.emplace_back(static_cast<unsigned char>(c));
  return json::Value(std::move(out));
}

// Walks the value to its full depth and demands strictly ascending keys in each object, so a
// repeated key fails as well as a misplaced one. Scalars, empty arrays and empty objects count as
// sorted.
bool keys_sorted(const json::Value& v) {
  if (v.is_array()) {
    return std::all_of(v.as_array().begin(), v.as_array().end(), keys_sorted);
  }
  if (!v.is_object()) return true;
  const auto& m = v.as_object();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i > 0 && !(m[i - 1].key < m[i].key)) return false;
    if (!keys_sorted(m[i].value)) return false;
  }
  return true;
}

// Each case breaks the argument in one way and names the words the refusal must contain. The last
// call then shows that a complete positional request gets past the reader.
TEST(WorkbenchCommands, RequestsAreReadWholeBeforeAnyBodyRuns) {
  CommandSession s;
  // The log as it stands before the cases. Cutting this length off later leaves just what the
  // refused calls wrote, so start-up lines cannot disturb the check.
  const std::string before = s.log();
  struct Case {
    std::string command;
    json::Value args;
    std::string reason;  // a part of the refusal's text
  };
  // force_image has to stay last here: the pop_back below removes the final member to make the
  // request that lacks it.
  const json::Object send{{"conversation_id", json::Value("c")}, {"text", json::Value("hi")},
                          {"force_image", json::Value(false)}};
  json::Object extra = send;
  extra.push_back({"more", json::Value(1)});
  json::Object without_force = send;
  without_force.pop_back();
  const std::vector<Case> cases = {
      {"workbench_send", request(extra), "unknown member \"more\""},
      {"workbench_send", request(without_force), "required member is missing \"force_image\""},
      {"workbench_send", json::Value(json::Object{{"request", json::Value("x")}}), "struct SendRequest"},
      {"workbench_send", json::Value(json::Object{}), "missing"},
      {"workbench_regenerate", json::Value(json::Object{{"request", json::Value(1)}}), "struct RegenerateRequest"},
      {"workbench_select", json::Value(json::Object{{"request", json::Value(true)}}), "struct ConversationIdRequest"},
      {"workbench_set_options", request({{"conversation_id", json::Value("c")}, {"size", json::Value(5)}}), "size"},
      {"workbench_quote_asset", json::Value(json::Object{{"request", json::Value(json::Array{})}}),
       "struct QuoteAssetRequest"},
      {"workbench_save_asset", request({{"asset", json::Value("a")}}), "unknown member"},
      {"workbench_import_bytes", request({{"bytes", json::Value(json::Array{json::Value(1), json::Value(256)})}}),
       "/bytes/1"},
      {"workbench_import_bytes", request({{"bytes", json::Value(json::Array{json::Value(-1)})}}), "/bytes/0"},
      // The positional form holds every field, the optional ones included.
      {"workbench_send", json::Value(json::Object{{"request", json::Value(json::Array{json::Value("c"), json::Value("t"),
                                                                                        json::Value(true)})}}),
       "positional form has 3 values, expected 4"},
  };
  for (const Case& c : cases) {
    auto r = s.call(c.command, c.args);
    ASSERT_FALSE(r.ok) << c.command;
    // A string, not an object, shows that the refusal came from reading the argument and not from
    // the command's body.
    ASSERT_TRUE(r.value.is_string()) << written(r);
    const std::string text = r.value.as_string();
    EXPECT_TRUE(text.starts_with("invalid argument request of command " + c.command + ": ") ||
                text == "invalid argument request of command " + c.command + ": missing")
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // A request that cannot be read must not leave a command.failed record, because no command body
  // ran.
  EXPECT_EQ(s.log().substr(before.size()).find("command.failed"), std::string::npos);

  // The positional form is a request like the object form.
  auto positional = s.call("workbench_send", json::Value(json::Object{
                                                 {"request", json::Value(json::Array{json::Value("c"), json::Value("t"),
                                                                                     json::Value(true), json::Value()})}}));
  // The four values fill conversation_id, text, force_image and the optional reference, here null.
  // The call still fails, but with an object, so the reader accepted it and the body refused it.
  EXPECT_FALSE(positional.ok);
  EXPECT_TRUE(positional.value.is_object()) << written(positional);
}

// One session runs through the whole life of a conversation and an asset. The order matters: the
// listing reads what the options call stored, and the delete removes the one conversation made at
// the start.
TEST(WorkbenchCommands, ConversationsAssetsAndTheirReplies) {
  CommandSession s;
  // Without catalogs a new conversation names no model.
  auto created = s.call("workbench_create");
  ASSERT_TRUE(created.ok) << written(created);
  EXPECT_TRUE(keys_sorted(created.value));
  EXPECT_TRUE(created.value.find("selected_chat_model")->is_null());
  EXPECT_TRUE(created.value.find("selected_image_model")->is_null());
  EXPECT_EQ(created.value.find("selected_size")->as_string(), "1024x1024");
  const std::string id = created.value.find("id")->as_string();

  auto options = s.call("workbench_set_options", request({{"conversation_id", json::Value(id)},
                                                          {"chat_model", json::Value("any-model")},
                                                          {"image_model", json::Value()}}));
  ASSERT_TRUE(options.ok) << written(options);
  EXPECT_TRUE(options.value.is_null());
  // Null and a missing key leave the stored value.
  ASSERT_TRUE(s.call("workbench_set_options", request({{"conversation_id", json::Value(id)},
                                                       {"chat_model", json::Value()}}))
                  .ok);

  auto listed = s.call("workbench_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(keys_sorted(listed.value));
  EXPECT_EQ(listed.value.as_object().size(), 5u);
  EXPECT_EQ(listed.value.find("version"), nullptr);
  const json::Value& conversation = listed.value.find("conversations")->as_array().at(0);
  // The earlier call with a null chat_model came after "any-model" was stored, so finding that
  // name here proves that null did not clear it.
  EXPECT_EQ(conversation.find("selected_chat_model")->as_string(), "any-model");
  EXPECT_EQ(listed.value.find("selected_conversation_id")->as_string(), id);

  auto selected = s.call("workbench_select", request({{"conversation_id", json::Value(id)}}));
  ASSERT_TRUE(selected.ok);
  // The reply to a select is the bare id as a JSON string, not an object around it.
  EXPECT_EQ(selected.value, json::Value(id));
  EXPECT_EQ(code_of(s.call("workbench_select", request({{"conversation_id", json::Value("c_missing")}}))),
            "WORKBENCH_FAILED");

  // An image imported, quoted, and kept once.
  const std::string png = desktop::workbench::fixture("small-3x2.png");
  auto imported = s.call("workbench_import_bytes", request({{"bytes", byte_array(png)}}));
  ASSERT_TRUE(imported.ok) << written(imported);
  EXPECT_TRUE(keys_sorted(imported.value));
  EXPECT_EQ(imported.value.find("source")->as_string(), "import");
  const std::string asset = imported.value.find("id")->as_string();
  // An imported asset's id is the SHA-256 of its bytes in hex, so the test can work out the
  // expected id without asking the store.
  EXPECT_EQ(asset, desktop::workbench::hex_sha256(png));
  auto quoted = s.call("workbench_quote_asset", request({{"asset_id", json::Value(asset)}}));
  ASSERT_TRUE(quoted.ok);
  EXPECT_EQ(quoted.value, imported.value);
  EXPECT_EQ(code_of(s.call("workbench_import_bytes", request({{"bytes", byte_array("not an image")}}))),
            "WORKBENCH_IMAGE_INVALID");
  // An empty list is a well-formed request, so it passes the reader and is refused later, as an
  // image, with a code.
  EXPECT_EQ(code_of(s.call("workbench_import_bytes", request({{"bytes", json::Value(json::Array{})}}))),
            "WORKBENCH_IMAGE_INVALID");

  // The size limit is checked before the bytes are looked at.
  auto& store = *s.state().workbench->store;
  // Both buffers are all zeros and neither is an image, so only the length can change the answer.
  // Exactly at the limit the content is judged; one byte more gives ImageTooLarge, which makes the
  // limit inclusive.
  EXPECT_EQ(import_bytes(store, std::string(desktop::workbench::kMaxImageBytes, '\0')).error(),
            desktop::workbench::WorkbenchError::ImageInvalid);
  EXPECT_EQ(import_bytes(store, std::string(desktop::workbench::kMaxImageBytes + 1, '\0')).error(),
            desktop::workbench::WorkbenchError::ImageTooLarge);

  auto deleted = s.call("workbench_delete", request({{"conversation_id", json::Value(id)}}));
  ASSERT_TRUE(deleted.ok);
  // The deleted conversation was the selected one and the last, so the list is empty and the
  // selection falls back to null.
  EXPECT_EQ(written(deleted), R"({"conversations":[],"selected_conversation_id":null})");

  // Cancel with nothing running: null, and still its record.
  auto cancelled = s.call("workbench_cancel");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  auto finished = s.records("workbench.finished");
  // Exactly one record also shows that the creates, selects, imports and deletes before it do not
  // write workbench.finished.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].outcome, "cancelled");
  EXPECT_EQ(finished[0].stage, "cancel");
  EXPECT_EQ(finished[0].detail.at("result"), "cancel");

  auto rebuilt = s.call("workbench_rebuild");
  ASSERT_TRUE(rebuilt.ok);
  EXPECT_EQ(written(rebuilt), R"({"version":1})");

  // A failure is the command error, recorded once.
  EXPECT_FALSE(s.records("command.failed").empty());
}

// The process's resident peak since `reset_peak`, in bytes above the resident size then (nothing
// where the kernel does not let the peak be reset).
struct ResidentPeak {
  // Finds the line that starts with `name` and turns its kB figure into bytes: stoull skips the
  // blanks after the colon and stops at the unit, so "VmRSS:   2048 kB" gives 2097152. Without
  // /proc the loop never runs and the result is empty.
  static std::optional<std::size_t> field(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(name)) return std::stoull(line.substr(name.size())) * 1024;
    }
    return std::nullopt;
  }
  // Writing 5 to clear_refs makes Linux set the peak back to the current resident size. The stream
  // is closed first, because the write is buffered and must reach the kernel before the baseline
  // is read; closing also brings out a refused write, which leaves `reset` false.
  ResidentPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    base = field("VmRSS:");
    reset = clear.good() && base.has_value();
  }
  std::optional<std::size_t> growth() const {
    auto peak = field("VmHWM:");
    if (!reset || !peak) return std::nullopt;
    // The sizes are unsigned, so a peak at or below the baseline is reported as 0 and not as a
    // huge wrapped number.
    return *peak > *base ? *peak - *base : 0;
  }
  std::optional<std::size_t> base;
  bool reset = false;
};

// The import request as the page's text: the bytes as a list of numbers.
std::string import_text(std::string_view bytes, bool positional = false) {
  // The object form names the field, and the positional form puts the list inside a second array.
  // The closing text chosen at the end has to match the opening one.
  std::string out = positional ? R"({"request":[[)" : R"({"request":{"bytes":[)";
  // Written straight into place: the 20 MiB case stays quick in the sanitised build.
  std::size_t at = out.size();
  // A byte needs at most three digits and a comma, so four characters each is enough for any
  // input, and the writes below stay inside the string.
  out.resize(at + bytes.size() * 4);
  for (char c : bytes) {
    const unsigned b = static_cast<unsigned char>(c);
    // Leading zeros are skipped but inner ones are kept: 105 writes 1, then 105 / 10 % 10 = 0,
    // then 5, while 7 writes just its last digit. JSON does not allow a number such as 007.
    if (b >= 100) out[at++] = static_cast<char>('0' + b / 100);
    if (b >= 10) out[at++] = static_cast<char>('0' + b / 10 % 10);
    out[at++] = static_cast<char>('0' + b % 10);
    out[at++] = ',';
  }
  // Drops the unused room and the comma after the last number. With no bytes there is no comma,
  // and cutting one more character would remove the opening bracket.
  out.resize(bytes.empty() ? at : at - 1);
  out += positional ? "]]}" : "]}}";
  return out;
}

// Passes raw text to the command, not a built value, to check the memory cost, the exact limit,
// and that both ways in refuse a bad request alike.
TEST(WorkbenchCommands, ImportReadsTheImageStraightFromTheTextUpToTheLimit) {
  CommandSession s;
  namespace wb = desktop::workbench;
  std::string image = wb::fixture("small-3x2.png");
  image.resize(wb::kMaxImageBytes, '\0');  // the header decides; the rest is the file's tail
  std::string text = import_text(image);

  // Starts measuring after the image and its text exist, so their memory belongs to the baseline
  // and only the import itself counts as growth.
  ResidentPeak peak;
  auto imported = s.call_text("workbench_import_bytes", text);
  ASSERT_TRUE(imported.ok) << written(imported);
  EXPECT_EQ(imported.value.find("id")->as_string(), wb::hex_sha256(image));
  // The largest image allowed is 20971520 bytes, which is 20 MiB, and it must be accepted whole.
  EXPECT_EQ(imported.value.find("byte_len")->number_text(), "20971520");
  // The bytes cost about their own size, not a value per element (1.7 GiB here when they were).
  if (auto growth = peak.growth()) {
    std::printf("importing 20 MiB from its text: resident peak %zu MiB above the start\n", *growth >> 20);
    // 256 MiB leaves room for several copies of the 20 MiB image, yet lies far below the cost of
    // one value per element. Where the peak cannot be reset, growth() is empty and this check is
    // skipped.
    EXPECT_LT(*growth, std::size_t{256} << 20);
  }

  // Takes off the closing "]}}" and puts it back after one more element, so the list holds
  // 20971521 bytes, one above the limit, without building the text again.
  text.resize(text.size() - 3);
  text += ",0]}}";
  auto over = s.call_text("workbench_import_bytes", text);
  EXPECT_EQ(code_of(over), "WORKBENCH_IMAGE_TOO_LARGE") << written(over);
  // import_text reserved four characters per byte, about 80 MiB, and resizing a string down keeps
  // that capacity. Clearing alone would keep it too, so the shrink asks for the memory back.
  text.clear();
  text.shrink_to_fit();

  // The positional form carries the same file.
  auto small = s.call_text("workbench_import_bytes", import_text(wb::fixture("small-3x2.png"), true));
  ASSERT_TRUE(small.ok) << written(small);
  EXPECT_EQ(small.value.find("id")->as_string(), wb::hex_sha256(wb::fixture("small-3x2.png")));

  // From the text or from values, a request is refused with the same words.
  const std::string requests[] = {
      R"({"request":{"bytes":[1,256]}})",          R"({"request":{"bytes":[255,-1]}})",
      R"({"request":{"bytes":[1.5]}})",            R"({"request":{"bytes":[0,"7",1000]}})",
      R"({"request":{"bytes":[null]}})",           R"({"request":{"bytes":[[1]]}})",
      R"({"request":{"bytes":[256],"x":1}})",      R"({"request":{"x":1,"bytes":[256]}})",
      R"({"request":[[1,256]]})",                  R"({"request":[[1],[2]]})",
      R"({"request":{"bytes":[1],"bytes":[2]}})",  R"({"request":{"bytes":7}})",
      R"({"request":{"0":[1]}})",                  R"({"request":{}})",
  };
  // Each request goes in twice, once as text and once parsed into values first, and the two
  // replies must match to the letter. The parse is dereferenced directly, so each entry, even the
  // one with a repeated key, has to be valid under argument_read_options().
  for (const std::string& request : requests) {
    auto from_text = s.call_text("workbench_import_bytes", request);
    auto from_values = s.call("workbench_import_bytes", *json::parse(request, argument_read_options()));
    ASSERT_FALSE(from_text.ok) << request;
    EXPECT_TRUE(from_text.value.is_string()) << request << " -> " << written(from_text);
    EXPECT_EQ(written(from_text), written(from_values)) << request;
  }
  // An element of 255 is a byte; the file it makes is just not an image.
  EXPECT_EQ(code_of(s.call_text("workbench_import_bytes", R"({"request":{"bytes":[255]}})")),
            "WORKBENCH_IMAGE_INVALID");
}

// A store that cannot be read does not make the listing fail; the reason shows up in the readiness
// reply.
TEST(WorkbenchCommands, ACorruptStoreListsNothingAndReadinessSaysWhy) {
  testing::SessionOptions options;
  options.prepare = [](const std::filesystem::path& data) {
    // The index is not JSON, so the store finds a file that is present but cannot be read, which
    // differs from having no file at all.
    std::filesystem::create_directories(data / "image-workbench");
    std::ofstream(data / "image-workbench/index.json") << "{ not json";
  };
  CommandSession s(options);
  auto listed = s.call("workbench_list");
  ASSERT_TRUE(listed.ok);
  // The empty reply still has all five members, so the page can read it like any other listing.
  EXPECT_EQ(written(listed),
            R"({"assets":[],"conversations":[],"jobs":[],"messages":[],"selected_conversation_id":null})");
  auto ready = s.call("workbench_readiness");
  ASSERT_TRUE(ready.ok) << written(ready);
  EXPECT_EQ(reason_of(ready), "WORKBENCH_STORE_CORRUPT");
  EXPECT_TRUE(ready.value.find("store_corrupt")->as_bool());
  EXPECT_EQ(written(s.call("workbench_refresh_catalogs")), written(ready));
}

TEST(WorkbenchCommands, ReadinessAndSendFollowTheRouterFirstAndTheKeySecond) {
  CommandSession s;
  // A usable router and no key: the key is the reason, and a send says so.
  auto ready = s.call("workbench_readiness");
  ASSERT_TRUE(ready.ok) << written(ready);
  // The first 64 characters cover three members and the start of a fourth, which fixes their order
  // too. These keys are not sorted, unlike those of the listing and the conversation.
  EXPECT_EQ(written(ready).substr(0, 64), R"({"ready":false,"has_credential":false,"router_trusted":true,"hea)");
  EXPECT_EQ(reason_of(ready), "WORKBENCH_NO_CREDENTIAL");
  const json::Value send = request({{"conversation_id", json::Value("c")},
                                    {"text", json::Value("hello")},
                                    {"force_image", json::Value(false)},
                                    {"reference_asset_id", json::Value()}});
  // No conversation "c" exists in this session, yet the answer is about the key: the credential is
  // checked before the conversation is looked up.
  EXPECT_EQ(code_of(s.call("workbench_send", send)), "CREDENTIAL_NOT_FOUND");
  EXPECT_EQ(code_of(s.call("workbench_regenerate",
                           request({{"conversation_id", json::Value("c")}, {"job_id", json::Value("j")}}))),
            "CREDENTIAL_NOT_FOUND");

  // A key saved and the router fetched from: the catalogs answer through the router, or not.
  ASSERT_TRUE(s.call("save_credential", json::Object{{"apiKey", json::Value("sk-readiness-0123")}}).ok);
  ready = s.call("workbench_readiness");
  ASSERT_TRUE(ready.ok);
  EXPECT_TRUE(ready.value.find("has_credential")->as_bool());
  EXPECT_TRUE(ready.value.find("router_trusted")->as_bool());

  // With the router gone, the router is the reason, and a send is not ready with or without a key.
  ASSERT_TRUE(s.call("router_stop").ok);
  ready = s.call("workbench_readiness");
  EXPECT_FALSE(ready.value.find("router_trusted")->as_bool());
  EXPECT_EQ(reason_of(ready), "WORKBENCH_ROUTER");
  // The key is still saved at this point, so the stopped router alone makes the send not ready.
  EXPECT_EQ(code_of(s.call("workbench_send", send)), "WORKBENCH_NOT_READY");
  ASSERT_TRUE(s.call("delete_credential").ok);
  EXPECT_EQ(code_of(s.call("workbench_send", send)), "WORKBENCH_NOT_READY");
  ready = s.call("workbench_readiness");
  // The router is still stopped, but with the key gone readiness names the key, while the send
  // above still answers not ready. The two put their checks in a different order.
  EXPECT_EQ(reason_of(ready), "WORKBENCH_NO_CREDENTIAL");
  EXPECT_FALSE(ready.value.find("health_ok")->as_bool());
}


// --- The whole road through the commands -------------------------------------------------------

namespace road {

using quorlane::testing::wait_until;

// A missing member, a null and a value of another type all become an empty string, so a poll can
// compare a phase before the reply has one.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// Every file under `dir` but `except`, with its bytes.
std::vector<std::pair<std::string, std::string>> files_under(const std::filesystem::path& dir,
                                                             const std::filesystem::path& except) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // The paths are compared as written, not resolved, so `except` must be spelled the way the
    // walk from `dir` spells it.
    if (!entry.is_regular_file() || entry.path() == except) continue;
    out.emplace_back(entry.path().string(), read_text(entry.path()));
  }
  return out;
}

// Adds to the command site the steps both road tests need: a login, the names of the workbench's
// events, and a send with the fewest members allowed.
class WorkbenchRoadCommands : public CommandSite {
 protected:
  // Logs the device in (approved on the service's page as a browser would) and starts the
  // router with its certificate.
  void log_in() {
    auto started = call("identity_connect");
    ASSERT_TRUE(started.ok) << written(started);
    const std::string uri = text_of(started.value, "verification_uri");
    auto approved = quorlane::testing::run_process({"curl", "-sS", "--max-time", "30", "--cacert",
                                                    sandbox->files.server_root.string(), "-X", "POST", uri});
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    // The approval is noticed in the background, so the status is polled for up to 90 seconds. The
    // router is started only after the phase reads connected.
    ASSERT_TRUE(wait_until(
        [&] { return text_of(call("identity_status").value, "phase") == "connected"; }, std::chrono::seconds(90)));
    auto router = call("router_start", json::Object{{"owner", json::Value("desktop")}});
    ASSERT_TRUE(router.ok) << written(router);
  }

  // `from` is a count of emitted events taken earlier, so a caller gets only what came after it.
  // Other events are dropped, and positions in the result count workbench events alone.
  std::vector<std::string> event_names(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto emitted = shell.emitted();
    for (std::size_t i = from; i < emitted.size(); ++i) {
      if (emitted[i].event.starts_with("workbench-")) out.push_back(emitted[i].event);
    }
    return out;
  }

  // Leaves reference_asset_id out, which the reader allows because it is optional; force_image is
  // required and has to be there.
  json::Value send_request(const std::string& id, std::string text) {
    return request({{"conversation_id", json::Value(id)}, {"text", json::Value(std::move(text))},
                    {"force_image", json::Value(false)}});
  }
};

TEST_F(WorkbenchRoadCommands, SendRegenerateAndTheKeyStaysInItsFile) {
  const std::string key = "sk-workbench-audit-5e1d9c3b7a";
  log_in();
  ASSERT_TRUE(call("save_credential", json::Object{{"apiKey", json::Value(key)}}).ok);
  std::vector<std::string> answers;
  // Keeps the text of each reply as it passes through, so that the end of the test can search them
  // all for the key.
  auto run = [&](std::string command, json::Value args = json::Object{}) {
    auto r = call(std::move(command), std::move(args));
    answers.push_back(written(r));
    return r;
  };

  // The credential command refreshed the catalogs: a new conversation gets the preferred models.
  auto created = run("workbench_create");
  ASSERT_TRUE(created.ok) << answers.back();
  EXPECT_EQ(text_of(created.value, "selected_chat_model"), "gemini-3.8-flash");
  EXPECT_EQ(text_of(created.value, "selected_image_model"), "ag/gemini-3.1-flash-image");
  const std::string id = text_of(created.value, "id");
  auto ready = run("workbench_readiness");
  ASSERT_TRUE(ready.ok);
  EXPECT_EQ(reason_of(ready), "null") << answers.back();
  EXPECT_TRUE(ready.value.find("can_submit")->as_bool());

  // Two sends without pictures: their byte counts are recorded.
  ASSERT_TRUE(run("workbench_send", send_request(id, "abcdefg")).ok) << answers.back();
  ASSERT_TRUE(run("workbench_send", send_request(id, "\u00e9\u00fc\u00f1")).ok) << answers.back();
  auto finished = records("workbench.finished");
  ASSERT_EQ(finished.size(), 2u);
  // "abcdefg" is seven bytes. The second text has three letters of two UTF-8 bytes each, so its 6
  // shows that bytes are counted and not characters.
  EXPECT_EQ(finished[0].detail.at("bytes"), "7");
  EXPECT_EQ(finished[1].detail.at("bytes"), "6");
  EXPECT_EQ(finished[1].stage, "send");
  EXPECT_EQ(finished[1].detail.at("result"), "send");

  // A picture: the events in order, the listing, the image served to the page.
  const std::size_t before = shell.emitted().size();
  auto sent = run("workbench_send", send_request(id, "画一只猫"));
  ASSERT_TRUE(sent.ok) << answers.back();
  EXPECT_TRUE(keys_sorted(sent.value));
  auto names = event_names(before);
  // Three names are checked from the front and three from the back. Six or more keeps the two
  // groups apart, and the number of events between them is left open.
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names[0], "workbench-phase");
  EXPECT_EQ(names[1], "workbench-phase");
  EXPECT_EQ(names[2], "workbench-chat-delta");
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"workbench-phase", "workbench-image-status", "workbench-operation-done"}));
  const json::Value& job = sent.value.find("jobs")->as_array().back();
  EXPECT_EQ(text_of(job, "status"), "succeeded");
  const std::string asset = text_of(job, "output_asset_id");
  EXPECT_EQ(shell.asset_handler("image-asset://localhost/" + asset).status, 200);

  auto again = run("workbench_regenerate", request({{"conversation_id", json::Value(id)},
                                                    {"job_id", json::Value(text_of(job, "id"))}}));
  ASSERT_TRUE(again.ok) << answers.back();
  EXPECT_EQ(again.value.as_object().size(), 3u);
  EXPECT_NE(again.value.find("messages"), nullptr);
  // The newest job is last in the list, and its asset must differ from the first one: a
  // regeneration makes a new picture beside the old.
  EXPECT_NE(text_of(again.value.find("jobs")->as_array().back(), "output_asset_id"), asset);

  // The key: only in its own file.
  std::string events;
  for (const auto& e : shell.emitted()) events += e.event + json::write(e.payload);
  EXPECT_EQ(events.find(key), std::string::npos);
  for (const std::string& a : answers) EXPECT_EQ(a.find(key), std::string::npos) << a;
  // The key has to be found here in plain form. Otherwise the searches that find nothing elsewhere
  // would prove little.
  EXPECT_NE(read_text(credentials()).find(key), std::string::npos);
  for (const auto& [path, bytes] : files_under(data(), credentials())) {
    EXPECT_EQ(bytes.find(key), std::string::npos) << path;
  }
}

// Asks for an exit twice while an image is being made: the first is held back by a draft and must
// change nothing, the second goes through and must mark the work as interrupted.
TEST_F(WorkbenchRoadCommands, OnlyAnExitThatProceedsInterruptsARunningSend) {
  log_in();
  // The catalogs are set before the key is saved, because saving the key is what refreshes them.
  sandbox->accounts->set_catalogs({"gemini-3.8-flash"}, {std::string(sandbox::image_model::kStall)});
  ASSERT_TRUE(call("save_credential", json::Object{{"apiKey", json::Value("sk-exit-0123")}}).ok);
  auto created = call("workbench_create");
  const std::string id = text_of(created.value, "id");
  ASSERT_TRUE(call("workbench_set_options", request({{"conversation_id", json::Value(id)},
                                                     {"image_model", json::Value(std::string(sandbox::image_model::kStall))}}))
                  .ok);
  auto& slot = *app->state()->workbench;
  // What the exit hook left in the store, read the moment it is done.
  std::optional<desktop::workbench::Snapshot> at_exit;
  // Copies the real hook before replacing it, so the wrapper can still call it. The snapshot is
  // taken right behind it, before the ending send has time to write its own result to the store.
  auto interrupt = slot.interrupt_on_exit;
  slot.interrupt_on_exit = [&] {
    interrupt();
    at_exit = slot.store->snapshot().value();
  };

  // Starts the send without waiting for it and keeps its number, so the test can ask for an exit
  // in the meantime and collect the answer at the end.
  const std::size_t sending = invoke("workbench_send", send_request(id, "画一只猫"));
  auto imaging = [&] {
    // Each poll first runs the work posted to the shell and then looks through all events so far,
    // so a phase that came between two polls is not missed.
    shell.run_posted();
    for (const auto& e : shell.emitted()) {
      if (e.event == "workbench-phase" && text_of(e.payload, "phase") == "imaging") return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(imaging, std::chrono::seconds(60)));

  // Declined: the send goes on untouched.
  app->state()->lifecycle->set_draft_pending(true);
  shell.request_exit(0);
  shell.run_posted();
  EXPECT_TRUE(shell.exits().empty());
  EXPECT_FALSE(at_exit);
  EXPECT_TRUE(slot.service->busy());
  EXPECT_EQ(slot.store->snapshot()->jobs.back().status, "running");

  // Let through (the shell's exit hook, as after any approved request): the running job and
  // its message are interrupted. The page's own quit would first stop the router, and the job
  // would then end on its own.
  app->exiting({0, false});
  ASSERT_TRUE(at_exit);
  EXPECT_EQ(at_exit->jobs.back().status, "interrupted");
  EXPECT_EQ(at_exit->messages.back().phase, "interrupted");
  EXPECT_EQ(at_exit->messages.back().error_kind, "WORKBENCH_INTERRUPTED");
  // The send itself ends soon after: its cancel flag was set.
  auto answer = answer_of(sending, std::chrono::seconds(30));
  ASSERT_TRUE(answer);
  // The interrupted send must also free the service, not just change the stored status.
  EXPECT_FALSE(slot.service->busy());
}

}  // namespace road
}  // namespace
}  // namespace quorlane::desktop::commands
