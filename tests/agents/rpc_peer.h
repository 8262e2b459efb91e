#pragma once
// A program spoken to in JSON-RPC over its standard input and output, one message a line, as an
// editor's integration speaks to Codex's `app-server`: requests answered by their id,
// notifications kept in the order they came. Its standard error goes to a file. The program
// leads a process group of its own; closing its standard input is how it is asked to end, and
// whatever of its group is left then is killed with it.
//
//   RpcPeer codex(argv, dir / "app-server.err");
//   auto started = codex.call("thread/start", json::Object{{"cwd", json::Value(work)}});
//   auto done = codex.wait_for("turn/completed", [&](const json::Value& p) { ... }, 120s);

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace quorlane::testing {

class RpcPeer {
 public:
  // Starts `argv` (argv[0] a path).
  RpcPeer(const std::vector<std::string>& argv, const std::filesystem::path& error_file);
  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;
  // Closes the program's standard input and waits up to ten seconds for it to end; then kills
  // its process group and reaps it.
  ~RpcPeer();

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // Sends a request and waits up to `timeout` (times the time factor) for its answer: its
  // "result", or what went wrong (its "error", the end of the program's output, the time).
  std::expected<json::Value, std::string> call(std::string_view method, json::Value params,
                                               std::chrono::milliseconds timeout);
  // Sends a notification (without params when `params` is null).
  void notify(std::string_view method, json::Value params);
  // The params of the first notification `method` not taken yet that `matches`, kept or read
  // within `timeout` (times the time factor); it is taken.
  std::optional<json::Value> wait_for(std::string_view method, const std::function<bool(const json::Value&)>& matches,
                                      std::chrono::milliseconds timeout);
  // Waits up to `timeout` (times the time factor) for the program to end, reading its output
  // meanwhile, and reaps it: its exit code (128 + the signal that ended it), or nothing while it
  // runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Every line the program wrote so far, and its standard error, for messages.
  std::string transcript() const;

 private:
  // Reads one message within `wait` and keeps it; false at the end of the output or the time.
  bool read_one(std::chrono::milliseconds wait);
  bool ended(bool block);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string error_;
  std::filesystem::path error_file_;
  std::optional<int> exit_code_;
  std::string pending_;
  long next_id_ = 1;
  std::vector<std::string> lines_;
  std::vector<json::Value> messages_;  // read and not taken
};

}  // namespace quorlane::testing
