#pragma once
// A shell without a display: records what the logic asks of the window system, lets a test
// play the page (invoke commands, read emitted events), the window manager (window events), the
// tray (item clicks) and the system (exit requests, second launches), and runs posted tasks
// when the test says so.

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/shell.h"

namespace quorlane::testing {

class FakeShell final : public desktop::shell::Shell {
 public:
  struct Emitted {
    std::string event;
    json::Value payload;
  };

  // --- What the logic asked for
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  std::optional<desktop::shell::TrayMenu> tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }

  // --- Playing the others
  // The page invokes `command`; the answer, once given, is returned by `answers`.
  void invoke(std::string command, json::Value args) {
    auto slot = std::make_shared<std::optional<desktop::shell::InvokeResult>>();
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(slot);
    }
    desktop::shell::dispatch(invoke_handler_,
                             {std::move(command), std::move(args),
                              [this, slot](desktop::shell::InvokeResult result) {
                                std::lock_guard lock(mutex_);
                                *slot = std::move(result);
                              }});
  }
  std::optional<desktop::shell::InvokeResult> answer(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < answers_.size() ? *answers_[index] : std::nullopt;
  }
  void window_event(desktop::shell::WindowEvent event) {
    if (window_handler_) window_handler_(event);
  }
  void click_tray(std::string_view id) {
    if (tray_handler_) tray_handler_(id);
  }
  void launch_again(const desktop::shell::Activation& activation) {
    if (activation_handler_) activation_handler_(activation);
  }
  // Runs the posted tasks (and those they post) until none is left; returns how many ran.
  int run_posted() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return ran;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
      ++ran;
    }
  }
  // Whether the window is shown, as the window system would report it.
  void set_visible(bool visible) { visible_ = visible; }
  // What `create_tray` fails with; empty for success.
  void fail_tray(std::string error) { tray_error_ = std::move(error); }
  // What `open` fails with; empty for success.
  void fail_open(std::string error) { open_error_ = std::move(error); }

  // --- Shell
  void show_window() override {
    note("show_window");
    visible_ = true;
  }
  void hide_window() override {
    note("hide_window");
    visible_ = false;
  }
  bool window_visible() const override { return visible_; }
  void set_window_title(std::string_view title) override { note("set_window_title " + std::string(title)); }
  void set_dialog_language(desktop::shell::Language language) override {
    note(std::string("set_dialog_language ") + (language == desktop::shell::Language::English ? "en" : "zh-CN"));
  }
  void set_window_event_handler(std::function<void(desktop::shell::WindowEvent)> handler) override {
    window_handler_ = std::move(handler);
  }
  bool emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    if (!page_) return false;
    emitted_.push_back({std::string(event), payload});
    return true;
  }
  void set_invoke_handler(desktop::shell::InvokeHandler handler) override { invoke_handler_ = std::move(handler); }
  std::string create_tray(const desktop::shell::TrayMenu& menu, desktop::shell::TrayHandler handler) override {
    if (!tray_error_.empty()) return tray_error_;
    std::lock_guard lock(mutex_);
    tray_ = menu;
    tray_handler_ = std::move(handler);
    return {};
  }
  void set_tray_title(std::string_view title) override {
    std::lock_guard lock(mutex_);
    if (tray_) tray_->title = title;
  }
  void set_tray_item(std::string_view id, std::string_view label, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (!tray_) return;
    for (auto& item : tray_->items) {
      if (item.id == id) {
        item.label = label;
        item.enabled = enabled;
      }
    }
  }
  std::string open(std::string_view target) override {
    note("open " + std::string(target));
    return open_error_;
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  void set_activation_handler(std::function<void(const desktop::shell::Activation&)> handler) override {
    activation_handler_ = std::move(handler);
  }
  void set_exit_request_handler(desktop::shell::ExitRequestHandler handler) override {
    exit_handler_ = std::move(handler);
  }
  void set_exit_hook(desktop::shell::ExitHook hook) override { exit_hook_ = std::move(hook); }
  void set_asset_handler(desktop::shell::AssetHandler handler) override { asset_handler = std::move(handler); }
  desktop::shell::AssetHandler asset_handler;
  // An approved request is recorded (the process would end or restart here).
  void request_exit(int code) override { exit_request({code, false}); }
  void restart() override { exit_request({0, true}); }

  std::string open_error_;
  bool page_ = true;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void exit_request(const desktop::shell::ExitRequest& request) {
    if (exit_handler_ && !exit_handler_(request)) return;
    if (exit_hook_) exit_hook_(request);
    std::lock_guard lock(mutex_);
    if (request.restart) {
      ++restarts_;
    } else {
      exits_.push_back(request.code);
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
  std::vector<std::shared_ptr<std::optional<desktop::shell::InvokeResult>>> answers_;
  std::deque<std::function<void()>> posted_;
  std::vector<int> exits_;
  int restarts_ = 0;
  std::optional<desktop::shell::TrayMenu> tray_;
  std::string tray_error_;
  bool visible_ = false;
  std::function<void(desktop::shell::WindowEvent)> window_handler_;
  desktop::shell::InvokeHandler invoke_handler_;
  desktop::shell::TrayHandler tray_handler_;
  std::function<void(const desktop::shell::Activation&)> activation_handler_;
  desktop::shell::ExitRequestHandler exit_handler_;
  desktop::shell::ExitHook exit_hook_;
};

}  // namespace quorlane::testing
