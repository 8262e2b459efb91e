// The agent command bodies against a scripted manager: the model flow's life around discovery,
// preview and write when other steps interleave, the bodies' tasks dropped part-way, the flow
// registry's lock when busy, and the clean-up write's gate and deferred quit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include "desktop/agent/checks.h"
#include "desktop/agent/commands.h"
#include "desktop/client/credential.h"
#include "desktop/client/manager_fake.h"
#include "desktop/state/app_log.h"
#include "support/temp_dir.h"

namespace quorlane::desktop::agent {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::FakeFactory;
using testing::Seen;

constexpr std::string_view kKey = "sk-test-0123456789-agent-key";
// The order matters: a discovered flow's agents are compared with this list, and discover() names
// the same two in the same order.
const std::vector<std::string> kAgents = {"claude", "codex"};

// Precondition: the text is well-formed JSON, since the parse result is dereferenced unchecked.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Every role resolves to "m1", which models_answer() lists, so the configuration fits the catalog
// of a flow made by discover().
json::Value config() {
  return parsed(
      R"({"version":1,"claude":{"primary":{"model":"m1"},"haiku":{"inherit_primary":true},)"
      R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
      R"("codex":{"model":"m1"}})");
}

// "cat-token" has to stay equal to the token that preview_value() and write_value() send, because
// the flow keeps the one from this answer.
json::Value models_answer() {
  return parsed(R"({"models":["m1","m2"],"catalog_token":"cat-token","router_base_url":"http://127.0.0.1:1",)"
                R"("api_base_url":"http://127.0.0.1:1/v1","existing":{"model_config":null,"unavailable_models":{},)"
                R"("drifted_agents":[]},"preset":{"model_config":{},"unavailable_agents":{}}})");
}

// "rev" is the revision that write_value() sends back. Nothing here asks for approval, which
// matches the false approvals in that request.
json::Value preview_answer() {
  return parsed(R"({"revision_token":"rev","model_config":{"version":1},"fragments":[],"files":[],)"
                R"("managed_config_drift":false,"drifted_agents":[],"managed_collisions":[],)"
                R"("requires_codex_auth_approval":false,"state_change":null,"state_backup":null})");
}

// Answers the clean-up write as well. Its agents list is empty while the tests expect counts of 2
// and 1 in the log, so those counts do not come from this list.
json::Value write_answer() {
  return parsed(R"({"transaction_id":"t1","agents":[],"state_change":null,"state_backup":null})");
}

json::Value agents_value() {
  json::Array a;
  for (const auto& s : kAgents) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Reads the JSON through the same reader type the bodies take. A request that does not read fails
// the test without ending it, and a default R is returned so that the caller can go on.
template <class R>
R as(const json::Value& value) {
  auto read = read_request<R>(value);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read.value_or(R{});
}

// The configuration already read into its record, as the export body takes it, where the preview
// and write requests carry it as JSON.
model_config::ModelConfig config_record() { return *model_config::read(config()); }

AgentModelsRequest models_request(std::string_view text) { return as<AgentModelsRequest>(parsed(text)); }

AgentCleanupWriteRequest cleanup_request(std::string_view text) { return as<AgentCleanupWriteRequest>(parsed(text)); }

// claude_mode is spliced into JSON text as it is, so it must need no escaping. Codex is "merge" in
// each request, which leaves Claude's mode as the one a test varies.
json::Value preview_value(std::string_view flow_id, std::string_view claude_mode) {
  json::Object o;
  o.push_back({"agents", agents_value()});
  o.push_back({"flow_id", json::Value(flow_id)});
  o.push_back({"catalog_token", json::Value("cat-token")});
  o.push_back({"model_config", config()});
  o.push_back({"modes", parsed(std::string(R"({"claude":")") + std::string(claude_mode) + R"(","codex":"merge"})")});
  return json::Value(std::move(o));
}

AgentConfigRequest preview_request(std::string_view flow_id, std::string_view claude_mode) {
  return as<AgentConfigRequest>(preview_value(flow_id, claude_mode));
}

// Carries no modes: a write goes by those an earlier preview bound to the flow. That is why
// previewed(), and not discover() alone, comes before the writes here.
json::Value write_value(std::string_view flow_id, std::vector<std::string> rebuild = {}) {
  json::Object o;
  o.push_back({"agents", agents_value()});
  o.push_back({"flow_id", json::Value(flow_id)});
  o.push_back({"catalog_token", json::Value("cat-token")});
  o.push_back({"model_config", config()});
  o.push_back({"revision_token", json::Value("rev")});
  o.push_back({"approve_managed_overwrite", json::Value(false)});
  o.push_back({"approve_codex_auth_change", json::Value(false)});
  // Built apart so that approve_rebuild is present as an empty array when no agent is named.
  json::Array r;
  for (auto& s : rebuild) r.emplace_back(s);
  o.push_back({"approve_rebuild", json::Value(std::move(r))});
  return json::Value(std::move(o));
}

AgentWriteRequest write_request(std::string_view flow_id) { return as<AgentWriteRequest>(write_value(flow_id)); }

// A scripted manager: each method answers with its queued replies (a JSON result, an error
// code, or nothing: the request is held until `release`).
class AgentScript : public ::testing::Test {
 protected:
  // One of three outcomes, tested by the script in this order: hold, then result, then error. The
  // error code is therefore used when hold is false and result is empty.
  struct Reply {
    std::optional<json::Value> result;
    std::string error;  // code, when no result
    bool hold = false;
  };

  // The script is installed before the client starts, so no request of the client can reach the
  // factory without it.
  AgentScript() {
    factory_->script = [this](const Seen& r, FakeFactory::Out& out) {
      // Answered ahead of the queues, so a reply pushed for this method would never be used.
      if (r.method == "manager.info") return FakeFactory::standard(r, out);
      // The reply is moved out under mutex_ and acted on after the lock is released. The hold
      // branch below locks the same non-recursive mutex again and would deadlock if the first lock
      // still stood.
      std::optional<Reply> reply;
      {
        std::lock_guard lock(mutex_);
        auto& queue = replies_[r.method];
        if (!queue.empty()) {
          reply = std::move(queue.front());
          queue.erase(queue.begin());
        }
      }
      // With no reply queued for the method, the fake's standard one is used, so a test scripts
      // just the calls it cares about.
      if (!reply) return FakeFactory::standard(r, out);
      // Sends nothing back, which leaves the body suspended on its call. Ids are kept by method,
      // so one request per method can be held at a time; a second would replace the first one's
      // id.
      if (reply->hold) {
        std::lock_guard lock(mutex_);
        held_[r.method] = r.id;
        return;
      }
      if (reply->result) return FakeFactory::answer(out, r.id, std::move(*reply->result));
      FakeFactory::send_line(out, R"({"id":")" + r.id + R"(","error":{"code":")" + reply->error +
                                      R"(","message":"scripted failure"}})");
    };
    client_.emplace(ManagerClient::start(factory_, runtime_.io()));
    // The key is saved up front because the requests in these tests carry none; the bodies take it
    // from this store.
    credentials_ = std::make_shared<CredentialStore>((dir_.path() / "credentials.json").string());
    EXPECT_TRUE(credentials_->write(secret::SecretString(std::string(kKey))));
    app_log::open((dir_.path() / "logs").string());
  }
  // Runs before any member is destroyed, so the log is uninstalled while the temporary directory
  // it was opened in still exists.
  ~AgentScript() override { app_log::install(nullptr); }

  // Replies to one method are used in the order pushed. Push them before starting the body that
  // will ask for them: these three add to replies_ without mutex_, which the script holds while it
  // takes from the queue.
  void push(std::string method, json::Value result) { replies_[method].push_back({std::move(result), "", false}); }
  void push_error(std::string method, std::string code) { replies_[method].push_back({std::nullopt, code, false}); }
  void push_hold(std::string method) { replies_[method].push_back({std::nullopt, "", true}); }
  // Answers the held request of `method`.
  void release(const std::string& method, json::Value result) {
    std::string id;
    // The body runs on another thread and may not have sent its request yet, so this waits for it.
    // On a timeout the assertion leaves this function alone, with nothing answered.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      return held_.contains(method);
    }));
    {
      // The id is taken and erased under one lock, so the same request is not answered twice and
      // the method can be held again.
      std::lock_guard lock(mutex_);
      id = held_[method];
      held_.erase(method);
    }
    json::Object o;
    o.push_back({"id", json::Value(id)});
    o.push_back({"result", std::move(result)});
    factory_->send_latest({manager::transport::TransportEvent::Kind::StdoutLine, json::write(json::Value(std::move(o)))});
  }
  // Waits for the request and does not just look once. True means that the body has passed its
  // earlier steps and is now suspended on the manager.
  bool held(const std::string& method) {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return held_.contains(method);
    });
  }
  // Counts requests seen so far, whatever their answer. A count of 0 after a refused step shows
  // that the refusal came before anything went to the manager.
  std::size_t sent(std::string_view method) {
    std::size_t n = 0;
    for (const auto& s : factory_->seen()) n += s.method == method ? 1 : 0;
    return n;
  }

  // Each call builds a new Services over the same client, flows and lifecycle, so two bodies
  // started from separate calls still meet in the shared state, as the interleaving tests need.
  Services services() {
    return {.manager = *client_,
            .credentials = credentials_,
            .flows = flows_,
            .lifecycle = lifecycle_,
            .quit = [this] { ++quits_; },
            .blocking = [this](std::function<void()> work) {
              // The exchange empties the hook before calling it, so it runs once and later
              // blocking steps go straight to the pool. It runs to its end before the work is
              // queued, so whatever it changes is in place before that work starts.
              if (before_blocking_) std::exchange(before_blocking_, nullptr)();
              asio::post(pool_, std::move(work));
            }};
  }

  // Runs `task` on a runtime of its own that the test stops while the task waits on the manager,
  // then answers the held call and drops the runtime: the answer's resumption is destroyed
  // unrun, and the task's frame with it.
  void drop_while_waiting(Task task, const std::string& method, json::Value answer) {
    // A context apart from the shared runtime, which the client runs on and which must keep going
    // after this one stops. It is held by pointer so that it can be destroyed at a chosen moment.
    auto io = std::make_unique<asio::io_context>();
    // Keeps run() from returning while the task waits on the manager and the context has nothing
    // queued.
    auto guard = asio::make_work_guard(*io);
    asio::co_spawn(*io, std::move(task), asio::detached);
    std::thread runner([&] { io->run(); });
    ASSERT_TRUE(held(method));
    guard.reset();
    io->stop();
    // Must come before the release: once joined, no thread runs this context, so the resumption
    // can be queued there but not executed.
    runner.join();
    release(method, std::move(answer));
    // Wait until the resumption was queued on the stopped runtime, then drop it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io.reset();
  }

  // Runs a body to its end on the shared runtime.
  Result run(Task task) { return asio::co_spawn(runtime_.io(), std::move(task), asio::use_future).get(); }
  // Returns at once, so a test can act while the body is held. The future's get() then waits for
  // the result, which means a held call has to be released before it.
  std::future<Result> start(Task task) { return asio::co_spawn(runtime_.io(), std::move(task), asio::use_future); }

  // A discovered flow, through the body.
  std::string discover() {
    push("agent.models", models_answer());
    auto r = run(agent_models(services(), models_request(R"({"agents":["claude","codex"]})")));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // An empty id after a failed discovery; the expectation above has already marked the test as
    // failed.
    return r ? r->find("flow_id")->as_string() : "";
  }
  // Leaves a flow ready to write: discovered, and with Claude's mode as given and Codex's "merge"
  // bound to it by the preview.
  std::string previewed(std::string_view claude_mode = "merge") {
    std::string id = discover();
    push("agent.preview", preview_answer());
    auto r = run(agent_preview(services(), preview_request(id, claude_mode)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return id;
  }

  // Flushes first so that records still on their way are counted. Callers take back() as the
  // latest record, and at most 100 records of all events are looked through.
  std::vector<app_log::AppLogRecord> finished() {
    app_log::flush();
    std::vector<app_log::AppLogRecord> out;
    for (auto& r : app_log::recent(100)) {
      if (r.event == "agent.finished") out.push_back(std::move(r));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the directory and the runtime, declared first,
  // outlive the client, the credential store and the flow registry that use them.
  testing::TempDir dir_;
  testing::TestRuntime runtime_;
  // Blocking work runs on these threads and not on the runtime that carries the coroutines.
  asio::thread_pool pool_{2};
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  std::optional<ManagerClient> client_;
  std::shared_ptr<CredentialStore> credentials_;
  // Work the registry puts off goes to the shared runtime. asio::post does not run it inside the
  // call, and it still runs when the context of a dropped task is gone.
  std::shared_ptr<FlowRegistry> flows_ = std::make_shared<FlowRegistry>(
      [this](std::function<void()> work) { asio::post(runtime_.io(), std::move(work)); });
  std::shared_ptr<shell::LifecycleState> lifecycle_ = std::make_shared<shell::LifecycleState>();
  // Atomic because the bodies call quit from the runtime while the test thread reads the count.
  std::atomic<int> quits_{0};
  // Set by a test to slip a step in just before the next blocking call. Set it after previewed(),
  // or the discovery or preview could use it up.
  std::function<void()> before_blocking_;
  // Guards held_, and replies_ where the script takes from it.
  std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, std::string> held_;
};

TEST_F(AgentScript, AFlowDestroyedWhileTheManagerDiscoversExpiresAndNothingRemains) {
  push_hold("agent.models");
  auto pending = start(agent_models(services(), models_request(R"({"agents":["claude"]})")));
  ASSERT_TRUE(held("agent.models"));
  ASSERT_EQ(flows_->size(), 1u);
  // No answer has given out the flow's id yet, so it is read from the registry. begin() is valid
  // because the size was just asserted to be 1.
  std::string id;
  flows_->step([&](FlowMap& map) { id = map.begin()->first; });
  ASSERT_TRUE(run(agent_model_flow_destroy(services(), id)).has_value());
  release("agent.models", models_answer());
  // The manager's answer was a good one, yet the discovery ends as expired: it must not bring back
  // a flow that was destroyed while it waited.
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "MODEL_FLOW_EXPIRED");
  EXPECT_EQ(r.error().message(), "enter the API key and discover models again");
  EXPECT_EQ(flows_->size(), 0u);
}

TEST_F(AgentScript, ADiscoveryThatFailsLeavesNoFlowAndOneThatSucceedsKeepsIt) {
  push_error("agent.models", "AGENT_OPERATION_BUSY");
  auto failed = run(agent_models(services(), models_request(R"({"agents":["claude"]})")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "AGENT_OPERATION_BUSY");
  EXPECT_EQ(flows_->size(), 0u);
  // An answer that does not read: the reader's message is not passed on.
  push("agent.models", parsed(R"({"models":["m1"],"catalog_token":"t","extra":1})"));
  // That answer lacks fields such as router_base_url and has one named "extra". The caller gets a
  // fixed message, so nothing of the malformed answer reaches the page.
  auto unread = run(agent_models(services(), models_request(R"({"agents":["claude"]})")));
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().code(), "INVALID_RESPONSE");
  EXPECT_EQ(unread.error().message(), "manager returned an invalid result");
  EXPECT_EQ(flows_->size(), 0u);

  const std::string id = discover();
  auto flow = flows_->find(id);
  ASSERT_TRUE(flow.has_value());
  // These are the values later steps are matched against. Modes stay unset until a preview binds
  // them.
  EXPECT_EQ(flow->agents, kAgents);
  EXPECT_EQ(flow->catalog, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(flow->catalog_token, "cat-token");
  EXPECT_FALSE(flow->modes.has_value());
  // The key went to the manager as "api_key" and nowhere else.
  for (const auto& seen : factory_->seen()) {
    if (seen.method != "agent.models") continue;
    EXPECT_EQ(seen.params.find("api_key")->as_string(), kKey);
    EXPECT_EQ(seen.params.find("owner")->as_string(), "desktop");
  }
}

TEST_F(AgentScript, APreviewThatRebindsModesBetweenTheWritesTwoStepsExpiresItBeforeAnythingIsSent) {
  const std::string id = previewed("merge");
  // While the write reads the key, another preview binds other modes.
  before_blocking_ = [&] {
    // Claude goes from "merge" to "rebuild" while Codex stays, so a single differing mode is
    // enough to expire the write that began under the old ones.
    Modes other{{"claude", "rebuild"}, {"codex", "merge"}};
    ASSERT_TRUE(bind_modes(*flows_, id, kAgents, "cat-token", other).has_value());
  };
  auto r = run(agent_write(services(), write_request(id)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "MODEL_FLOW_EXPIRED");
  EXPECT_EQ(sent("agent.write"), 0u);
  // The flow keeps the newer modes and is not writing.
  auto flow = flows_->find(id);
  ASSERT_TRUE(flow.has_value());
  EXPECT_FALSE(flow->write_in_flight);
  EXPECT_EQ(flow->modes->at("claude"), "rebuild");
}

TEST_F(AgentScript, ASecondWriteOnAWritingFlowIsRefusedAndTheFirstRetiresTheFlow) {
  const std::string id = previewed();
  // Holding the first write keeps the flow in its writing state while the steps below run to their
  // end.
  push_hold("agent.write");
  auto first = start(agent_write(services(), write_request(id)));
  ASSERT_TRUE(held("agent.write"));
  EXPECT_TRUE(flows_->find(id)->write_in_flight);
  auto second = run(agent_write(services(), write_request(id)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "MODEL_FLOW_EXPIRED");
  // Every other step on the writing flow is refused the same way.
  auto render = run(agent_render(services(), preview_request(id, "merge")));
  EXPECT_TRUE(!render.has_value() && render.error().code() == "INVALID_PARAMS");  // modes refused first
  // Rendering refuses a request that carries modes before it looks at the flow, so they are taken
  // out to reach the check for a write in flight.
  AgentConfigRequest plain = preview_request(id, "merge");
  plain.modes.reset();
  render = run(agent_render(services(), plain));
  EXPECT_TRUE(!render.has_value() && render.error().code() == "MODEL_FLOW_EXPIRED");
  auto exported = run(agent_model_config_export(services(), config_record(), kAgents, id));
  EXPECT_TRUE(!exported.has_value() && exported.error().code() == "MODEL_FLOW_EXPIRED");
  // Still 1, the held write: neither the second write nor the other refused steps led to another.
  EXPECT_EQ(sent("agent.write"), 1u);
  release("agent.write", write_answer());
  auto r = first.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(flows_->find(id).has_value());
  auto records = finished();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().stage, "write");
  // The two agents of the flow, claude and codex.
  EXPECT_EQ(records.back().detail.at("count"), "2");
}

TEST_F(AgentScript, AStalePreviewKeepsTheFlowForAnotherTryAndOtherFailuresRetireIt) {
  const std::string id = previewed();
  push_error("agent.write", "PREVIEW_STALE");
  auto stale = run(agent_write(services(), write_request(id)));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code(), "PREVIEW_STALE");
  // A stale preview wrote nothing, so the flow goes back to not writing with its modes still
  // bound, and the user can preview again without a new discovery.
  auto flow = flows_->find(id);
  ASSERT_TRUE(flow.has_value());
  EXPECT_FALSE(flow->write_in_flight);
  EXPECT_TRUE(flow->modes.has_value());
  // Baseline for the count at the end: the preview below adds one record and the busy write adds
  // none.
  const std::size_t records = finished().size();

  push("agent.preview", preview_answer());
  ASSERT_TRUE(run(agent_preview(services(), preview_request(id, "merge"))).has_value());
  push_error("agent.write", "AGENT_OPERATION_BUSY");
  auto busy = run(agent_write(services(), write_request(id)));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code(), "AGENT_OPERATION_BUSY");
  // Unlike PREVIEW_STALE, this error ends the flow, so another try starts from a new discovery.
  EXPECT_FALSE(flows_->find(id).has_value());
  // One record for the preview, none for the failed writes.
  EXPECT_EQ(finished().size(), records + 1);
  EXPECT_EQ(finished().back().stage, "preview");
}

TEST_F(AgentScript, TheKeyAsAValueOfTheConfigurationIsRefusedAndTheFlowStaysUsable) {
  const std::string id = previewed();
  // Kept as JSON so that the key can be planted, as the primary model's name, before the request
  // is read into its record.
  json::Value request = write_value(id);
  request.find("model_config")->find("claude")->find("primary")->set("name", json::Value(kKey));
  auto r = run(agent_write(services(), as<AgentWriteRequest>(request)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "INVALID_PARAMS");
  EXPECT_EQ(r.error().message(), "model config contains a credential value");
  // The refusal must not repeat the value it refuses, or the key would reach the page through the
  // error.
  EXPECT_EQ(r.error().text().find(kKey), std::string::npos);
  auto flow = flows_->find(id);
  ASSERT_TRUE(flow.has_value());
  EXPECT_FALSE(flow->write_in_flight);
  EXPECT_EQ(sent("agent.write"), 0u);
}

TEST_F(AgentScript, DroppedDiscoveriesAndWritesLeaveNoFlowDiscoveringOrWriting) {
  push_hold("agent.models");
  drop_while_waiting(agent_models(services(), models_request(R"({"agents":["claude"]})")), "agent.models",
                     models_answer());
  // The removal may be put off to the shared runtime, so it is waited for and not expected at
  // once.
  EXPECT_TRUE(eventually([&] { return flows_->size() == 0; }));

  const std::string id = previewed();
  push_hold("agent.write");
  drop_while_waiting(agent_write(services(), write_request(id)), "agent.write", write_answer());
  // A write dropped part-way retires its flow altogether, where a stale one would hand it back for
  // another try.
  EXPECT_TRUE(eventually([&] { return !flows_->find(id).has_value(); }));
  EXPECT_EQ(flows_->size(), 0u);
}

TEST_F(AgentScript, AGuardDroppedWhileTheRegistryIsBusyRemovesItsFlowOnceTheLockIsFree) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Put straight into the map: the guard needs just an entry under its id, with no discovery
  // behind it.
  flows_->step([&](FlowMap& map) { map[id] = ModelFlow{}; });
  std::latch holding(1);
  std::latch release(1);
  // step() holds the registry's lock while its callback runs, so waiting inside the callback keeps
  // the registry busy for as long as the test wants.
  std::thread holder([&] {
    flows_->step([&](FlowMap&) {
      holding.count_down();
      release.wait();
    });
  });
  // Without this wait the guard could end before the lock is taken, and the busy case would not be
  // reached.
  holding.wait();
  // The guard's end finds the lock busy and returns without waiting for it.
  { PendingFlow pending(id, flows_); }
  // Comes after the guard's scope on purpose: a guard that waited for the lock would never let the
  // test get here, and it would hang.
  release.count_down();
  holder.join();
  EXPECT_TRUE(eventually([&] { return flows_->size() == 0; }));
}

TEST_F(AgentScript, ACleanUpWriteHoldsTheGateAndAQuitMeanwhileHappensWhenItEnds) {
  push_hold("agent.cleanup.write");
  auto cleanup = start(agent_cleanup_write(services(), cleanup_request(R"({"agent":"codex","revision_token":"r","approve_managed_overwrite":false})")));
  ASSERT_TRUE(held("agent.cleanup.write"));
  EXPECT_TRUE(lifecycle_->operation_running());
  // Another gated operation is refused at once, without a call.
  auto refused = run(agent_cleanup_write(services(), cleanup_request(R"({"agent":"nobody","revision_token":"","approve_managed_overwrite":false})")));
  ASSERT_FALSE(refused.has_value());
  // The agent and the token of this request are invalid too, so this code shows that the gate is
  // tried before the parameters are checked.
  EXPECT_EQ(refused.error().code(), "OPERATION_IN_PROGRESS");
  EXPECT_EQ(refused.error().message(), "another Router lifecycle operation is in progress");
  // The request is remembered and not carried out, so the write under way is not cut off by the
  // quit.
  EXPECT_EQ(lifecycle_->request_quit(false), shell::QuitState::Deferred);
  EXPECT_EQ(quits_.load(), 0);
  release("agent.cleanup.write", write_answer());
  auto r = cleanup.get();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The deferred quit has happened once, and before the body's result was handed back, since it is
  // checked right after get().
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_FALSE(lifecycle_->operation_running());
  auto records = finished();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().stage, "cleanup");
  EXPECT_EQ(records.back().detail.at("result"), "cleanup");
  EXPECT_EQ(records.back().detail.at("count"), "1");
}

TEST_F(AgentScript, ARefusedCleanUpWriteReleasesTheGate) {
  // Two invalid requests: an agent name in the wrong case, and a token of white space alone. In
  // the raw string the \t is a JSON escape, so the token read is a space, a tab and a space.
  for (const char* request : {R"({"agent":"Claude","revision_token":"r","approve_managed_overwrite":false})",
                              R"({"agent":"claude","revision_token":" \t ","approve_managed_overwrite":false})"}) {
    auto r = run(agent_cleanup_write(services(), cleanup_request(request)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "INVALID_PARAMS");
    // Checked in each round: a gate left closed by the first refusal would also turn the second
    // one into OPERATION_IN_PROGRESS.
    EXPECT_FALSE(lifecycle_->operation_running());
  }
  EXPECT_EQ(sent("agent.cleanup.write"), 0u);
  EXPECT_TRUE(finished().empty());
}

}  // namespace
}  // namespace quorlane::desktop::agent
