#pragma once
// One running instance per data directory. The first launch takes an exclusive `flock` on
// "instance.lock" in the data directory and serves a Unix socket "instance.sock" beside it; a
// later launch finds the lock taken, sends its arguments and working directory over the socket,
// waits (bounded) for the acknowledgement and ends.
//
// A socket file left by an instance that died (kill -9) is stale: the next holder of the lock
// replaces it. Only peers of the same user are heard. Paths longer than a socket address holds
// are reached through the directory's descriptor. Every descriptor is close-on-exec.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlane::platform::single_instance {

inline constexpr std::string_view kLockName = "instance.lock";
inline constexpr std::string_view kSocketName = "instance.sock";
inline constexpr std::chrono::milliseconds kDefaultTimeout{2000};
// The longest message a launch may send.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// The thread that answers later launches ("quorlane-instance" in full).
inline constexpr std::string_view kThreadName = "quorlane-instance";
inline constexpr std::string_view kThreadShortName = "ql-instance";

struct Activation {
  std::vector<std::string> args;  // without the program name, as the launch received them
  std::string cwd;
  friend bool operator==(const Activation&, const Activation&) = default;
};

// The running instance: holds the lock and answers later launches until it is destroyed (or
// the process ends or runs another program).
class Primary {
 public:
  // Called on the instance's own thread for each later launch, before it is acknowledged; it
  // must not wait for the main thread.
  using Handler = std::function<void(Activation)>;

  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  const std::filesystem::path& socket_path() const noexcept { return socket_path_; }

  struct Parts;
  explicit Primary(std::unique_ptr<Parts> parts, std::filesystem::path socket_path);

 private:
  std::unique_ptr<Parts> parts_;
  std::filesystem::path socket_path_;
};

// The launch was handed to the running instance, which acknowledged it.
struct Forwarded {};

using Claim = std::variant<std::unique_ptr<Primary>, Forwarded>;

// Creates the data directory when missing, then takes the lock and starts answering (this is
// the first instance), or forwards `self` to the running one and waits at most `timeout` for its
// acknowledgement. An error text (for standard error) when neither works.
std::expected<Claim, std::string> claim(const std::filesystem::path& data_dir, const Activation& self,
                                        Primary::Handler handler,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);

// The wire form of an activation, and its strict reader (nothing for anything else).
std::string encode(const Activation& activation);
std::optional<Activation> decode(std::string_view bytes);

}  // namespace quorlane::platform::single_instance
