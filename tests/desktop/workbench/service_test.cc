// The workbench service on the whole road: the service, the verified channel, the real router
// in this process (so its pid is this test's), mutual TLS and the sandbox relay's chat and
// image endpoints.
#include <gtest/gtest.h>
#include <unicode/unistr.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/utf8.h"
#include "desktop/workbench/binding.h"
#include "desktop/workbench/scheme.h"
#include "desktop/workbench/service.h"
#include "desktop/workbench/testing.h"
#include "road.h"
#include "sandbox/relay.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/time_factor.h"

namespace quorlane::desktop::workbench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace chat = sandbox::chat_model;
namespace images = sandbox::image_model;
// Shared by both ends: the road is built with it, the operations below pass it, and the first test
// looks for it in the Authorization header the relay received.
constexpr std::string_view kKey = "sk-workbench-service-0123456789abcdef";

// Every event, in order, with its arrival time; `on_event` runs after each one is recorded.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    json::Value payload;
    Clock::time_point at;
  };
  // The hook is copied under the lock but called after it is released. Hooks call into the
  // workbench, and one that read events() would otherwise lock a mutex its own thread already
  // holds. The hook runs inside emit, so the operation that emitted the event is held up until it
  // returns.
  void emit(std::string_view event, const json::Value& payload) override {
    std::function<void(const Event&)> hook;
    Event e{std::string(event), payload, Clock::now()};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      hook = on_event;
    }
    changed_.notify_all();
    if (hook) hook(e);
  }
  // Returns a copy, so callers can walk the events without the lock while an operation goes on
  // adding more.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.name);
    return out;
  }
  // Waits until some event satisfies `pred`.
  bool wait_for(const std::function<bool(const Event&)>& pred, Clock::duration limit = 20s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so an event recorded earlier counts too. It
    // runs with mutex_ held, so `pred` must not call back into the sink. Gives false when the
    // limit passes.
    return changed_.wait_for(lock, limit, [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  // Tests set this without taking mutex_, so it has to be in place before the send that emits.
  // Left empty, events are just recorded.
  std::function<void(const Event&)> on_event;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The dialogs answered by the test.
class FakePicker final : public desktop::workbench::FilePicker {
 public:
  // An empty answer plays the user dismissing the dialog, which the workbench reports as
  // Cancelled.
  std::optional<std::filesystem::path> open_answer;
  std::optional<std::filesystem::path> save_answer;
  // The file name the workbench offered, recorded even when the dialog is then dismissed.
  std::string suggested;
  std::optional<std::filesystem::path> pick() override { return open_answer; }
  std::optional<std::filesystem::path> save(std::string_view name) override {
    suggested = name;
    return save_answer;
  }
};

// A missing member and a JSON null both read as "null", so comparisons need no separate check for
// absence. The member must otherwise be a string; `keep`, a number, is read in another way below.
std::string field(const json::Value& payload, std::string_view key) {
  const json::Value* v = payload.find(key);
  return v == nullptr || v->is_null() ? "null" : v->as_string();
}

// The reply text as the page builds it from the chat deltas: each keeps the first `keep` UTF-16
// code units of the text so far and adds its own.
struct PageText {
  std::string text;
  std::size_t bytes = 0;  // of text the deltas carried
};
// Replays the deltas in order. With "好的，" shown, a delta with keep 3 and text "这就" gives "好的，这就",
// while keep 2 would drop the comma first and give "好的这就".
PageText page_text(const std::vector<RecordingSink::Event>& events) {
  PageText page;
  icu::UnicodeString shown;
  for (const auto& e : events) {
    if (e.name != "workbench-chat-delta") continue;
    const std::string added = field(e.payload, "visible_text");
    const json::Value* keep = e.payload.find("keep");
    // The count is in UTF-16 units, which is why the text is held as an ICU string: a cat emoji is
    // two units but four UTF-8 bytes. A delta without `keep` replaces everything shown so far.
    shown.truncate(keep == nullptr ? 0 : static_cast<std::int32_t>(keep->to_u64().value_or(0)));
    shown.append(icu::UnicodeString::fromUTF8(added));
    // Counts text that a later delta cuts off again, so resending shows up here even when the
    // final text is right.
    page.bytes += added.size();
  }
  shown.toUTF8String(page.text);
  return page;
}

// The road and the trust target are built once and shared by all tests of the suite, while the
// data directory, picker and workbench are new for each test. State in the shared relay therefore
// has to be reset by hand.
class WorkbenchRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    road_ = new testing::WorkbenchRoad(std::string(kKey), 4);
    RouterStatus status;
    status.state = "desktop_owned";
    status.listen_addr = "http://" + road_->address;
    status.pid = static_cast<std::uint32_t>(::getpid());
    auto target = target_from_status(status);
    ASSERT_TRUE(target);
    target_ = new TrustTarget(*target);
  }
  static void TearDownTestSuite() {
    delete target_;
    delete road_;
  }

  // Catalogs, script, pace and the list of received requests live in the shared relay and would
  // carry over from the test before, which would upset counts such as image_requests(). With an
  // empty script the relay gives its own reply, and several tests rely on that reply asking for
  // one picture.
  void SetUp() override {
    accounts().set_catalogs({std::begin(sandbox::kCatalogIds), std::end(sandbox::kCatalogIds)},
                            {std::begin(sandbox::kImageCatalogIds), std::end(sandbox::kImageCatalogIds)});
    accounts().set_chat_script({});
    accounts().set_chat_pace(20ms);
    accounts().clear_received();
    open_workbench({});
  }
  // Runs even when an assertion ended the test early, so a special script or pace doesn't stay in
  // the shared relay.
  void TearDown() override {
    accounts().set_chat_script({});
    accounts().set_chat_pace(20ms);
  }

  // Called again within a test, it works as a restart: a new workbench reads the same directory
  // from disk. The previous one is let go only once the new one has opened, and the picker is new,
  // with no answers set.
  void open_workbench(WorkbenchSettings settings) {
    picker_ = std::make_shared<FakePicker>();
    auto opened = Workbench::open(paths(), picker_, quorlane::fs::Os::system(), settings);
    ASSERT_TRUE(opened);
    workbench_ = *opened;
  }
  WorkbenchPaths paths() const { return WorkbenchPaths::from_data_dir(dir_.path()); }
  static sandbox::ModelAccounts& accounts() { return *road_->accounts; }

  // Fetches the catalogs with `chat_ids` and `image_ids` listed (the defaults when empty) and
  // creates a conversation with the given models.
  std::string conversation(std::string chat_model = "gemini-3.8-flash",
                           std::string image_model = "ag/gemini-3.1-flash-image") {
    // The chat model is added to the default ids, but of picture models the relay lists just the
    // one given. The catalogs are then fetched through the router, as in real use, before the
    // conversation is created.
    std::vector<std::string> chats{std::begin(sandbox::kCatalogIds), std::end(sandbox::kCatalogIds)};
    chats.push_back(chat_model);
    accounts().set_catalogs(chats, {image_model});
    auto refreshed = workbench_->refresh_catalogs(*target_, kKey);
    // gtest evaluates what is streamed only when the check fails, so error() is not called on a
    // successful result. The same holds for the other checks written this way.
    EXPECT_TRUE(refreshed) << code(refreshed.error());
    auto created = workbench_->store().create_conversation(chat_model, image_model, "1024x1024");
    EXPECT_TRUE(created);
    return created->id;
  }

  // Returns when the operation is over, so the tests can look at the last event and the store
  // straight away. A test that has to step in midway uses on_event or a second thread.
  Result<Snapshot> send(const std::string& conversation_id, std::string text, RecordingSink& sink,
                        std::optional<std::string> reference = std::nullopt, bool force = false) {
    return workbench_->send({conversation_id, std::move(text), force, std::move(reference)}, *target_, kKey, sink);
  }

  // value() throws if the store can't give a snapshot, which ends the test instead of letting it
  // check an empty one.
  Snapshot now() const { return workbench_->store().snapshot().value(); }
  const ImageJob& job(const Snapshot& s, std::size_t i) const { return s.jobs.at(i); }
  // A send stores the user's message and then the assistant's, so the last message is the reply to
  // the latest send, also when earlier conversations are still in the store.
  const Message& assistant(const Snapshot& s) const { return s.messages.back(); }
  // The empty prefix matches every name, so a leftover temporary file is counted as well as a
  // finished picture.
  std::size_t asset_files() const { return testing::count_prefix(paths().assets, ""); }
  // The picture requests the relay holds.
  static std::size_t image_requests() {
    std::size_t seen = 0;
    // Chat requests are in the same list, so the path decides. The shared start covers new
    // pictures and edits alike.
    for (const auto& r : accounts().received()) seen += r.target.starts_with("/v1/images/") ? 1 : 0;
    return seen;
  }
  // Waits (up to 30 s, times the time factor) until the relay holds `n` picture requests.
  static bool relay_has_image_requests(std::size_t n) {
    // The count is looked at before the deadline, so a request that arrives during the last sleep
    // still counts.
    const auto deadline = Clock::now() + testing::scaled(30s);
    for (;;) {
      if (image_requests() >= n) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  static testing::WorkbenchRoad* road_;
  static TrustTarget* target_;

  // Destroyed last of these three, so the directory is still there while the workbench shuts down.
  testing::TempDir dir_;
  std::shared_ptr<FakePicker> picker_;
  std::shared_ptr<Workbench> workbench_;
};

testing::WorkbenchRoad* WorkbenchRoad::road_ = nullptr;
TrustTarget* WorkbenchRoad::target_ = nullptr;

// Follows one send from the typed text to the stored picture. The prompt block is cut from the
// visible reply and turned into a job, and that job produces the one request for a picture.
TEST_F(WorkbenchRoad, ASendStreamsItsReplyAndStoresThePicture) {
  const std::string id = conversation();
  accounts().set_chat_script({"好的，", "这就", "画。\n```image\n", "{\"prompt\":\"一只橘猫趴在窗台上\"}\n```"});
  // The gap between pieces has to be wide enough for a delta to arrive well before the next piece
  // is sent, or the timing check below would prove nothing.
  accounts().set_chat_pace(300ms);
  RecordingSink sink;
  // The blanks and the line break around the text are there to be trimmed: both the stored message
  // and the conversation title must come out without them.
  auto sent = send(id, "  画一只猫\n", sink);
  ASSERT_TRUE(sent) << code(sent.error());

  const auto events = sink.events();
  // The indices used below follow from this list: 0 and 1 are phases, 2 to 5 the four deltas, 6
  // the imaging phase, 7 the picture's status and 8 the end. A delta is expected for the fourth
  // piece too, though all of it lies inside the image block.
  std::vector<std::string> expected = {"workbench-phase", "workbench-phase"};
  for (int i = 0; i < 4; ++i) expected.push_back("workbench-chat-delta");
  expected.insert(expected.end(), {"workbench-phase", "workbench-image-status", "workbench-operation-done"});
  EXPECT_EQ(sink.names(), expected);
  EXPECT_EQ(field(events[0].payload, "phase"), "requesting");
  EXPECT_EQ(field(events[1].payload, "phase"), "thinking");
  EXPECT_EQ(field(events[6].payload, "phase"), "imaging");
  // Each piece reached the sink before the relay sent the next one.
  const auto pieces = accounts().sent_pieces();
  ASSERT_EQ(pieces.size(), 4u);
  // Delta i is event 2 + i and must come before piece i + 1 leaves the relay, which gives three
  // comparisons for four pieces. If the reply were collected first and passed on at the end, the
  // deltas would all arrive after the last piece and this would fail.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_LT(events[2 + i].at, pieces[i + 1].at) << i;
  EXPECT_EQ(field(events[2].payload, "visible_text"), "好的，");
  EXPECT_EQ(field(events[3].payload, "visible_text"), "这就");
  // Payload members in ascending byte order.
  for (const auto& e : events) {
    const auto& members = e.payload.as_object();
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end(),
                               [](const json::Member& a, const json::Member& b) { return a.key < b.key; }));
  }

  const Snapshot s = *sent;
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].visible_text, "画一只猫");
  EXPECT_EQ(s.conversations[0].title, "画一只猫");
  EXPECT_EQ(assistant(s).visible_text, page_text(events).text);
  EXPECT_EQ(assistant(s).visible_text, "好的，这就画。");
  // No phase means the message is finished. A phase left behind would make it look like work in
  // flight, which the exit handling marks as interrupted.
  EXPECT_EQ(assistant(s).phase, std::nullopt);
  ASSERT_EQ(s.jobs.size(), 1u);
  EXPECT_EQ(job(s, 0).status, "succeeded");
  EXPECT_EQ(job(s, 0).prompt, "一只橘猫趴在窗台上");
  ASSERT_TRUE(job(s, 0).output_asset_id);
  EXPECT_EQ(field(events[7].payload, "output_asset_id"), *job(s, 0).output_asset_id);
  auto stored = workbench_->store().read_asset(*job(s, 0).output_asset_id);
  ASSERT_TRUE(stored);
  // The id is the SHA-256 of the content, so hashing what was read back proves that the right
  // bytes were stored under the right name.
  EXPECT_EQ(hex_sha256(stored->second), stored->first.id);
  EXPECT_EQ(stored->first.source, "generate");
  EXPECT_FALSE(workbench_->busy());

  // The chat carried the history; the image request the stored prompt and the key.
  const auto received = accounts().received();
  ASSERT_GE(received.size(), 2u);
  // The chat comes first and the picture second, so the last request is the picture's. The list
  // may hold other requests as well, hence "at least two" above.
  EXPECT_EQ(received.back().target, "/v1/images/generations?response_format=binary");
  // Compared as text, not as parsed JSON, so the order of the members and the absence of white
  // space are fixed too.
  EXPECT_EQ(received.back().body,
            R"({"model":"ag/gemini-3.1-flash-image","n":1,"prompt":"一只橘猫趴在窗台上","size":"1024x1024"})");
  // EXPECT_EQ would print both values on failure, the key among them. EXPECT_TRUE on the
  // comparison prints just the expression.
  EXPECT_TRUE(received.back().authorization == "Bearer " + std::string(kKey));
}

TEST_F(WorkbenchRoad, ALongReplyReachesThePageAboutOnce) {
  const std::string id = conversation();
  // 1,000 pieces of a quarter of a mebibyte, with characters of two to four bytes.
  std::vector<std::string> pieces;
  std::string reply;
  for (int i = 0; i < 1000; ++i) {
    // Padding goes on in steps of 5 bytes until a piece has at least 262, so with its line break
    // it has 263 to 267. A thousand of them make at least 263,000 bytes, just over the 262,144 of
    // a quarter mebibyte.
    std::string piece = "第" + std::to_string(i) + "段 🐱 café ";
    while (piece.size() < 262) piece += "text ";
    pieces.push_back(piece + "\n");
    reply += pieces.back();
  }
  accounts().set_chat_script(pieces);
  accounts().set_chat_pace(0ms);
  RecordingSink sink;
  auto sent = send(id, "讲个长故事", sink);
  ASSERT_TRUE(sent) << code(sent.error());
  const PageText page = page_text(sink.events());
  EXPECT_EQ(page.text, assistant(*sent).visible_text);
  // The reply ends in white space that the stored text doesn't have, so the deltas have to bring
  // the page to the trimmed text as well.
  EXPECT_EQ(page.text, utf8::trim_white_space(reply));
  // If each delta carried the whole text so far, 1,000 pieces would add up to about 500 times the
  // reply. A factor of two leaves room for some text being taken back and sent again, but not for
  // that.
  EXPECT_LE(page.bytes, 2 * page.text.size());
}

// Deletes the conversation at three points of a running send. Whatever the send does afterwards
// must not bring back a message, a job or a picture file.
TEST_F(WorkbenchRoad, ADeletedConversationKeepsNothingOfItsSend) {
  struct Case {
    const char* what;
    std::string_view image_model;
    std::string_view trigger;  // the event after which the conversation is deleted
    std::size_t image_requests;  // asked for before it is deleted (from another thread, once the
                                 // relay holds the request), or 0: deleted at once
  };
  // In the first two rows the deletion is complete before emit returns, so no picture may be asked
  // for at all. In the third the relay already holds the request, and its late answer has to be
  // thrown away.
  for (const Case& c : {Case{"while the reply streams", "ag/gemini-3.1-flash-image", "workbench-chat-delta", 0},
                        Case{"before the picture is asked for", "ag/gemini-3.1-flash-image", "workbench-phase:imaging", 0},
                        Case{"while the picture is made", images::kSlowStart, "workbench-phase:imaging", 1}}) {
    SCOPED_TRACE(c.what);
    const std::string id = conversation("gemini-3.8-flash", std::string(c.image_model));
    // Makes image_requests() start from zero in each row, since the check at the end compares it
    // with the row's own number.
    accounts().clear_received();
    accounts().set_chat_script({"好的，", "这就", "画。\n```image\n", "{\"prompt\":\"一只橘猫\"}\n```"});
    accounts().set_chat_pace(100ms);
    RecordingSink sink;
    auto triggered = [&](const RecordingSink::Event& e) {
      // A trigger is either a bare event name or a name and phase joined by a colon.
      // "workbench-phase:imaging" thus passes over the earlier requesting and thinking phases,
      // which have the same event name.
      return c.trigger == e.name || c.trigger == e.name + ":" + field(e.payload, "phase");
    };
    std::once_flag once;
    std::jthread deleter;
    sink.on_event = [&](const RecordingSink::Event& e) {
      if (!triggered(e)) return;
      // Several chat deltas match the trigger, but the conversation can be deleted just once.
      std::call_once(once, [&] {
        if (c.image_requests == 0) {
          EXPECT_TRUE(workbench_->delete_conversation(id));
          return;
        }
        // The hook can't wait for the request itself: the picture is asked for only after emit
        // returns, so the wait would run to its time limit. A second thread waits while the send
        // goes on.
        deleter = std::jthread([&] {
          EXPECT_TRUE(relay_has_image_requests(c.image_requests));
          EXPECT_TRUE(workbench_->delete_conversation(id));
        });
      });
    };
    auto sent = send(id, "画一只猫", sink);
    // Assigning an empty jthread joins the old one, so the deletion has finished before the store
    // is looked at. If no thread was started, this does nothing.
    deleter = {};
    EXPECT_FALSE(workbench_->busy());
    const Snapshot s = now();
    EXPECT_TRUE(s.conversations.empty());
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(s.jobs.empty());
    EXPECT_TRUE(s.assets.empty());
    EXPECT_EQ(asset_files(), 0u);
    EXPECT_EQ(image_requests(), c.image_requests);
    // Nothing that a restart would bring back either.
    open_workbench({});
    EXPECT_TRUE(now().jobs.empty());
    EXPECT_EQ(asset_files(), 0u);
  }
}

// The expected format is that of the stored picture, whatever form the relay's answer took: raw
// bytes or JSON, with differing labels.
TEST_F(WorkbenchRoad, EveryReplyFormIsStoredByItsHash) {
  struct Case {
    std::string_view model;
    std::string format;
  };
  for (const Case& c : std::vector<Case>{{"ag/gemini-3.1-flash-image", "png"},
                                         {images::kJpeg, "jpg"},
                                         {images::kWebp, "webp"},
                                         {images::kB64Json, "png"},
                                         {images::kPngLabelledJson, "png"},
                                         {images::kJsonLabelledPng, "png"},
                                         {images::kSlowStart, "png"}}) {
    const std::string id = conversation("gemini-3.8-flash", std::string(c.model));
    RecordingSink sink;
    auto sent = send(id, "画一座灯塔 " + std::string(c.model), sink);
    ASSERT_TRUE(sent) << c.model << " " << code(sent.error());
    // The rows share one store, so jobs of earlier rows are still listed and the newest is the
    // last.
    const ImageJob& j = sent->jobs.back();
    EXPECT_EQ(j.status, "succeeded") << c.model << " " << j.error_kind.value_or("");
    ASSERT_TRUE(j.output_asset_id) << c.model;
    auto stored = workbench_->store().read_asset(*j.output_asset_id);
    ASSERT_TRUE(stored) << c.model;
    EXPECT_EQ(stored->first.format, c.format) << c.model;
  }
}

// A picture that fails does not fail the send: the chat reply is kept, a snapshot comes back, and
// the error is recorded on the job. A failed chat is treated differently in a later test.
TEST_F(WorkbenchRoad, ABrokenImageReplyFailsItsJobAndStoresNothing) {
  struct Case {
    std::string_view model;
    WorkbenchError error;
  };
  for (const Case& c : std::vector<Case>{{images::kCutHeader, WorkbenchError::ImageInvalid},
                                         {images::kOver20MiB, WorkbenchError::ImageTooLarge},
                                         {images::kOver32MiB, WorkbenchError::ImageTooLarge},
                                         {images::kOverPixels, WorkbenchError::ImageTooLarge},
                                         {images::kTwoData, WorkbenchError::ImageFailed},
                                         {images::kBadBase64, WorkbenchError::ImageFailed},
                                         {images::kStatus500, WorkbenchError::ImageFailed},
                                         {images::kStall, WorkbenchError::Timeout}}) {
    // A short deadline only where the relay stalls.
    open_workbench({.catalog_deadline = 20s, .request_deadline = c.model == images::kStall ? 2s : 120s});
    const std::string id = conversation("gemini-3.8-flash", std::string(c.model));
    // Counted before the send, so the comparison below also catches a partly written file left
    // behind by a refused picture.
    const std::size_t files = asset_files();
    RecordingSink sink;
    auto sent = send(id, "画一条河", sink);
    ASSERT_TRUE(sent) << c.model << " " << code(sent.error());
    const ImageJob& j = sent->jobs.back();
    EXPECT_EQ(j.status, "failed") << c.model;
    // Jobs hold the error as its text code, so the enum value is turned into text with code()
    // before comparing.
    EXPECT_EQ(j.error_kind, std::string(code(c.error))) << c.model;
    EXPECT_EQ(j.output_asset_id, std::nullopt);
    EXPECT_TRUE(sent->assets.empty()) << c.model;
    EXPECT_EQ(asset_files(), files) << c.model;
    EXPECT_EQ(sink.names().back(), "workbench-operation-done");
  }
}

TEST_F(WorkbenchRoad, CancellingDuringTheSecondOfThreeJobsCancelsTheRest) {
  const std::string id = conversation("gemini-3.8-flash", std::string(images::kSlowStart));
  // Three fenced blocks in one reply become three jobs, run one after another in the order
  // written.
  accounts().set_chat_script({"三张。\n```image\n{\"prompt\":\"第一张\"}\n```\n```image\n{\"prompt\":\"第二张\"}\n```\n"
                              "```image\n{\"prompt\":\"第三张\"}\n```"});
  RecordingSink sink;
  // Cancelled while the relay holds the second picture's request (its answer starts 1.5 s on).
  std::jthread canceller([&] {
    // The second request goes out only after the first job is done, so a count of two means that
    // job 0 has its picture and job 1 is waiting for its own.
    EXPECT_TRUE(relay_has_image_requests(2));
    workbench_->cancel();
  });
  auto sent = send(id, "来三张", sink);
  ASSERT_TRUE(sent) << code(sent.error());
  ASSERT_EQ(sent->jobs.size(), 3u);
  EXPECT_EQ(job(*sent, 0).status, "succeeded");
  EXPECT_EQ(job(*sent, 1).status, "cancelled");
  EXPECT_EQ(job(*sent, 2).status, "cancelled");
  // The job that was still waiting gets the same status and error as the one cut short, so nothing
  // stays pending after the operation ends.
  EXPECT_EQ(job(*sent, 2).error_kind, "WORKBENCH_CANCELLED");
  EXPECT_EQ(assistant(*sent).phase, std::nullopt);
  EXPECT_EQ(sink.names().back(), "workbench-operation-done");
  // Only two image requests reached the relay: the third job never ran.
  EXPECT_EQ(image_requests(), 2u);
}

// When the chat itself fails, send returns the error, no job is created, and the assistant message
// keeps the error code. The end event is still sent and the slot is freed.
TEST_F(WorkbenchRoad, AChatThatFailsIsRecordedOnTheAssistantMessage) {
  struct Case {
    std::string model;
    WorkbenchError error;
    bool cancel;
  };
  for (const Case& c : std::vector<Case>{{std::string(chat::kCutUnframedAfterPrefix) + "2", WorkbenchError::ChatFailed, false},
                                         {std::string(chat::kBreakAfterPrefix) + "2", WorkbenchError::ChatFailed, false},
                                         {std::string(chat::kStatus500), WorkbenchError::ChatFailed, false},
                                         {std::string(chat::kStall), WorkbenchError::Cancelled, true}}) {
    const std::string id = conversation(c.model);
    RecordingSink sink;
    if (c.cancel) {
      // cancel() is called from inside emit, while the send is still running. It can therefore
      // only ask for the stop; waiting there for the operation to end would block both.
      sink.on_event = [&](const auto& e) {
        if (e.name == "workbench-chat-delta") workbench_->cancel();
      };
    }
    auto sent = send(id, "画一只猫", sink);
    ASSERT_FALSE(sent) << c.model;
    EXPECT_EQ(sent.error(), c.error) << c.model;
    // A failed send returns no snapshot, so the recorded state is read from the store.
    const Snapshot s = now();
    EXPECT_EQ(assistant(s).error_kind, std::string(code(c.error))) << c.model;
    EXPECT_EQ(assistant(s).phase, std::nullopt) << c.model;
    EXPECT_TRUE(s.jobs.empty());
    EXPECT_EQ(sink.names().back(), "workbench-operation-done") << c.model;
    EXPECT_FALSE(workbench_->busy());
  }

  // A slow start inside the deadline is no failure.
  const std::string id = conversation(std::string(chat::kSlowStart));
  RecordingSink sink;
  EXPECT_TRUE(send(id, "你好", sink));
}

TEST_F(WorkbenchRoad, AnEditCarriesItsReferenceAsADataUri) {
  const std::string id = conversation();
  const std::string png = fixture("small-3x2.png");
  auto reference = workbench_->store().persist_asset(*validate_image(png), "upload");
  ASSERT_TRUE(reference);
  RecordingSink sink;
  // The text is just blanks and trims to nothing, but a reference alone is enough to send. The
  // message then gets the fixed sentence checked below, and the job becomes an edit instead of a
  // new picture.
  auto sent = send(id, "  ", sink, reference->id);
  ASSERT_TRUE(sent) << code(sent.error());
  EXPECT_EQ(sent->messages[0].visible_text, "根据这张参考图继续改。");
  ASSERT_EQ(sent->jobs.size(), 1u);
  EXPECT_EQ(job(*sent, 0).action, "edit");
  EXPECT_EQ(job(*sent, 0).status, "succeeded");
  auto body = json::parse(accounts().received().back().body).value();
  const std::string uri = data_uri("png", png);
  EXPECT_EQ(body.find("image")->as_string(), uri);
  // The reference is sent twice, as the string `image` and as the array `images` with exactly one
  // entry, both holding the same data URI.
  EXPECT_EQ(body.find("images")->as_array(), json::Array{json::Value(uri)});
}

TEST_F(WorkbenchRoad, RegenerateKeepsTheOldPictureUntilANewOneIsStored) {
  const std::string id = conversation();
  RecordingSink first;
  auto sent = send(id, "画一只猫", first);
  ASSERT_TRUE(sent);
  const std::string job_id = job(*sent, 0).id;
  // Copied out of the snapshot, because the later checks compare the ids across several
  // operations.
  const std::string old_asset = *job(*sent, 0).output_asset_id;

  // Success: a new picture replaces the output.
  RecordingSink again;
  auto made = workbench_->regenerate({id, job_id, std::nullopt}, *target_, kKey, again);
  ASSERT_TRUE(made) << code(made.error());
  const std::string new_asset = *made->jobs.at(0).output_asset_id;
  // Ids are hashes of the content, so this also needs the relay to answer the two requests with
  // different bytes; equal pictures would share one id.
  EXPECT_NE(new_asset, old_asset);
  EXPECT_EQ(made->jobs.at(0).status, "succeeded");
  // No chat takes place here, so there is a single phase event and no delta.
  EXPECT_EQ(again.names(), (std::vector<std::string>{"workbench-phase", "workbench-image-status",
                                                      "workbench-operation-done"}));

  // Failure and cancel: the job fails with its error and its picture is still served.
  open_workbench({.catalog_deadline = 20s, .request_deadline = 20s});
  struct Case {
    std::string_view model;
    WorkbenchError error;
    bool cancel;
  };
  for (const Case& c : std::vector<Case>{{images::kStatus500, WorkbenchError::ImageFailed, false},
                                         {images::kStall, WorkbenchError::Cancelled, true}}) {
    // The job is regenerated with the picture model the conversation has now, not the one it was
    // first made with, so changing the option is enough to steer each row.
    ASSERT_TRUE(workbench_->store().set_options(id, std::nullopt, std::string(c.model), std::nullopt));
    RecordingSink sink;
    std::jthread canceller;
    if (c.cancel) {
      canceller = std::jthread([&] {
        // Half a second gives the request time to reach the relay, and is far inside the 20 s
        // deadline, so the result is Cancelled and not Timeout.
        std::this_thread::sleep_for(500ms);
        workbench_->cancel();
      });
    }
    auto failed = workbench_->regenerate({id, job_id, std::nullopt}, *target_, kKey, sink);
    // Unlike a send, whose chat reply is still worth returning, a regeneration has nothing but the
    // picture, so its failure is returned as the error.
    ASSERT_FALSE(failed) << c.model;
    EXPECT_EQ(failed.error(), c.error);
    const Snapshot s = now();
    // Also "failed" in the cancelled row, where a job of a send would be "cancelled". The error
    // kind tells the two rows apart.
    EXPECT_EQ(s.jobs.at(0).status, "failed");
    EXPECT_EQ(s.jobs.at(0).error_kind, std::string(code(c.error)));
    // The output is replaced only when a new picture has been stored, so the job still points to
    // the last good one and the page can go on showing it.
    EXPECT_EQ(s.jobs.at(0).output_asset_id, new_asset);
    auto served = serve_asset(&workbench_->store(), "image-asset://localhost/" + new_asset);
    EXPECT_EQ(served.status, 200);
    // After a failure no end event follows; the caller learns of the end from the returned error.
    EXPECT_EQ(sink.names(), (std::vector<std::string>{"workbench-phase", "workbench-image-status"}));
    EXPECT_FALSE(workbench_->busy());
  }
}

TEST_F(WorkbenchRoad, OneOperationAtATimeAndAnExitInterruptsIt) {
  const std::string id = conversation("gemini-3.8-flash", std::string(images::kStall));
  // Reopened for the shorter request deadline, which bounds the stalled picture if the
  // interruption doesn't work. The new workbench then fetches the catalogs for itself.
  open_workbench({.catalog_deadline = 20s, .request_deadline = 20s});
  ASSERT_TRUE(workbench_->refresh_catalogs(*target_, kKey));
  RecordingSink sink;
  // A Result needs some value to start with; the thread below overwrites it.
  Result<Snapshot> sent = std::unexpected(WorkbenchError::Busy);
  // Declared after `sent` and `sink`, so if an assertion ends the test early the thread is joined
  // before the objects it uses are destroyed.
  std::jthread running([&] { sent = send(id, "画一只猫", sink); });
  // At the imaging phase the chat is over and the relay is about to stall on the picture, so the
  // operation stays in flight for the checks that follow.
  ASSERT_TRUE(sink.wait_for([](const auto& e) { return e.name == "workbench-phase" && field(e.payload, "phase") == "imaging"; }));

  // A second operation is refused and changes nothing; readiness says busy.
  RecordingSink other;
  EXPECT_EQ(failure(send(id, "再画", other)), WorkbenchError::Busy);
  EXPECT_TRUE(other.events().empty());
  // The credential and the router are both reported as present, so neither of them can be what
  // stops a submission here.
  const Readiness r = workbench_->readiness_snapshot(true, true);
  EXPECT_TRUE(r.busy);
  EXPECT_FALSE(r.can_submit);

  // The exit stops the running operation; nothing stays marked as running.
  workbench_->interrupt_on_exit();
  // The join comes before the checks, so that the send has returned and released its slot by the
  // time busy() is asked.
  running.join();
  EXPECT_FALSE(workbench_->busy());
  EXPECT_NE(now().jobs.at(0).status, "running");

  // Work left in flight is marked interrupted, also with no operation running; a finished
  // message and a failed one are left alone.
  ASSERT_TRUE(workbench_->store().apply([&](Snapshot& s) -> Result<void> {
    // Writes a message and its job straight into the store, with the job's id made from the
    // message's. This gives states that are left over, with no operation behind them.
    auto add = [&](std::string m, std::optional<std::string> phase, std::optional<std::string> error,
                   std::string status) {
      s.messages.push_back(Message{.id = m, .conversation_id = id, .role = "assistant", .visible_text = "",
                                   .created_at = now_text(), .reference_asset_id = std::nullopt, .phase = phase,
                                   .error_kind = error, .job_ids = {"j_" + m}, .extra = {}});
      s.jobs.push_back(ImageJob{.id = "j_" + m, .message_id = m, .action = "generate", .prompt = "p",
                                .size = "1024x1024", .status = status, .output_asset_id = std::nullopt,
                                .error_kind = std::nullopt, .extra = {}});
    };
    // Three cases: a phase without an error is work in flight; no phase is finished; a phase with
    // an error has already failed, though its job is still marked as running.
    add("m_flight", "imaging", std::nullopt, "running");
    add("m_done", std::nullopt, std::nullopt, "succeeded");
    add("m_failed", "imaging", "WORKBENCH_CHAT_FAILED", "running");
    return {};
  }));
  workbench_->interrupt_on_exit();
  const Snapshot s = now();
  auto message = [&](std::string_view m) {
    return *std::find_if(s.messages.begin(), s.messages.end(), [&](const Message& x) { return x.id == m; });
  };
  auto job_of = [&](std::string_view m) {
    return *std::find_if(s.jobs.begin(), s.jobs.end(), [&](const ImageJob& x) { return x.message_id == m; });
  };
  EXPECT_EQ(message("m_flight").phase, "interrupted");
  EXPECT_EQ(message("m_flight").error_kind, "WORKBENCH_INTERRUPTED");
  EXPECT_EQ(job_of("m_flight").status, "interrupted");
  EXPECT_EQ(job_of("m_flight").error_kind, "WORKBENCH_INTERRUPTED");
  EXPECT_EQ(message("m_done").phase, std::nullopt);
  EXPECT_EQ(job_of("m_done").status, "succeeded");
  // The message and its job are judged separately. The error already recorded keeps the message as
  // it was, while the job changes because its own status says running.
  EXPECT_EQ(message("m_failed").phase, "imaging");
  EXPECT_EQ(message("m_failed").error_kind, "WORKBENCH_CHAT_FAILED");
  EXPECT_EQ(job_of("m_failed").status, "interrupted");
}

// --- Without the road -------------------------------------------------------------------------

struct LocalWorkbench {
  // The order of the members matters: the workbench is opened from the directory and the picker,
  // so both have to be initialised before it, and they also outlive it.
  testing::TempDir dir;
  std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
  std::shared_ptr<Workbench> workbench =
      Workbench::open(WorkbenchPaths::from_data_dir(dir.path()), picker, quorlane::fs::Os::system()).value();
};

TEST(WorkbenchFiles, APickedImageIsReadOnlyFromARegularFileWithinTheLimit) {
  LocalWorkbench w;
  // The picker has no answer yet, which stands for a dismissed dialog: the result is Cancelled,
  // not an invalid image.
  EXPECT_EQ(failure(w.workbench->pick_reference()), WorkbenchError::Cancelled);

  const std::string png = fixture("small-3x2.png");
  // The extension is in upper case, so picking must not depend on a lower-case ".png".
  const auto picked = w.dir / "picked.PNG";
  testing::put_file(picked, png);
  w.picker->open_answer = picked;
  auto asset = w.workbench->pick_reference();
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->id, hex_sha256(png));
  EXPECT_EQ(asset->source, "upload");

  // Not a regular file: refused without reading (a FIFO with no writer would never end).
  const auto fifo = w.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a directory and a missing path give the same error as bytes that are no image, so the
  // page has one case to handle.
  for (const auto& path : {fifo, w.dir.path(), w.dir / "missing.png"}) {
    w.picker->open_answer = path;
    EXPECT_EQ(failure(w.workbench->pick_reference()), WorkbenchError::ImageInvalid) << path;
  }
  // A file far past the limit is too large, found after at most one byte past it.
  const auto huge = w.dir / "huge.png";
  {
    std::ofstream out(huge, std::ios::binary);
    // The file starts with a real PNG, so its first bytes don't give it away and the size has to
    // be what refuses it.
    out << png;
  }
  // Grows the file to 2^40 bytes, one tebibyte, without writing them; on file systems with sparse
  // files it takes almost no space. Reading it whole would fail or take very long.
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 40);
  w.picker->open_answer = huge;
  EXPECT_EQ(failure(w.workbench->pick_reference()), WorkbenchError::ImageTooLarge);
}

TEST(WorkbenchFiles, AStoreThatCannotBeReadTakesNoPictureFile) {
  // No start-up sweeps beside such an index, so a file written for it would stay for good.
  struct Case {
    const char* index;
    WorkbenchError error;
    bool picked;  // through the file dialog, else imported from the page
  };
  const char* const corrupt = "{ broken";
  // Well-formed JSON that asks for a reader of version 2, so it is told apart from a corrupt index
  // and gets its own error.
  const char* const later = R"({"version": 2, "min_reader_version": 2, "conversations": []})";
  for (const Case& c : {Case{corrupt, WorkbenchError::StoreCorrupt, false},
                        Case{corrupt, WorkbenchError::StoreCorrupt, true},
                        Case{later, WorkbenchError::StoreIncompatible, false},
                        Case{later, WorkbenchError::StoreIncompatible, true}}) {
    SCOPED_TRACE(std::string(c.index) + (c.picked ? ", picked" : ", imported"));
    testing::TempDir dir;
    const auto paths = WorkbenchPaths::from_data_dir(dir.path());
    std::filesystem::create_directories(paths.assets);
    testing::put_file(paths.index, c.index);
    // Named like a real asset but not listed in the index. It has to survive both the opening and
    // the refused import.
    const std::string kept = std::string(64, 'a') + ".png";
    testing::put_file(paths.assets / kept, "an earlier picture");
    auto picker = std::make_shared<FakePicker>();
    auto workbench = Workbench::open(paths, picker, quorlane::fs::Os::system()).value();

    const std::string png = fixture("small-3x2.png");
    // Starts as an error that no row expects, so a branch that forgot to set the result would fail
    // the check.
    Result<AssetMeta> stored = std::unexpected(WorkbenchError::Failed);
    if (c.picked) {
      picker->open_answer = dir / "picked.png";
      testing::put_file(*picker->open_answer, png);
      stored = workbench->pick_reference();
    } else {
      stored = workbench->store().persist_asset(*validate_image(png), "import");
    }
    EXPECT_EQ(failure(stored), c.error);
    // Compares the complete list of names, which shows both that no picture or temporary file was
    // added and that the earlier one was not removed.
    EXPECT_EQ(testing::names_in(paths.assets), std::vector<std::string>{kept});
    // The index must stay byte for byte as it was, so that a newer version can still read it, or
    // someone can still repair it.
    EXPECT_EQ(testing::file_text(paths.index), c.index);
  }
}

TEST(WorkbenchFiles, ASavedImageReplacesTheChosenFileWhole) {
  LocalWorkbench w;
  const std::string png = fixture("small-3x2.png");
  auto asset = w.workbench->store().persist_asset(*validate_image(png), "import");
  ASSERT_TRUE(asset);
  const auto target = w.dir / "out.png";
  testing::put_file(target, "the user's older file");
  auto dismissed = w.workbench->save_asset(asset->id);
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error().error, WorkbenchError::Cancelled);
  // The suggested name is the first eight characters of the id plus the format. It was offered
  // although the dialog was dismissed.
  EXPECT_EQ(w.picker->suggested, asset->id.substr(0, 8) + ".png");

  w.picker->save_answer = target;
  // The mask belongs to the whole process, so it is put back right after the save, before any
  // assertion can end the test.
  const mode_t old_mask = ::umask(027);
  auto saved = w.workbench->save_asset(asset->id);
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, target);
  EXPECT_EQ(testing::file_text(target), png);
  struct stat meta {};
  ASSERT_EQ(::stat(target.c_str(), &meta), 0);
  // 0666 without the bits of mask 027 is 0640. A temporary file's private 0600 carried over to the
  // result would fail here.
  EXPECT_EQ(meta.st_mode & 0777, 0640u);

  // A write that fails part way (the file size limit) leaves the chosen file as it was.
  testing::put_file(w.dir / "kept.png", "kept");
  w.picker->save_answer = w.dir / "kept.png";
  auto failed = [&] {
    // Scoped to the lambda, so the limit is lifted before the checks. Sixteen bytes is less than
    // the 33 that a PNG's signature and first chunk take, so the write is sure to fail.
    const FileSizeLimit limit(16);
    return w.workbench->save_asset(asset->id);
  }();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, WorkbenchError::Failed);
  // Why: a cause the page does not word itself, so the system's words alone.
  EXPECT_EQ(failed.error().reason, (fs::SaveFailure{"", fs::lower_initial(std::strerror(EFBIG))}));
  EXPECT_EQ(testing::file_text(w.dir / "kept.png"), "kept");
  // Looks for names starting with a dot, so a hidden temporary file left by the failed write, or
  // by the successful one before it, would be found.
  EXPECT_EQ(testing::count_prefix(w.dir.path(), "."), 0u);
  // A folder that is not there: the cause by its errno.
  w.picker->save_answer = w.dir / "no-such-folder" / "out.png";
  auto nowhere = w.workbench->save_asset(asset->id);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().error, WorkbenchError::Failed);
  EXPECT_EQ(nowhere.error().reason.code, "no_such_folder");
  // An asset that is not stored fails before any file is chosen, with no reason.
  auto unknown = w.workbench->save_asset(std::string(64, 'a'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error, WorkbenchError::Failed);
  // An empty reason tells a missing asset from a file system failure, though both carry the same
  // error.
  EXPECT_EQ(unknown.error().reason, fs::SaveFailure{});
}

TEST(WorkbenchReadiness, TheFirstReasonThatHoldsAndBusyLast) {
  LocalWorkbench w;
  // The three calls satisfy one condition more each time: no credential, then no router, then only
  // the catalogs missing. Each reason hides the ones after it.
  Readiness r = w.workbench->readiness_snapshot(false, false);
  EXPECT_EQ(r.reason, "WORKBENCH_NO_CREDENTIAL");
  EXPECT_FALSE(r.health_ok);
  EXPECT_EQ(w.workbench->readiness_snapshot(true, false).reason, "WORKBENCH_ROUTER");
  EXPECT_EQ(w.workbench->readiness_snapshot(true, true).reason, "WORKBENCH_CATALOG");
  // Busy comes after every other reason.
  ASSERT_TRUE(w.workbench->begin_operation("op_1", "c"));
  // The slot belongs to the whole workbench, so a second operation is refused even for the same
  // conversation.
  EXPECT_EQ(failure(w.workbench->begin_operation("op_2", "c")), WorkbenchError::Busy);
  r = w.workbench->readiness_snapshot(false, true);
  // Busy has a member of its own and doesn't replace an earlier reason, so the page can show both.
  EXPECT_EQ(r.reason, "WORKBENCH_NO_CREDENTIAL");
  EXPECT_TRUE(r.busy);
  w.workbench->end_operation();
  // Compared as text, which fixes the order of the members too. That order is not alphabetical,
  // unlike the members of the event payloads.
  EXPECT_EQ(json::write(w.workbench->readiness_snapshot(true, true).to_json()),
            R"({"ready":false,"has_credential":true,"router_trusted":true,"health_ok":false,"store_corrupt":false,)"
            R"("store_incompatible":false,"chat_models":[],"image_models":[],"can_submit":false,)"
            R"("reason":"WORKBENCH_CATALOG","busy":false})");
  // Language: only exactly "en" is English.
  EXPECT_FALSE(w.workbench->english());
  for (auto [language, english] : {std::pair{"en", true}, {"EN", false}, {"en-US", false}, {"zh-CN", false}}) {
    w.workbench->set_language(language);
    EXPECT_EQ(w.workbench->english(), english) << language;
  }
}

// A sink that throws, as any fault below a pool task might.
struct ThrowingSink final : EventSink {
  // Throws at the first event, whichever it is, so the operation is left by an exception and not
  // by one of its ordinary returns.
  void emit(std::string_view, const json::Value&) override { throw std::runtime_error("delivery fault"); }
};

TEST(WorkbenchOperation, AFaultThatEscapesStillFreesTheSlot) {
  LocalWorkbench w;
  auto conversation = w.workbench->store().create_conversation(std::nullopt, "img", "1024x1024").value();
  ASSERT_TRUE(w.workbench->store().apply([&](Snapshot& s) -> Result<void> {
    // Put in directly, because there is no relay to make a job. It gives regenerate something to
    // find and start on.
    s.jobs.push_back(ImageJob{.id = "j_1", .message_id = "m_1", .action = "generate", .prompt = "p",
                              .size = "1024x1024", .status = "failed", .output_asset_id = std::nullopt,
                              .error_kind = std::nullopt, .extra = {}});
    return {};
  }));
  ThrowingSink sink;
  // The exception has to reach the caller unchanged and not be turned into an error result; the
  // cast only drops the unused return value.
  EXPECT_THROW((void)w.workbench->regenerate({conversation.id, "j_1", std::nullopt}, TrustTarget{}, "k", sink),
               std::runtime_error);
  EXPECT_FALSE(w.workbench->busy());
  // Starting another operation proves that the slot can really be taken again, beyond what busy()
  // reports.
  EXPECT_TRUE(w.workbench->begin_operation("op_next", conversation.id));
}

TEST(WorkbenchReadiness, AStoreThatCannotBeReadOutranksEverything) {
  for (auto [index, reason] : {std::pair{std::string("{ broken"), "WORKBENCH_STORE_CORRUPT"},
                               {std::string(R"({"version":9,"min_reader_version":9})"), "WORKBENCH_STORE_INCOMPATIBLE"}}) {
    testing::TempDir dir;
    const auto paths = WorkbenchPaths::from_data_dir(dir.path());
    std::filesystem::create_directories(paths.root);
    testing::put_file(paths.index, index);
    // No dialog is opened here, so the workbench gets no picker. Opening succeeds although the
    // index can't be used: the trouble is reported through readiness.
    auto workbench = Workbench::open(paths, nullptr, quorlane::fs::Os::system()).value();
    // With an operation running and neither credential nor router, several other reasons hold at
    // once, and the store's must still come first.
    ASSERT_TRUE(workbench->begin_operation("op_1", "c"));
    EXPECT_EQ(workbench->readiness_snapshot(false, false).reason, reason);
  }
}

}  // namespace
}  // namespace quorlane::desktop::workbench
