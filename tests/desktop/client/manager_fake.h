#pragma once
// Test doubles of the manager client's seams: a scripted transport that records every request
// line, and a clock that moves only when the test moves it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/secret.h"
#include "desktop/client/manager.h"
#include "desktop/state/build.h"
#include "support/time_factor.h"

namespace quorlane::testing {

using namespace std::chrono_literals;

// The shared runtime of a test: an io_context run by two threads.
class TestRuntime {
 public:
  TestRuntime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls `done` every millisecond for up to 10 s, times the time factor.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class FakeClock final : public desktop::ActorClock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::shared_ptr<void> alarm(TimePoint at, std::function<void()> fire) override {
    auto entry = std::make_shared<Entry>(Entry{at, std::move(fire)});
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    return entry;
  }
  // Moves the time on and fires the alarms that came due.
  void advance(std::chrono::milliseconds step) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      std::erase_if(entries_, [&](const std::weak_ptr<Entry>& weak) {
        auto e = weak.lock();
        if (!e) return true;
        if (e->at > now_) return false;
        due.push_back(e->fire);
        return true;
      });
    }
    for (auto& f : due) f();
  }
  // The number of alarms armed and not yet released or fired.
  std::size_t armed() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& weak : entries_) n += weak.expired() ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    TimePoint at;
    std::function<void()> fire;
  };
  std::mutex mutex_;
  TimePoint now_ = TimePoint{} + 1000s;
  std::vector<std::weak_ptr<Entry>> entries_;
};

// One request as the fake saw it.
struct Seen {
  int session = 0;  // 1 for the first session spawned
  std::string id;
  std::string method;
  json::Value params;
  std::string line;  // the bytes written, line feed included
};

// A scripted transport. Every line written is recorded; `script` decides what the session says
// back (the default answers the handshake with the build's own values, "router.status" with
// "absent", and anything else with {"echo": id}).
class FakeFactory final : public manager::transport::TransportFactory {
 public:
  using Out = manager::transport::EventSender;
  using Script = std::function<void(const Seen& request, Out& out)>;

  Script script;
  // Fails `spawn` with this error from the spawn numbered (1-based) `spawn_fails_from` on.
  std::optional<contract::CommandError> spawn_error;
  int spawn_fails_from = 1;
  // Set: the seen lines' bytes are wiped rather than kept (the parameters are still parsed).
  bool wipe_lines = false;

  static json::Value info(std::string_view version = desktop::build::kVersion,
                          std::string_view target = desktop::build::kHandshakeTarget) {
    json::Object o;
    o.push_back({"version", json::Value(version)});
    o.push_back({"commit", json::Value("abc")});
    o.push_back({"build_date", json::Value("2026-01-01T00:00:00Z")});
    o.push_back({"target", json::Value(target)});
    o.push_back({"deployment_id", json::Value(desktop::build::kDeploymentId)});
    o.push_back({"management_protocol_version", json::Value(desktop::build::kManagementProtocol)});
    return json::Value(std::move(o));
  }

  static void answer(Out& out, std::string_view id, json::Value result) {
    json::Object o;
    o.push_back({"id", json::Value(id)});
    o.push_back({"result", std::move(result)});
    out.send({manager::transport::TransportEvent::Kind::StdoutLine, json::write(json::Value(std::move(o)))});
  }

  static void send_line(Out& out, std::string bytes) {
    out.send({manager::transport::TransportEvent::Kind::StdoutLine, std::move(bytes)});
  }

  // The default behaviour for one request.
  static void standard(const Seen& r, Out& out) {
    if (r.method == "manager.info") return answer(out, r.id, info());
    if (r.method == "router.status") {
      json::Object o;
      o.push_back({"state", json::Value("absent")});
      o.push_back({"echo", json::Value(r.id)});
      return answer(out, r.id, json::Value(std::move(o)));
    }
    json::Object o;
    o.push_back({"echo", json::Value(r.id)});
    answer(out, r.id, json::Value(std::move(o)));
  }

  std::expected<manager::transport::TransportSession, contract::CommandError> spawn() override {
    std::lock_guard lock(mutex_);
    const int number = ++spawned_;
    if (spawn_error && number >= spawn_fails_from) return std::unexpected(*spawn_error);
    auto [sender, receiver] =
        manager::Channel<manager::transport::TransportEvent>::make(manager::transport::kEventCapacity);
    auto state = std::make_shared<SessionState>();
    state->number = number;
    state->out = std::move(sender);
    sessions_.push_back(state);
    manager::transport::TransportSession s;
    s.child = std::make_unique<Child>(this, state);
    s.events = std::move(receiver);
    return s;
  }

  int spawned() {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t seen_count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // "<session>:<id>:<method>" of every request, in order.
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(std::to_string(s.session) + ":" + s.id + ":" + s.method);
    return out;
  }
  // Sends into the newest session's events. A full queue is waited on without holding the
  // session, so the client can still write to it meanwhile; a script that releases the events
  // must not run alongside.
  void send_latest(manager::transport::TransportEvent event) {
    std::shared_ptr<SessionState> latest;
    {
      std::lock_guard lock(mutex_);
      latest = sessions_.back();
    }
    latest->out.send(std::move(event));
  }
  int kills() {
    std::lock_guard lock(mutex_);
    return kills_;
  }

 private:
  struct SessionState {
    int number = 0;
    std::mutex mutex;
    Out out;
  };

  class Child final : public manager::transport::TransportChild {
   public:
    Child(FakeFactory* f, std::shared_ptr<SessionState> s) : factory_(f), state_(std::move(s)) {}
    std::expected<void, contract::CommandError> write(std::string_view line) override {
      Seen r;
      r.session = state_->number;
      std::string copy(line);
      auto parsed = json::parse(std::string_view(copy).substr(0, copy.size() - 1));
      if (parsed) {
        if (auto* id = parsed->find("id")) r.id = id->as_string();
        if (auto* m = parsed->find("method")) r.method = m->as_string();
        if (auto* p = parsed->find("params")) r.params = *p;
      }
      if (factory_->wipe_lines) {
        secret::wipe(copy);
        if (parsed) secret::wipe(*parsed);
        secret::wipe(r.params);
      } else {
        r.line = std::move(copy);
      }
      Script script;
      {
        std::lock_guard lock(factory_->mutex_);
        factory_->seen_.push_back(r);
        script = factory_->script;
      }
      std::lock_guard lock(state_->mutex);
      if (script) {
        script(r, state_->out);
      } else {
        standard(r, state_->out);
      }
      if (factory_->wipe_lines) secret::wipe(r.params);
      return {};
    }
    void kill() override {
      std::lock_guard lock(factory_->mutex_);
      ++factory_->kills_;
    }

   private:
    FakeFactory* factory_;
    std::shared_ptr<SessionState> state_;
  };

  std::mutex mutex_;
  int spawned_ = 0;
  int kills_ = 0;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<SessionState>> sessions_;
};

}  // namespace quorlane::testing
