/*
 * Lets one launch per data directory become the primary and has later launches hand it their
 * working directory and arguments over a Unix socket. `claim` tries an exclusive lock: the winner
 * replaces any old socket and starts a thread that serves one connection at a time, while a loser
 * sends its encoded launch, closes its sending side and waits for the acknowledgement. The lock
 * has to be held before the socket file is touched and stays held as long as the `Primary` keeps
 * its parts, because it alone decides who owns the socket.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "common/fs.h"

namespace quorlane::platform::single_instance {

namespace {

using Clock = std::chrono::steady_clock;

// `decode` refuses a message that does not begin with exactly these bytes, so sender and receiver
// must agree on them.
constexpr std::string_view kMagic = "quorlane-activate-1\n";
constexpr std::string_view kAck = "ack\n";
// How long the running instance waits for a launch's message once connected.
constexpr int kReadTimeoutMs = 1000;

using fs::Fd;

std::string errno_text(std::string_view what, int error) {
  std::string out(what);
  out += ": ";
  out += std::strerror(error);
  return out;
}

// The socket's address. A path too long for `sun_path` goes through /proc/self/fd and the
// directory's descriptor, which `dir_fd` keeps open for as long as the address is used.
struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
  Fd dir_fd;
};

std::expected<Address, std::string> address_of(const std::filesystem::path& dir) {
  Address out;
  out.addr.sun_family = AF_UNIX;
  std::string path = (dir / kSocketName).string();
  // The terminating null needs room as well: on Linux `sun_path` has 108 bytes, so 107 characters
  // fit and 108 take the detour.
  if (path.size() >= sizeof(out.addr.sun_path)) {
    out.dir_fd = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir_fd) return std::unexpected(errno_text("cannot open the data directory", errno));
    path = "/proc/self/fd/" + std::to_string(out.dir_fd.get()) + "/" + std::string(kSocketName);
  }
  // The null is not copied but comes from the zeroed `addr`; `length` counts it through the + 1.
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Gives 0 once the deadline has passed, so `poll` only checks and returns. The cap keeps the
  // value within `int` and also ends a single silent wait after 60 seconds, even when the deadline
  // is later.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60'000));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `send` may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL a peer that has
    // closed would raise SIGPIPE, which ends the process by default.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, `limit` bytes are exceeded or the deadline passes.
std::optional<std::string> read_to_end(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out anew each round, so a peer that sends a byte now and then cannot
    // stretch the deadline.
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    // Only the peer's end of stream counts as success; after a timeout or an error the partial
    // text is dropped.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after appending, so exactly `limit` bytes still pass.
    if (out.size() > limit) return std::nullopt;
  }
}

// --- The running instance -------------------------------------------------------------------

void serve_one(int listener, const Primary::Handler& handler) {
  // The listener is non-blocking, so a connection that vanished after `poll` gives an error here
  // instead of blocking the thread.
  Fd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return;
  ucred peer{};
  socklen_t peer_length = sizeof(peer);
  if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
      peer.uid != ::geteuid()) {
    return;  // another user's process is not heard
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  std::optional<std::string> bytes = read_to_end(client.get(), kMaxMessageBytes, deadline);
  if (!bytes) return;
  std::optional<Activation> activation = decode(*bytes);
  if (!activation) return;
  // Runs on the listening thread and before the acknowledgement: the launch waits for the handler
  // to return, and no other connection is served meanwhile.
  if (handler) handler(std::move(*activation));
  write_all(client.get(), kAck);
}

}  // namespace

// Members are destroyed in reverse order, so the lock goes last, after the listener is closed. The
// thread must be joined by then, since destroying a joinable thread ends the program.
struct Primary::Parts {
  Fd lock;
  Fd listener;
  Fd wake;  // an eventfd that ends the thread
  Address address;
  std::thread thread;
};

Primary::Primary(std::unique_ptr<Parts> parts, std::filesystem::path socket_path)
    : parts_(std::move(parts)), socket_path_(std::move(socket_path)) {}

Primary::~Primary() {
  if (!parts_) return;
  const std::uint64_t one = 1;
  // Makes the eventfd readable, which ends the thread's endless `poll`. The join must come before
  // the descriptors close, as the thread uses their bare numbers, and it waits for a connection
  // being served. Destroying the object from within the handler would make the thread join itself.
  // The socket file stays behind for the next primary to remove.
  [[maybe_unused]] const ssize_t n = ::write(parts_->wake.get(), &one, sizeof(one));
  if (parts_->thread.joinable()) parts_->thread.join();
}

// Each field ends with a null: directory "/tmp" with arguments "a" and "b" becomes the magic
// followed by "/tmp\0a\0b\0". Empty arguments survive as a null of their own.
std::string encode(const Activation& activation) {
  std::string out(kMagic);
  out += activation.cwd;
  out += '\0';
  for (const std::string& arg : activation.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

std::optional<Activation> decode(std::string_view bytes) {
  if (!bytes.starts_with(kMagic) || bytes.size() > kMaxMessageBytes) return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  // A final null guarantees that each `find` below succeeds, and a non-empty rest guarantees the
  // first field, the directory. "/tmp\0\0x\0" gives "/tmp" and the arguments "" and "x".
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    fields.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  Activation out;
  out.cwd = std::move(fields.front());
  out.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return out;
}

namespace {

std::expected<std::unique_ptr<Primary>, std::string> become_primary(const std::filesystem::path& dir,
                                                                    Fd lock, Primary::Handler handler) {
  auto parts = std::make_unique<Primary::Parts>();
  // Owned by `parts` from here on, so a failure return below gives the lock up again.
  parts->lock = std::move(lock);
  auto address = address_of(dir);
  if (!address) return std::unexpected(address.error());
  parts->address = std::move(*address);

  // Whoever held the lock before is gone: a socket file it left is stale.
  const std::filesystem::path socket_path = dir / kSocketName;
  struct stat meta {};
  // `lstat` does not follow links, so a symbolic link counts as being in the way and is left
  // alone, like any other file that is not a socket.
  if (::lstat(socket_path.c_str(), &meta) == 0) {
    if (!S_ISSOCK(meta.st_mode)) {
      return std::unexpected(socket_path.string() + " is in the way and is not a socket");
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(errno_text("cannot remove the stale instance socket", errno));
    }
  }
  parts->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!parts->listener) return std::unexpected(errno_text("cannot create the instance socket", errno));
  const auto* addr = reinterpret_cast<const sockaddr*>(&parts->address.addr);
  // `bind` creates the socket file and fails if the name exists, which is why the old one is
  // removed first.
  if (::bind(parts->listener.get(), addr, parts->address.length) != 0) {
    return std::unexpected(errno_text("cannot bind the instance socket", errno));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(parts->listener.get(), 16) != 0) {
    return std::unexpected(errno_text("cannot listen on the instance socket", errno));
  }
  parts->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!parts->wake) return std::unexpected(errno_text("cannot create an event descriptor", errno));

  const int listener = parts->listener.get();
  const int wake = parts->wake.get();
  // Started last, after the steps that can return an error, because those returns destroy `parts`
  // without joining a thread.
  parts->thread = std::thread([listener, wake, handler = std::move(handler)] {
    ::pthread_setname_np(::pthread_self(), std::string(kThreadShortName).c_str());
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The wake descriptor is looked at before the listener, so a stop wins over connections
      // still waiting.
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) != 0) serve_one(listener, handler);
    }
  });
  return std::make_unique<Primary>(std::move(parts), socket_path);
}

// Sends `self` to the running instance and waits for its acknowledgement. The instance may
// still be setting up its socket right after taking the lock, so a refused or missing socket is
// tried again until the deadline.
std::expected<Forwarded, std::string> forward(const std::filesystem::path& dir, const Activation& self,
                                              Clock::time_point deadline) {
  auto address = address_of(dir);
  if (!address) return std::unexpected(address.error());
  const std::string message = encode(self);
  // Checked before connecting, since `decode` on the other side refuses a longer message without
  // an answer.
  if (message.size() > kMaxMessageBytes) {
    return std::unexpected(std::string("the arguments are too long to hand to the running instance"));
  }
  for (;;) {
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::unexpected(errno_text("cannot create a socket", errno));
    const auto* addr = reinterpret_cast<const sockaddr*>(&address->addr);
    if (::connect(socket.get(), addr, address->length) != 0) {
      const int error = errno;
      // The file is missing until `bind`, and connections are refused until `listen` or while a
      // stale file is still there. Each retry starts with a new socket.
      if ((error == ECONNREFUSED || error == ENOENT || error == EINTR) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      return std::unexpected(errno_text("cannot reach the running instance", error));
    }
    // Closing the sending side is what ends `read_to_end` in the running instance; without it the
    // message would be dropped at the read timeout.
    if (!write_all(socket.get(), message) || ::shutdown(socket.get(), SHUT_WR) != 0) {
      return std::unexpected(errno_text("cannot send to the running instance", errno));
    }
    std::optional<std::string> answer = read_to_end(socket.get(), kAck.size(), deadline);
    if (!answer || *answer != kAck) {
      return std::unexpected(std::string("the running instance did not acknowledge the launch"));
    }
    return Forwarded{};
  }
}

}  // namespace

std::expected<Claim, std::string> claim(const std::filesystem::path& data_dir, const Activation& self,
                                        Primary::Handler handler, std::chrono::milliseconds timeout) {
  // Limits the retries and the wait for an answer in `forward`; becoming the primary does not use
  // it.
  const auto deadline = Clock::now() + timeout;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("cannot create the data directory: " + ec.message());

  const std::filesystem::path lock_path = data_dir / kLockName;
  // The lock belongs to the open file, not to the process, so without O_CLOEXEC a program started
  // from here could keep holding it after this process ends.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text("cannot open the instance lock", errno));
  int taken;
  do {
    // Does not wait for the lock. The kernel releases it when its holder exits, even after a
    // crash, so the file's mere existence means nothing.
    taken = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken == 0) {
    auto primary = become_primary(data_dir, std::move(lock), std::move(handler));
    if (!primary) return std::unexpected(primary.error());
    return Claim(std::move(*primary));
  }
  // EWOULDBLOCK says that another launch holds the lock; anything else is a real failure.
  if (errno != EWOULDBLOCK) return std::unexpected(errno_text("cannot lock the instance lock", errno));
  lock.reset();
  auto forwarded = forward(data_dir, self, deadline);
  if (!forwarded) return std::unexpected(forwarded.error());
  return Claim(Forwarded{});
}

}  // namespace quorlane::platform::single_instance
