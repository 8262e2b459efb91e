#pragma once
// A manager whose router methods answer from a script: each method answers the next queued
// reply, or else a default: "router.status" the current state and owner, "router.start" and
// "router.stop" their usual outcome (which becomes the state), "router.health" ok, a version,
// others {}. A hook per method runs before the answer, on the manager client's side, so a
// test can act while a call is in flight. Also a clock the test moves.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "contract/manager_diagnostics.h"
#include "desktop/client/manager.h"
#include "desktop/client/manager_fake.h"
#include "desktop/state/app_log.h"

namespace quorlane::testing {

class FakeRouter {
 public:
  struct Reply {
    std::optional<json::Value> result;
    std::string code;  // an error when `result` is empty
  };

  FakeRouter() {
    factory_ = std::make_shared<FakeFactory>();
    factory_->script = [this](const Seen& r, FakeFactory::Out& out) { answer(r, out); };
  }

  desktop::ManagerClient start(TestRuntime& runtime) {
    return desktop::ManagerClient::start(
        factory_, runtime.io(),
        {.clock = {}, .ring = contract::manager_diagnostics::ManagerDiagnosticRing([](std::string_view) {})});
  }

  static json::Value status(std::string state, std::optional<std::string> owner = std::nullopt) {
    json::Object o;
    o.push_back({"state", json::Value(std::move(state))});
    if (owner) o.push_back({"owner", json::Value(std::move(*owner))});
    return json::Value(std::move(o));
  }
  static json::Value health(std::string status, std::string checked_at) {
    json::Object o;
    o.push_back({"status", json::Value(std::move(status))});
    o.push_back({"checked_at", json::Value(std::move(checked_at))});
    return json::Value(std::move(o));
  }

  void set_state(std::string state, std::optional<std::string> owner = std::nullopt) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    owner_ = std::move(owner);
  }
  void set_health(std::string status, std::string checked_at) {
    std::lock_guard lock(mutex_);
    health_ = health(std::move(status), std::move(checked_at));
  }
  void push(const std::string& method, json::Value result) {
    std::lock_guard lock(mutex_);
    queued_[method].push_back({std::move(result), {}});
  }
  void push_error(const std::string& method, std::string code) {
    std::lock_guard lock(mutex_);
    queued_[method].push_back({std::nullopt, std::move(code)});
  }
  // Runs before the next answers of `method` (every one until replaced).
  void on(const std::string& method, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[method] = std::move(hook);
  }
  // The methods asked for, handshake left out, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& s : factory_->seen()) {
      if (s.method != "manager.info") out.push_back(s.method);
    }
    return out;
  }
  std::vector<Seen> seen() { return factory_->seen(); }

 private:
  void answer(const Seen& r, FakeFactory::Out& out) {
    if (r.method == "manager.info") return FakeFactory::standard(r, out);
    std::function<void()> hook;
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      if (auto h = hooks_.find(r.method); h != hooks_.end()) hook = h->second;
      auto& queue = queued_[r.method];
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else if (r.method == "router.status") {
        reply.result = status(state_, owner_);
      } else if (r.method == "router.start" || r.method == "router.migrate_legacy") {
        state_ = "desktop_owned";
        owner_ = "desktop";
        reply.result = status(state_, owner_);
      } else if (r.method == "router.stop") {
        state_ = "absent";
        owner_.reset();
        reply.result = status(state_, owner_);
      } else if (r.method == "router.version") {
        json::Object o;
        o.push_back({"version", json::Value("0.6.1")});
        o.push_back({"deployment_id", json::Value("test")});
        o.push_back({"management_protocol_version", json::Value("1")});
        reply.result = json::Value(std::move(o));
      } else if (r.method == "router.health") {
        reply.result = health_ ? *health_ : health("ok", time::format_rfc3339(std::chrono::system_clock::now()));
      } else {
        reply.result = json::Value(json::Object{});
      }
    }
    if (hook) hook();
    if (reply.result) return FakeFactory::answer(out, r.id, std::move(*reply.result));
    json::Object error;
    error.push_back({"code", json::Value(reply.code)});
    error.push_back({"message", json::Value("refused")});
    json::Object o;
    o.push_back({"id", json::Value(r.id)});
    o.push_back({"error", json::Value(std::move(error))});
    FakeFactory::send_line(out, json::write(json::Value(std::move(o))));
  }

  std::shared_ptr<FakeFactory> factory_;
  std::mutex mutex_;
  std::string state_ = "absent";
  std::optional<std::string> owner_;
  std::optional<json::Value> health_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, std::function<void()>> hooks_;
};

// Monotonic and wall time that move only when the test moves them.
class ManualClock final : public desktop::app_log::Clock {
 public:
  std::chrono::system_clock::time_point wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    wall_ += step;
    mono_ += step;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_ =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 12) + std::chrono::hours(20);
  std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

}  // namespace quorlane::testing
