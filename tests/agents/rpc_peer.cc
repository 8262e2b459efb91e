/*
 * Runs a program as the leader of its own process group and exchanges JSON lines with it over two
 * socket pairs, one for each direction. Whatever waits, be it call, wait_for or wait_for_exit,
 * pulls output through read_one, which adds the line to a transcript and, when it parses, the
 * message to a shared queue. call takes its answer from that queue by id and wait_for a
 * notification by method, so a message one of them passes over stays for a later caller. Nothing
 * reads in the background, and no lock guards the queue.
 */
#include "rpc_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/fd_lines.h"
#include "support/files.h"
#include "support/process.h"
#include "support/time_factor.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline already past gives 0 ms rather than a negative wait.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

RpcPeer::RpcPeer(const std::vector<std::string>& argv, const std::filesystem::path& error_file)
    : error_file_(error_file) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  // Sockets rather than pipes: a write to a program that has ended fails without a SIGPIPE.
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    error_ = std::string("socketpair: ") + std::strerror(errno);
    return;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    error_ = std::string("socketpair: ") + std::strerror(errno);
    ::close(in[0]), ::close(in[1]);
    return;
  }
  const int err = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Built before the fork, so that the child has only to set up signals and descriptors and then
  // exec.
  std::vector<char*> args = exec_arguments(argv);
  // Without the error file there is no fork: pid is -1 as after a failed fork, and both cases
  // share the cleanup below.
  const pid_t pid = err < 0 ? -1 : ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked signal stays blocked across exec, so the mask inherited from the parent is
    // emptied.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[1], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::dprintf(STDERR_FILENO, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  if (pid < 0) error_ = std::string(err < 0 ? "open " + error_file.string() : "fork") + ": " + std::strerror(errno);
  // The parent drops its copies of the child's ends: while out[1] stayed open here, output_ would
  // not come to its end when the program exits.
  if (err >= 0) ::close(err);
  ::close(in[1]);
  ::close(out[1]);
  // Kept even when the fork failed, so that the destructor closes them; started() goes by pid_
  // alone.
  input_ = in[0];
  output_ = out[0];
  pid_ = pid;
}

RpcPeer::~RpcPeer() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    if (!wait_for_exit(10s)) {
      ::kill(-pid_, SIGKILL);
      ended(true);
    }
    // Reaped: whatever of its group is left goes too.
    ::kill(-pid_, SIGKILL);
  }
  if (output_ >= 0) ::close(output_);
}

// Reaps the program at most once and remembers the code, since a second waitpid for the same pid
// would fail. Death by signal 9 gives 128 + 9 = 137.
bool RpcPeer::ended(bool block) {
  if (exit_code_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// True means a line was read, not that a message was queued: a line that is not JSON goes into the
// transcript alone.
bool RpcPeer::read_one(std::chrono::milliseconds wait) {
  if (output_ < 0) return false;
  auto line = read_line(output_, pending_, wait);
  if (!line) return false;
  lines_.push_back(*line);
  auto message = json::parse(*line);
  if (message) messages_.push_back(std::move(*message));
  return true;
}

std::expected<json::Value, std::string> RpcPeer::call(std::string_view method, json::Value params,
                                                      std::chrono::milliseconds timeout) {
  const long id = next_id_++;
  const std::string line = json::write(json::Object{
      {"id", json::Value(id)}, {"method", json::Value(method)}, {"params", std::move(params)}}) + "\n";
  if (input_ < 0 || ::send(input_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return std::unexpected("the program takes no more input");
  }
  const auto deadline = Clock::now() + scaled(timeout);
  // `seen` outlives each read, so messages already passed over are not examined again.
  for (std::size_t seen = 0;;) {
    for (; seen < messages_.size(); ++seen) {
      const json::Value& m = messages_[seen];
      const json::Value* answered = m.find("id");
      // A message with both an id and a method is a request from the program, whose ids may
      // coincide with ours; it is no answer and stays queued.
      if (answered == nullptr || answered->to_i64() != id || m.find("method") != nullptr) continue;
      json::Value answer = std::move(messages_[seen]);
      messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(seen));
      if (const json::Value* result = answer.find("result")) return *result;
      return std::unexpected(json::write(answer));
    }
    // A read that fails with time still left is reported as the end of the output.
    if (!read_one(left_until(deadline))) {
      return std::unexpected(std::string(method) + ": no answer" + (Clock::now() < deadline ? " (output ended)" : ""));
    }
  }
}

void RpcPeer::notify(std::string_view method, json::Value params) {
  json::Object message{{"method", json::Value(method)}};
  if (!params.is_null()) message.push_back({"params", std::move(params)});
  const std::string line = json::write(json::Value(std::move(message))) + "\n";
  if (input_ >= 0) ::send(input_, line.data(), line.size(), MSG_NOSIGNAL);
}

std::optional<json::Value> RpcPeer::wait_for(std::string_view method,
                                             const std::function<bool(const json::Value&)>& matches,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  for (std::size_t seen = 0;;) {
    for (; seen < messages_.size(); ++seen) {
      const json::Value& m = messages_[seen];
      const json::Value* named = m.find("method");
      const json::Value* params = m.find("params");
      if (named == nullptr || !named->is_string() || named->as_string() != method || m.find("id") != nullptr) continue;
      // A copy, because the erase below invalidates `params`. A notification without params is
      // offered to `matches` as null.
      const json::Value found = params ? *params : json::Value();
      if (!matches(found)) continue;
      messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(seen));
      return found;
    }
    if (!read_one(left_until(deadline))) return std::nullopt;
  }
}

std::optional<int> RpcPeer::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + scaled(timeout);
  while (!ended(false)) {
    // Reads are cut into slices of 100 ms at most, so that the exit is noticed soon even when the
    // program is silent; the sleep keeps the loop from spinning once the output has ended.
    if (Clock::now() >= deadline) return std::nullopt;
    // Its output is read meanwhile, so that it never waits on a full socket.
    if (!read_one(std::min(left_until(deadline), std::chrono::milliseconds(100)))) {
      ::usleep(20'000);
    }
  }
  return exit_code_;
}

std::string RpcPeer::transcript() const {
  std::string out;
  for (const std::string& line : lines_) out += line.substr(0, 600) + "\n";
  const std::string errors = file_text(error_file_);
  // Keeps the last 4000 bytes: of 10000 the text starts at 6000, and a shorter one starts at 0.
  return out + "standard error (its end):\n" + errors.substr(errors.size() - std::min<std::size_t>(errors.size(), 4000));
}

}  // namespace quorlane::testing
