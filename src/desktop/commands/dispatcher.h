#pragma once
// The command dispatcher: the one entry through which every command of the page passes. It
// knows the commands by one table (name, argument keys and types, main thread or task, body),
// reads and checks the arguments before a body runs, runs main-thread bodies on the calling
// thread and task bodies on the blocking pool beside the shared runtime, and answers the page:
// the body's JSON, the command error's JSON (recorded once as "command.failed"), a JSON string
// for the launch-at-login commands, or one of the shell's own refusal texts.
//
// A body is a free function `Outcome body(Context&, const Args&)`. It may block (task bodies run
// on a pool thread, never on a runtime thread); it never throws.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contract/error.h"
#include "desktop/shell/app.h"
#include "desktop/shell/shell.h"

namespace quorlane::desktop::commands {

// Limits on one invocation's argument object: room for the workbench's 20 MiB image sent as an
// array of byte values.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{128} * 1024 * 1024;
inline constexpr std::size_t kMaxArgumentDepth = 64;

// The shell's own refusals.
std::string unknown_command_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);
std::string state_not_ready_text(std::string_view command);

enum class Runs : std::uint8_t { Main, Task };

// How a failure reaches the page: the command error's JSON object (recorded as
// "command.failed"), or a plain JSON string with its message (the launch-at-login commands,
// which record their own entries).
enum class Failures : std::uint8_t { CommandError, Message };

enum class ArgType : std::uint8_t {
  Text,
  Bool,
  U16,       // an integer from 0 to 65535
  TextList,  // an array of texts
  Record,    // an object; its fields are checked by `fields`
  Any,       // any JSON value; the body reads it
};

// One field of a `request` record (snake_case keys).
struct Field {
  std::string_view key;
  ArgType type;
  bool nullable = false;  // null is accepted too
};

// A record's own reader: nothing when the value reads, else the reader's message. `bytes` is the
// array of byte values the message reader took out of the arguments (`shell::Invocation::bytes`:
// empty when nothing was); only a record holding such an array looks at it.
using RecordReader = std::optional<std::string> (*)(const json::Value& value, const json::ByteArray& bytes);

struct Arg {
  std::string_view key;
  ArgType type;
  std::span<const Field> fields = {};  // Record: its fields, all required
  bool strict = false;                 // Record: a key not in `fields` is refused
  bool positional = false;             // Record: also accepted as a one-element array
  RecordReader reader = nullptr;       // read by its owner's reader instead of `type` and `fields`
};

// The checked arguments of one invocation. Every getter requires a key of the command's row
// with the matching type: the dispatcher has already refused anything else.
class Args {
 public:
  explicit Args(json::Object object, json::ByteArray bytes = {})
      : object_(std::move(object)), bytes_(std::move(bytes)) {}
  // The arguments may carry an API key or a confirmation token: no copy outlives the invocation.
  Args(const Args&) = default;
  Args(Args&&) noexcept = default;
  Args& operator=(const Args&) = default;
  Args& operator=(Args&&) noexcept = default;
  ~Args();
  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  // A record argument, its one-element positional form already unwrapped.
  const json::Value& record(std::string_view key) const;
  const json::Value& value(std::string_view key) const;
  const json::Object& object() const { return object_; }
  // The array of byte values taken out of the arguments as they were read (the body takes it).
  json::ByteArray& bytes() const { return bytes_; }

 private:
  json::Object object_;
  mutable json::ByteArray bytes_;
};

// What a body may reach: the application (its runtime, update settings, blocking pool), its
// state, and the window system.
struct Context {
  shell::App& app;
  std::shared_ptr<shell::AppState> state;
  shell::Shell& shell;
};

// A body's answer: the result's JSON (null for commands without one) or the command error.
using Outcome = std::expected<json::Value, contract::CommandError>;
using Body = Outcome (*)(Context&, const Args&);

struct Command {
  std::string_view name;
  std::span<const Arg> args;
  Runs runs;
  Body body;  // null: the command's body is not part of this build; it is answered as unknown
  Failures failures = Failures::CommandError;
};

// The table, in registration order (62 rows).
std::span<const Command> commands();
// The row of `name` (exact, case-sensitive), or null.
const Command* find(std::string_view name);

// Dispatches one invocation for `app` and `shell`: false, without answering, when the command
// is unknown or has no body (the shell then answers with `unknown_command_text`). Main-thread
// bodies answer before this returns; task bodies answer later, the reply posted through the
// shell's main loop.
bool dispatch(shell::App& app, shell::Shell& shell, shell::Invocation& invocation);

// The same from the argument object's text, read with the invocation limits: a text that is
// not a JSON object within them is refused with the argument text for key "args".
bool dispatch_text(shell::App& app, shell::Shell& shell, std::string command, std::string_view args_text,
                   shell::Reply reply);

// Reading options for the argument object (repeated keys kept, so that the dispatcher can refuse
// a repeated top-level key by name).
json::ReadOptions argument_read_options();

}  // namespace quorlane::desktop::commands
