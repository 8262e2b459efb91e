// Router binding through a scripted manager, and the trusted channel on the road of road.h.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "desktop/client/manager_fake.h"
#include "desktop/state/build.h"
#include "desktop/workbench/binding.h"
#include "desktop/workbench/catalog.h"
#include "desktop/workbench/exchange.h"
#include "desktop/workbench/extract.h"
#include "desktop/workbench/image.h"
#include "desktop/workbench/prompt.h"
#include "desktop/workbench/testing.h"
#include "road.h"
#include "sandbox/relay.h"
#include "support/time_factor.h"
#include "support/sandbox_relay.h"
#include "support/test_pki.h"

namespace quorlane::desktop::workbench {
namespace {

using namespace std::chrono_literals;
// The one key the relay's accounts are built with, so a request carrying any other bearer value
// gets a 401.
constexpr std::string_view kKey = "sk-workbench-road-0123456789abcdef";

// Builds a router.status answer. An empty optional leaves its key out instead of writing null, and
// pid is 64 bits wide so that a row can send a value no process id can have.
json::Value status(std::string state, std::optional<std::string> listen, std::optional<std::int64_t> pid) {
  json::Object o{{"state", json::Value(std::move(state))}};
  if (listen) o.push_back({"listen_addr", json::Value(*listen)});
  if (pid) o.push_back({"pid", json::Value(*pid)});
  return json::Value(std::move(o));
}

// A manager client whose "router.status" answers `answer`.
class ScriptedManager {
 public:
  // The script is installed before the client starts, so even its first calls meet it. The answer
  // is captured by copy and given for each router.status call; other methods get the fake's
  // standard replies.
  explicit ScriptedManager(json::Value answer) : factory_(std::make_shared<testing::FakeFactory>()) {
    factory_->script = [answer](const testing::Seen& r, testing::FakeFactory::Out& out) {
      if (r.method == "router.status") return testing::FakeFactory::answer(out, r.id, answer);
      testing::FakeFactory::standard(r, out);
    };
    ClientOptions options;
    options.ring = ManagerDiagnosticRing([](std::string_view) {});
    client_.emplace(ManagerClient::start(factory_, runtime_.io(), std::move(options)));
  }
  ManagerClient& client() { return *client_; }

 private:
  // Declared first and so destroyed last: the client was started on this runtime's io and must be
  // gone before it.
  testing::TestRuntime runtime_;
  std::shared_ptr<testing::FakeFactory> factory_;
  // Optional because the client can only be started in the constructor body, after the factory has
  // its script.
  std::optional<ManagerClient> client_;
};

// Folds success and failure into one string, so a table row can expect either with a single field.
std::string code_of(const std::expected<TrustTarget, contract::CommandError>& r) {
  return r ? "ok" : r.error().code();
}

TEST(RouterBinding, RefusesInOrderAndRecordsTheProcess) {
  const std::int64_t me = ::getpid();
  // Makes a pid that no longer names a process. The child leaves through _exit so that it runs no
  // exit handlers and flushes no copied test output, and waitpid reaps it, since a zombie would
  // still hold the pid.
  pid_t exited = ::fork();
  if (exited == 0) ::_exit(0);
  ::waitpid(exited, nullptr, 0);
  struct Case {
    json::Value status;
    std::string code;
  };
  // The first four states are refused although address and pid are good, and desktop_owned is
  // refused when either is missing. The degraded rows get past those checks and fail on the
  // process itself: pid 0, a reaped child, and INT_MAX + 1 = 2147483648, which would turn negative
  // if narrowed to a signed 32-bit pid.
  const std::vector<Case> cases = {
      {status("absent", "127.0.0.1:1", me), "WORKBENCH_NOT_READY"},
      {status("stale", "127.0.0.1:1", me), "WORKBENCH_NOT_READY"},
      {status("legacy_managed", "127.0.0.1:1", me), "WORKBENCH_NOT_READY"},
      {status("unknown_occupant", "127.0.0.1:1", me), "WORKBENCH_NOT_READY"},
      {status("start_failed", std::nullopt, std::nullopt), "WORKBENCH_NOT_READY"},
      {status("desktop_owned", std::nullopt, me), "WORKBENCH_NOT_READY"},
      {status("desktop_owned", "127.0.0.1:1", std::nullopt), "WORKBENCH_NOT_READY"},
      {status("degraded", "127.0.0.1:1", 0), "WORKBENCH_IDENTITY"},
      {status("degraded", "127.0.0.1:1", exited), "WORKBENCH_IDENTITY"},
      {status("degraded", "127.0.0.1:1", std::int64_t{INT_MAX} + 1), "WORKBENCH_IDENTITY"},
      {status("external_compatible", "127.0.0.1:1", me), "ok"},
  };
  for (const auto& c : cases) {
    ScriptedManager manager(c.status);
    auto target = bind_target(manager.client());
    EXPECT_EQ(code_of(target), c.code) << json::write(c.status);
    // The message is checked only on a real failure, because error() may not be read from a result
    // that holds a target.
    if (!target && c.code == "WORKBENCH_NOT_READY") {
      EXPECT_EQ(target.error().message(), "the workbench is not ready");
    }
    if (!target && c.code == "WORKBENCH_IDENTITY") {
      EXPECT_EQ(target.error().message(), "the local router identity changed");
    }
  }

  // The manager's own failure comes back unchanged.
  auto failed = target_from_status(std::unexpected(contract::CommandError("MANAGER_UNAVAILABLE", "down")));
  EXPECT_EQ(failed.error().code(), "MANAGER_UNAVAILABLE");

  // This process stands in for the router, so its own inspected start time and executable are the
  // values a target must record.
  auto self = contract::process::inspect(static_cast<std::int32_t>(me)).value();
  for (auto [listen, expected] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:19099", "127.0.0.1:19099"},
           {"https://127.0.0.1:19099", "127.0.0.1:19099"},
           {"https://http://127.0.0.1:19099", "http://127.0.0.1:19099"},
           {"http://http://https://https://[::1]:5", "[::1]:5"}}) {
    RouterStatus s;
    s.state = "desktop_owned";
    s.listen_addr = listen;
    s.pid = static_cast<std::uint32_t>(me);
    auto target = target_from_status(s);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->listen, expected);
    // The status set above carries only state, address and pid, so the deployment id, protocol
    // version and process details must be filled in by the binding.
    EXPECT_EQ(target->deployment_id, build::kDeploymentId);
    EXPECT_EQ(target->management_protocol_version, "4");
    EXPECT_EQ(target->start_identity, self.started_at);
    EXPECT_EQ(target->executable, self.executable);
    EXPECT_EQ(target->expected_executable, self.executable);
    EXPECT_EQ(target->pid, me);
  }
}

// One router and relay serve the whole suite, because starting them is costly compared with a
// request. The relay's settings are therefore shared state: a test that changes the script, pace
// or catalogs puts them back before its first assertion that can return early.
class RouterRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The second argument is the number of relay threads. The constructor throws when the relay or
    // the router fails to start.
    road_ = new testing::WorkbenchRoad(std::string(kKey), 2);
    // Both pointers lead into road_, so they are valid only between suite setup and teardown.
    accounts_ = &road_->accounts;
    address_ = &road_->address;
  }
  static void TearDownTestSuite() { delete road_; }

  // Binds to the suite's router by way of a scripted status. The test's own pid is the right one
  // because the router runs in this process. The default argument is evaluated at each call, after
  // setup has filled address_.
  static TrustTarget bound(const std::string& address = *address_) {
    ScriptedManager manager(status("desktop_owned", "http://" + address, ::getpid()));
    auto target = bind_target(manager.client());
    EXPECT_TRUE(target) << target.error().code();
    // An ASSERT cannot be used in a function that returns a value, so a failed binding is recorded
    // above and the test goes on with an empty target.
    return target.value_or(TrustTarget{});
  }

  static testing::WorkbenchRoad* road_;
  static std::shared_ptr<sandbox::ModelAccounts>* accounts_;
  static std::string* address_;
};

testing::WorkbenchRoad* RouterRoad::road_ = nullptr;
std::shared_ptr<sandbox::ModelAccounts>* RouterRoad::accounts_ = nullptr;
std::string* RouterRoad::address_ = nullptr;

TEST_F(RouterRoad, ConnectsAndFetchesBothCatalogsOnOneConnection) {
  (*accounts_)->clear_received();
  // One deadline spans the connection and the requests that follow; it is not renewed for each of
  // them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto session = BoundSession::connect(bound(), {}, deadline, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(session) << code(session.error());

  secret::Bytes authorization("Bearer ");
  authorization.append(kKey);
  auto chat = session->request("GET", "/v1/models", authorization.view(), {}, deadline, kCatalogBodyLimit, true);
  ASSERT_TRUE(chat) << code(chat.error());
  ASSERT_EQ(chat->status, 200);
  auto image = session->request("GET", "/v1/models/image", authorization.view(), {}, deadline, kCatalogBodyLimit, true);
  ASSERT_TRUE(image) << code(image.error());
  ASSERT_EQ(image->status, 200);

  auto chat_ids = parse_ids(chat->body);
  ASSERT_TRUE(chat_ids);
  // With no model passed in, the preferred one is chosen when the catalog offers it.
  EXPECT_EQ(select_chat_model(std::nullopt, parse_chat_models(*chat_ids)),
            (ModelChoice{std::string(kPreferredChatModel), true}));
  EXPECT_EQ(parse_ids(image->body), (std::vector<std::string>{std::string(kPreferredImageModel)}));

  auto received = (*accounts_)->received();
  // Exactly two entries: the log was cleared at the start, connecting adds nothing to it, and the
  // refused request below comes after this copy was taken.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "/v1/models");
  EXPECT_EQ(received[1].target, "/v1/models/image");
  // EXPECT_TRUE on a comparison reports only false, whereas EXPECT_EQ would print both
  // authorization values on failure.
  for (const auto& r : received) EXPECT_TRUE(r.authorization == authorization.view());  // never printed

  // An unknown key: the relay's 401 comes through as a reply, not as a channel failure.
  auto refused = session->request("GET", "/v1/models", std::string_view("Bearer sk-unknown"), {}, deadline,
                                  kCatalogBodyLimit, true);
  ASSERT_TRUE(refused) << code(refused.error());
  EXPECT_EQ(refused->status, 401);
}

// The relay's catalogs are configurable; the choices follow them.
TEST_F(RouterRoad, ConfiguredCatalogsDecideTheChoices) {
  (*accounts_)->set_catalogs({"chat-a", "vendor/chat-b"}, {"img/b", "img/c"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A null cancel flag is accepted and means that the session cannot be cancelled.
  auto session = BoundSession::connect(bound(), {}, deadline, nullptr);
  ASSERT_TRUE(session) << code(session.error());
  const std::string authorization = "Bearer " + std::string(kKey);
  auto chat = session->request("GET", "/v1/models", authorization, {}, deadline, kCatalogBodyLimit, true);
  auto image = session->request("GET", "/v1/models/image", authorization, {}, deadline, kCatalogBodyLimit, true);
  (*accounts_)->set_catalogs({std::begin(sandbox::kCatalogIds), std::end(sandbox::kCatalogIds)},
                             {std::begin(sandbox::kImageCatalogIds), std::end(sandbox::kImageCatalogIds)});
  // Checked only after the default catalogs are back, so an early return here cannot leave the
  // altered ones to later tests.
  ASSERT_TRUE(chat && image);
  auto chat_ids = parse_ids(chat->body);
  ASSERT_TRUE(chat_ids);
  // The id containing a slash is dropped from the chat models. Image ids below keep theirs, as
  // they do not pass through parse_chat_models.
  EXPECT_EQ(parse_chat_models(*chat_ids), std::vector<std::string>{"chat-a"});
  // Chat selection does not settle for whatever is listed: chat-a is available, yet the choice
  // stays empty.
  EXPECT_EQ(select_chat_model(std::nullopt, parse_chat_models(*chat_ids)), ModelChoice{});
  auto image_ids = parse_ids(image->body);
  ASSERT_TRUE(image_ids);
  // Image selection does fall back: the preferred model is not in this catalog, so the first
  // listed id is taken.
  EXPECT_EQ(select_image_model(std::nullopt, *image_ids), (ModelChoice{"img/b", true}));
}

// The router answers for itself, but a target that recorded another process is not it.
TEST_F(RouterRoad, ATargetRecordedForAnotherProcessIsRefused) {
  TrustTarget target = bound();
  // Everything else in the target stays true, including pid and address, so the refusal can only
  // come from the start time.
  target.start_identity = "2001-01-01T00:00:00.000000000Z";
  auto session = BoundSession::connect(target, {}, std::chrono::steady_clock::now() + 20s, nullptr);
  EXPECT_EQ(failure(session), WorkbenchError::Identity);

  // Bound afresh, so that the deployment id is the only wrong field this time.
  target = bound();
  target.deployment_id = "halverine-staging";
  session = BoundSession::connect(target, {}, std::chrono::steady_clock::now() + 20s, nullptr);
  EXPECT_EQ(failure(session), WorkbenchError::Identity);
}


// --- The chat stream and the image exchange, through the router -------------------------------

using Clock = std::chrono::steady_clock;
const std::string kAuthorization = "Bearer " + std::string(kKey);

// The outcome of one stream plus a record of each callback: the text it was given and the moment
// it ran. The text is the whole reply so far, not just the newest piece.
struct Streamed {
  Result<std::string> result;
  std::vector<std::pair<std::string, Clock::time_point>> calls;
};

// One chat request with `model`; `on_call` runs after each callback with the number of calls.
Streamed stream_chat(const TrustTarget& target, std::string_view model, Clock::duration limit,
                     std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                     std::function<void(std::size_t)> on_call = {},
                     std::vector<ChatMessage> messages = {{"system", std::string(kSystemPrompt)},
                                                          {"user", "画一只猫"}}) {
  // Taken before connecting, so limit covers the connection as well as the stream.
  const auto deadline = Clock::now() + limit;
  // Busy only fills the slot until there is an outcome; both paths below overwrite it.
  Streamed out{std::unexpected(WorkbenchError::Busy), {}};
  auto session = BoundSession::connect(target, {}, deadline, cancel);
  if (!session) {
    out.result = std::unexpected(session.error());
    return out;
  }
  out.result = session->post_sse("/v1/chat/completions", kAuthorization, chat_body(model, messages), deadline,
                                 [&](const std::string& content) {
                                   out.calls.emplace_back(content, Clock::now());
                                   // Runs after the call was recorded, so the first call reports
                                   // 1.
                                   if (on_call) on_call(out.calls.size());
                                 });
  return out;
}

TEST_F(RouterRoad, ChatPiecesArriveAsTheyAreSent) {
  (*accounts_)->clear_received();
  (*accounts_)->set_chat_script({"好的，", "马上", "画。\n```image\n", "{\"prompt\":\"一只猫\"}\n```"});
  (*accounts_)->set_chat_pace(300ms);
  auto streamed = stream_chat(bound(), "gemini-3.8-flash", 20s);
  (*accounts_)->set_chat_script({});
  (*accounts_)->set_chat_pace(20ms);
  // The script and pace are already reset at this point, so a failure cannot affect the tests that
  // follow.
  ASSERT_TRUE(streamed.result) << code(streamed.result.error());
  EXPECT_EQ(*streamed.result, "好的，马上画。\n```image\n{\"prompt\":\"一只猫\"}\n```");
  const auto sent = (*accounts_)->sent_pieces();
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_EQ(streamed.calls.size(), 4u);
  std::string so_far;
  // With the first two pieces, the calls must hold 好的， and then 好的，马上. The times can be compared
  // because the relay runs in this process and reads the same clock. The 300ms pace leaves room
  // for each piece to arrive before the next is sent, and the last piece has no successor to
  // compare with.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    so_far += sent[i].text;
    EXPECT_EQ(streamed.calls[i].first, so_far);
    // Each piece reaches the caller after it was sent and before the next one goes out.
    EXPECT_GE(streamed.calls[i].second, sent[i].at);
    if (i + 1 < sent.size()) {
      EXPECT_LT(streamed.calls[i].second, sent[i + 1].at) << i;
    }
  }
  auto received = (*accounts_)->received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().method, "POST");
  EXPECT_EQ(received.back().target, "/v1/chat/completions");
  // Pins the key order of the request body: messages comes first, and content comes first within a
  // message.
  EXPECT_TRUE(received.back().body.starts_with("{\"messages\":[{\"content\":"));
}

TEST_F(RouterRoad, TheDefaultChatReplyAsksForThePictureTheUserWanted) {
  auto streamed = stream_chat(bound(), "gemini-3.8-flash", 20s);
  ASSERT_TRUE(streamed.result) << code(streamed.result.error());
  // More than two callbacks show that the default reply is streamed in pieces and not delivered as
  // one block.
  EXPECT_GT(streamed.calls.size(), 2u);
  auto extracted = extract_image_payload(*streamed.result, "1024x1024");
  EXPECT_FALSE(extracted.visible_text.empty());
  // The relay's default reply echoes the user's words, so the prompt found in the image block is
  // the message sent by stream_chat's default argument.
  EXPECT_EQ(extracted.specs, (std::vector<ImageSpec>{{"generate", "画一只猫", "1024x1024"}}));

  // Plain chat gets no block; a directive to edit gets an edit of the user's words.
  const ChatMessage system{"system", std::string(kSystemPrompt)};
  auto chat = stream_chat(bound(), "gemini-3.8-flash", 20s, nullptr, {}, {system, {"user", "hello"}});
  ASSERT_TRUE(chat.result);
  EXPECT_TRUE(extract_image_payload(*chat.result, "1024x1024").specs.empty());
  auto edit = stream_chat(bound(), "gemini-3.8-flash", 20s, nullptr, {},
                          {system, {"user", std::string("更亮一些") + std::string(kReferenceMark)},
                           {"system", std::string(kEditDirective)}});
  ASSERT_TRUE(edit.result);
  // The reference mark was appended to the user's text but does not show up in the prompt.
  EXPECT_EQ(extract_image_payload(*edit.result, "1024x1024").specs,
            (std::vector<ImageSpec>{{"edit", "更亮一些", "1024x1024"}}));
}

TEST_F(RouterRoad, ChatStreamFailures) {
  const TrustTarget target = bound();
  // The relay breaks the stream off after two pieces: the router resets the connection.
  auto broken = stream_chat(target, std::string(sandbox::chat_model::kBreakAfterPrefix) + "2", 20s);
  EXPECT_EQ(failure(broken.result), WorkbenchError::ChatFailed);
  // Pieces delivered before the break were already handed to the callback; only the final result
  // turns into an error.
  EXPECT_EQ(broken.calls.size(), 2u);

  EXPECT_EQ(failure(stream_chat(target, sandbox::chat_model::kStatus500, 20s).result), WorkbenchError::ChatFailed);

  // A slow start inside the deadline succeeds; outside it times out.
  EXPECT_TRUE(stream_chat(target, sandbox::chat_model::kSlowStart, 20s).result);
  // The same model as above with a shorter limit, so the deadline alone decides the outcome.
  EXPECT_EQ(failure(stream_chat(target, sandbox::chat_model::kSlowStart, 1s).result), WorkbenchError::Timeout);

  auto stalled = stream_chat(target, sandbox::chat_model::kStall, 1500ms);
  EXPECT_EQ(failure(stalled.result), WorkbenchError::Timeout);
  // The stalling model sends one piece and then goes silent, so the timeout strikes in the middle
  // of a stream that had begun.
  EXPECT_EQ(stalled.calls.size(), 1u);
}

TEST_F(RouterRoad, ChatStreamCancels) {
  const TrustTarget target = bound();
  // Between two pieces.
  (*accounts_)->set_chat_pace(100ms);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The flag is raised inside the second callback. The 100ms pace gives the session time to notice
  // it before a third piece arrives, hence exactly two calls.
  auto between = stream_chat(target, "gemini-3.8-flash", 20s, cancel, [&](std::size_t n) {
    if (n == 2) cancel->store(true);
  });
  (*accounts_)->set_chat_pace(20ms);
  EXPECT_EQ(failure(between.result), WorkbenchError::Cancelled);
  EXPECT_EQ(between.calls.size(), 2u);

  // While the relay sends nothing at all: seen at once, not at the deadline.
  cancel = std::make_shared<std::atomic<bool>>(false);
  // The flag must be raised from another thread, since no callback runs while the relay is silent.
  // The shared pointer is captured by value, so the thread keeps the flag alive.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  auto stalled = stream_chat(target, sandbox::chat_model::kStall, 60s, cancel);
  // Joined before the thread object goes out of scope, because destroying a joinable std::thread
  // ends the program.
  canceller.join();
  EXPECT_EQ(failure(stalled.result), WorkbenchError::Cancelled);  // the deadline gives Timeout
}

// A relay's unframed event stream is complete only when it ends with TLS close_notify; a bare
// close breaks it off, which the router passes on as a reset.
TEST_F(RouterRoad, AnUnframedStreamIsCompleteOnlyWithCloseNotify) {
  const TrustTarget target = bound();
  auto complete = stream_chat(target, sandbox::chat_model::kUnframed, 20s);
  ASSERT_TRUE(complete.result) << code(complete.result.error());
  EXPECT_TRUE(complete.result->starts_with("好的"));

  auto cut = stream_chat(target, std::string(sandbox::chat_model::kCutUnframedAfterPrefix) + "1", 20s);
  EXPECT_EQ(failure(cut.result), WorkbenchError::ChatFailed);
  // The piece sent before the cut still reaches the callback, so callers may see text from a
  // stream that then fails.
  EXPECT_EQ(cut.calls.size(), 1u);
}

// One image job as a send runs it: request, status, decoding, validation.
Result<ValidatedImage> image_job(const TrustTarget& target, std::string_view model,
                                 Clock::duration limit = testing::scaled(20s),
                                 const std::optional<std::string>& reference = std::nullopt,
                                 CancelFlag cancel = nullptr) {
  // A single deadline for connecting and for the whole reply. The default limit is scaled by the
  // test time factor, while limits passed in are used as they are.
  const auto deadline = Clock::now() + limit;
  auto session = BoundSession::connect(target, {}, deadline, std::move(cancel));
  if (!session) return std::unexpected(session.error());
  auto reply = session->request("POST", "/v1/images/generations?response_format=binary", kAuthorization,
                                generation_body(model, "一只猫", "1024x1024", reference), deadline,
                                kImageBodyLimit, true);
  if (!reply) return std::unexpected(reply.error());
  // Any status other than 200 becomes ImageFailed here, before the body is decoded, so an error
  // page is never taken for a picture.
  if (reply->status != 200) return std::unexpected(WorkbenchError::ImageFailed);
  auto bytes = decode_generation(*reply);
  if (!bytes) return std::unexpected(bytes.error());
  return validate_image(*bytes);
}

TEST_F(RouterRoad, ImageRepliesDecodeOrFailWithTheirError) {
  namespace m = sandbox::image_model;
  const TrustTarget target = bound();
  struct Case {
    std::string_view model;
    // Holds either the expected kind or the expected error, so one comparison covers both sorts of
    // row.
    Result<ImageKind> expected;
  };
  // ImageTooLarge stands for too many bytes and for too many pixels alike, a cut header is
  // ImageInvalid, and replies that cannot be decoded into one picture are ImageFailed.
  const std::vector<Case> cases = {
      {kPreferredImageModel, ImageKind::Png},
      {m::kJpeg, ImageKind::Jpg},
      {m::kWebp, ImageKind::Webp},
      {m::kB64Json, ImageKind::Png},
      {m::kPngLabelledJson, ImageKind::Png},
      {m::kJsonLabelledPng, ImageKind::Png},
      {m::kSlowStart, ImageKind::Png},
      {m::kCutHeader, std::unexpected(WorkbenchError::ImageInvalid)},
      {m::kOver20MiB, std::unexpected(WorkbenchError::ImageTooLarge)},
      {m::kOver32MiB, std::unexpected(WorkbenchError::ImageTooLarge)},
      {m::kOverPixels, std::unexpected(WorkbenchError::ImageTooLarge)},
      {m::kTwoData, std::unexpected(WorkbenchError::ImageFailed)},
      {m::kBadBase64, std::unexpected(WorkbenchError::ImageFailed)},
      {m::kStatus500, std::unexpected(WorkbenchError::ImageFailed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto image = image_job(target, c.model);
    // Reduces the validated image to its kind while keeping an error as it is, to match the type
    // of the expected column.
    EXPECT_EQ(image ? Result<ImageKind>(image->kind) : std::unexpected(image.error()), c.expected);
  }
  EXPECT_EQ(failure(image_job(target, m::kStall, 1500ms)), WorkbenchError::Timeout);
  // A cancel is seen while the body stalls, long before the deadline.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  // The 60s limit is far beyond the 300ms cancel, so a session that ignored the flag would return
  // Timeout instead.
  EXPECT_EQ(failure(image_job(target, m::kStall, 60s, std::nullopt, cancel)), WorkbenchError::Cancelled);
  canceller.join();
  // The slow model succeeds in the table above under the default limit; here one second is not
  // enough.
  EXPECT_EQ(failure(image_job(target, m::kSlowStart, 1s)), WorkbenchError::Timeout);

  // The same prompt twice gives two different pictures.
  auto first = image_job(target, kPreferredImageModel);
  auto second = image_job(target, kPreferredImageModel);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->width, 64u);
  // Hashes are compared rather than the images, so a failure prints two short strings instead of
  // raw bytes.
  EXPECT_NE(hex_sha256(first->bytes), hex_sha256(second->bytes));

  // An edit carries its reference twice, as the relay received it.
  (*accounts_)->clear_received();
  // Reuses the first generated picture as the reference, in the form of a base64 data URL.
  const std::string reference = "data:image/png;base64," + base64::encode(first->bytes);
  ASSERT_TRUE(image_job(target, kPreferredImageModel, 20s, reference));
  auto received = (*accounts_)->received();
  // The log was cleared just before the edit, so its last entry is that request and not an earlier
  // generation.
  ASSERT_FALSE(received.empty());
  auto body = json::parse(received.back().body);
  ASSERT_TRUE(body);
  // The same data URL must appear as a plain string under image and as the single element of an
  // array under images.
  EXPECT_EQ(*body->find("image"), json::Value(reference));
  EXPECT_EQ(*body->find("images"), json::Value(json::Array{json::Value(reference)}));
}

}  // namespace
}  // namespace quorlane::desktop::workbench
