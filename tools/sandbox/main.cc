// quorlane-sandbox: runs the local stand-ins for the remote services until SIGINT or SIGTERM,
// or until the process that started it ends (however it ends).
// Prints the relay's port on the first line of standard output once it listens, and with an
// issuer the enrollment service's port on the second. Without --api-key or --any-key it makes
// one API key for the model endpoints and prints it on the line after the ports. With --update-package it
// also runs the update feed and prints, after those, the feed's port and the Base64 public key
// the updater is configured with. The lines come as soon as every server listens: the package
// is read and signed afterwards, on a thread of its own, and the feed's requests wait for it (a
// failure is written to standard error, and the feed then answers 503 with it).

#include <fmt/core.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/fs.h"
#include "common/minisign.h"
#include "common/random.h"
#include "sandbox/enrollment.h"
#include "sandbox/relay.h"
#include "sandbox/update_feed.h"

namespace {

using quorlane::sandbox::EnrollmentConfig;
using quorlane::sandbox::HttpsServerConfig;
using quorlane::sandbox::PemInput;

// Printed to standard output with exit status 0 for `--help`, and to standard error after a
// message when usage_error rejects the command line. The limits stated here are enforced
// separately in the parsing loop of main, so a change to one needs the same change in the other.
constexpr std::string_view kUsage =
    "usage: quorlane-sandbox --cert FILE --key FILE --client-ca FILE\n"
    "                        [--host ADDRESS] [--port N] [--threads N] [--reuse-port]\n"
    "                        [--issuer FILE --issuer-key FILE [--enroll-port N] [--auto-approve]\n"
    "                         [--lifetime SECONDS]] [--api-key KEY]... [--any-key]\n"
    "                        [--update-package FILE --update-key FILE [--update-version V]\n"
    "                         [--update-older FILE] [--update-port N]]\n"
    "                        [--chat-model ID]... [--image-model ID]... [--request-log FILE]\n"
    "  --cert          the servers' certificate chain (PEM), certificate first\n"
    "  --key           the servers' private key (PEM)\n"
    "  --client-ca     the client root that device certificates chain to (PEM)\n"
    "  --host          address to listen on (default 127.0.0.1)\n"
    "  --port          the relay's port (default 0: any free port)\n"
    "  --threads       I/O threads (default 1)\n"
    "  --reuse-port    shares the relay's port with other sandboxes started with this flag, the\n"
    "                  kernel spreading connections over them (for load tests)\n"
    "  --issuer        runs the enrollment service, issuing with this certificate (PEM),\n"
    "                  which the client root signed\n"
    "  --issuer-key    the issuer's private key (PEM)\n"
    "  --enroll-port   the enrollment service's port (default 0: any free port)\n"
    "  --auto-approve  approves every login at once, without the browser page\n"
    "  --lifetime      validity of issued certificates in seconds (default 30 days)\n"
    "  --api-key       an API key the model endpoints accept; repeatable (default: one is made\n"
    "                  and printed after the ports)\n"
    "  --any-key       the model endpoints accept any non-empty API key\n"
    "  --chat-pace     milliseconds between two pieces of a streamed chat reply (default 20)\n"
    "  --chat-model    an id the chat catalog \"/v1/models\" lists; repeatable (default: a dozen\n"
    "                  sandbox ids and gemini-3.8-flash)\n"
    "  --image-model   an id the image catalog \"/v1/models/image\" lists; repeatable (default:\n"
    "                  ag/gemini-3.1-flash-image)\n"
    "  --request-log   appends one JSON line per request to the model endpoints to FILE: time,\n"
    "                  method, path, model, whether the key matched, status (never the key)\n";

// The returned 2 is meant to be passed on as main's exit status; it sets a bad command line apart
// from a start-up failure, which exits with 1.
int usage_error(std::string_view message) {
  fmt::print(stderr, "quorlane-sandbox: {}\n{}", message, kUsage);
  return 2;
}

// The feed's signing key, made and kept in `path` on first use.
std::expected<quorlane::minisign::KeyPair, std::string> update_key(const std::string& name) {
  namespace fs = quorlane::fs;
  // The path is made absolute once, so reading, writing and the error message that quotes it name
  // the same file, whatever form the argument had.
  const std::string path = std::filesystem::absolute(name).string();
  auto stored = fs::read_private(path, 0600, 1024, quorlane::fs::Os::system());
  if (!stored) return std::unexpected(stored.error().message());
  if (!*stored) {
    // A result without an error but without a value is taken as no key yet. The new secret is one
    // random string: 32 bytes of seed followed by kKeyIdBytes of key id, kept in the file as one
    // line of Base64.
    auto seed = quorlane::random::bytes(32 + quorlane::minisign::kKeyIdBytes);
    if (!seed) return std::unexpected("cannot make a key");
    if (auto written = fs::atomic_replace(path, quorlane::base64::encode(*seed) + "\n", {}, quorlane::fs::Os::system());
        !written) {
      return std::unexpected(written.error().message());
    }
    // A new key is read back instead of used from memory, so the first run and later runs go
    // through the same decoding below, and a key that was not stored readably is noticed at once.
    stored = fs::read_private(path, 0600, 1024, quorlane::fs::Os::system());
    if (!stored || !*stored) return std::unexpected("cannot read the key back");
  }
  std::string_view text = (*stored)->view();
  // The newline written after the Base64 text is dropped before decoding. A file without it is
  // accepted too, but just one newline is removed.
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto raw = quorlane::base64::decode(text);
  // The length must match exactly, because the split below relies on it: bytes 0 to 31 are the
  // seed and the rest is the key id. Changing this layout would make existing key files unusable.
  if (!raw || raw->size() != 32 + quorlane::minisign::kKeyIdBytes) {
    return std::unexpected(path + " is not a feed key");
  }
  auto pair = quorlane::minisign::from_seed(std::string_view(*raw).substr(0, 32),
                                            std::string_view(*raw).substr(32));
  // The wipe has to follow from_seed, which reads views into these bytes, and it comes before the
  // check of the result so that the failure path wipes them as well.
  quorlane::secret::wipe(*raw);
  if (!pair) return std::unexpected("cannot use the key");
  return std::move(*pair);
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  auto fd = quorlane::fs::open(path, O_RDONLY, 0, quorlane::fs::Os::system());
  if (!fd) return std::unexpected(fd.error().message());
  struct stat meta{};
  // The file size goes to read_all beside the limit of 1 GiB (1 << 30 bytes). If fstat fails, 0 is
  // passed and the read still goes ahead, so a missing size is not an error here.
  const std::size_t size = ::fstat(fd->get(), &meta) == 0 ? static_cast<std::size_t>(meta.st_size) : 0;
  auto bytes = quorlane::fs::read_all(fd->get(), std::size_t{1} << 30, size, path, quorlane::fs::Os::system());
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::string(bytes->view());
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  // from_chars stops at the first character that does not fit, so the end pointer is compared as
  // well: "80x" parses as 80 but stops at the x and is refused. The type of `out` sets the range:
  // "70000" fails for a 16-bit port. `out` may already have been changed when false is returned,
  // so callers must not go on with it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Works in a fixed order: parse the flags, block the stop signals, start the relay and the
// optional servers, print their ports, then sleep in sigwait until told to stop. Exit status is 2
// for a bad command line, 1 when something cannot start, and 0 after help or a normal stop.
int main(int argc, char** argv) {
  HttpsServerConfig config;
  EnrollmentConfig enrollment_config;
  std::uint16_t enroll_port = 0;
  // These record that a flag was given, since PemInput offers no way to ask whether it was set.
  bool have_cert = false, have_key = false, have_roots = false, have_issuer = false;
  std::vector<std::string> api_keys;
  std::vector<std::string> chat_models, image_models;
  std::string update_package, update_key_path, update_older, request_log;
  std::string update_version = "0.6.2";
  std::uint16_t update_port = 0;
  bool any_key = false;
  // -1 stands for a flag not given and leaves the pace of the model accounts untouched; 0 is a
  // valid pace and must stay distinct from it.
  int chat_pace_ms = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (flag == "--auto-approve") {
      enrollment_config.auto_approve = true;
      continue;
    }
    if (flag == "--any-key") {
      any_key = true;
      continue;
    }
    if (flag == "--reuse-port") {
      config.reuse_port = true;
      continue;
    }
    // The flags handled above take no value and have already continued; what follows consumes the
    // next argument, even if that begins with dashes. A new flag without a value therefore belongs
    // above this line.
    if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", flag));
    const std::string_view value = argv[++i];
    if (flag == "--cert") {
      config.server_chain = PemInput::file(std::string(value));
      have_cert = true;
    } else if (flag == "--key") {
      config.server_key = PemInput::file(std::string(value));
      have_key = true;
    } else if (flag == "--client-ca") {
      config.client_roots = PemInput::file(std::string(value));
      // The relay's check of client certificates and the enrollment service get the same root from
      // this one flag.
      enrollment_config.client_root = config.client_roots;
      have_roots = true;
    } else if (flag == "--issuer") {
      enrollment_config.issuer_certificate = PemInput::file(std::string(value));
      have_issuer = true;
    } else if (flag == "--issuer-key") {
      enrollment_config.issuer_key = PemInput::file(std::string(value));
    } else if (flag == "--enroll-port") {
      if (!parse_number(value, enroll_port)) return usage_error("--enroll-port takes a port number");
    } else if (flag == "--lifetime") {
      // The upper bound is 30 * 24 * 60 * 60 = 2,592,000 seconds. Zero and negative numbers parse
      // but are refused here.
      if (!parse_number(value, enrollment_config.lifetime) || enrollment_config.lifetime <= 0 ||
          enrollment_config.lifetime > 30 * 24 * 60 * 60) {
        return usage_error("--lifetime takes a number of seconds up to 30 days");
      }
    } else if (flag == "--api-key") {
      if (value.empty()) return usage_error("--api-key takes a key");
      api_keys.emplace_back(value);
    } else if (flag == "--chat-model" || flag == "--image-model") {
      if (value.empty()) return usage_error(std::string(flag) + " takes a model id");
      (flag == "--chat-model" ? chat_models : image_models).emplace_back(value);
    } else if (flag == "--chat-pace") {
      if (!parse_number(value, chat_pace_ms) || chat_pace_ms < 0 || chat_pace_ms > 60'000) {
        return usage_error("--chat-pace takes milliseconds up to 60000");
      }
    } else if (flag == "--request-log") {
      if (value.empty()) return usage_error("--request-log takes a file");
      request_log = std::string(value);
    } else if (flag == "--update-package") {
      update_package = std::string(value);
    } else if (flag == "--update-key") {
      update_key_path = std::string(value);
    } else if (flag == "--update-version") {
      update_version = std::string(value);
    } else if (flag == "--update-older") {
      update_older = std::string(value);
    } else if (flag == "--update-port") {
      if (!parse_number(value, update_port)) return usage_error("--update-port takes a port number");
    } else if (flag == "--host") {
      config.host = std::string(value);
    } else if (flag == "--port") {
      if (!parse_number(value, config.port)) return usage_error("--port takes a port number");
    } else if (flag == "--threads") {
      if (!parse_number(value, config.threads) || config.threads == 0 || config.threads > 256) {
        return usage_error("--threads takes a number from 1 to 256");
      }
    } else {
      return usage_error(fmt::format("unknown flag {}", flag));
    }
  }
  // Checked after the loop so that flags may come in any order.
  if (!have_cert || !have_key || !have_roots) {
    return usage_error("--cert, --key and --client-ca are required");
  }
  // The reverse is accepted: `--update-key` alone has no effect, because the key file is not
  // touched unless a package is given.
  if (!update_package.empty() && update_key_path.empty()) {
    return usage_error("--update-package needs --update-key");
  }

  // The I/O threads inherit this mask, so the signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This must come before the first thread is started, and sigwait needs the signals blocked. A
  // signal that arrives during start-up stays pending and ends the sigwait as soon as it is
  // reached, so the normal stop still runs.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // The end of the parent, even by SIGKILL, arrives as SIGTERM; a parent already gone before
  // that was asked leaves this process to init.
  const pid_t parent = getppid();
  // The second getppid covers a parent that ends between the two calls. If the recorded parent is
  // 4000 and it dies before prctl takes effect, no signal will come, but getppid now gives another
  // id and the process exits instead of running on alone.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
    fmt::print(stderr, "quorlane-sandbox: the process that started it has ended\n");
    return 1;
  }

  // Stays null without `--issuer`. The relay is handed the pointer either way, and further down it
  // decides whether the enrollment server is started.
  std::shared_ptr<quorlane::sandbox::Enrollment> enrollment;
  if (have_issuer) {
    auto made = quorlane::sandbox::Enrollment::create(enrollment_config);
    if (!made) {
      fmt::print(stderr, "quorlane-sandbox: {}\n", made.error().message);
      return 1;
    }
    enrollment = std::move(*made);
  }
  if (any_key && !api_keys.empty()) return usage_error("--any-key and --api-key exclude each other");
  // Without either key flag the list ends up holding one generated key; with `--any-key` it stays
  // empty, which is what makes the accounts accept any non-empty key. The flag is remembered
  // because a generated key has to be printed later.
  const bool made_key = api_keys.empty() && !any_key;
  if (made_key) api_keys.push_back(quorlane::sandbox::ModelAccounts::generate_key());
  // With no keys listed the accounts take any non-empty key.
  auto models = std::make_shared<quorlane::sandbox::ModelAccounts>(api_keys);
  if (chat_pace_ms >= 0) models->set_chat_pace(std::chrono::milliseconds(chat_pace_ms));
  // set_catalogs takes both lists at once, so a list that got no ids is filled with its defaults
  // first. With just `--chat-model a`, the chat catalog holds "a" alone and the image catalog
  // keeps its default ids. With neither flag the call is skipped.
  if (!chat_models.empty() || !image_models.empty()) {
    if (chat_models.empty()) chat_models.assign(std::begin(quorlane::sandbox::kCatalogIds),
                                                std::end(quorlane::sandbox::kCatalogIds));
    if (image_models.empty()) image_models.assign(std::begin(quorlane::sandbox::kImageCatalogIds),
                                                  std::end(quorlane::sandbox::kImageCatalogIds));
    models->set_catalogs(std::move(chat_models), std::move(image_models));
  }
  if (auto logging = models->set_request_log(request_log); !logging) {
    fmt::print(stderr, "quorlane-sandbox: {}\n", logging.error().message);
    return 1;
  }
  // The accounts are fully set up before this call, because the relay's I/O threads may use them
  // as soon as it returns.
  auto relay = quorlane::sandbox::start_relay(config, enrollment, models);
  if (!relay) {
    fmt::print(stderr, "quorlane-sandbox: {}\n", relay.error().message);
    return 1;
  }
  std::unique_ptr<quorlane::sandbox::HttpsServer> enroll_server;
  if (enrollment) {
    // A copy of the relay's settings, so host, certificate, thread count and limits are the same.
    // The port is its own and not shared between processes, and no client certificate is asked
    // for, so a client that has none can connect.
    HttpsServerConfig enroll_config = config;
    enroll_config.port = enroll_port;
    enroll_config.reuse_port = false;
    enroll_config.client_certificates = false;
    auto started = quorlane::sandbox::HttpsServer::start(enroll_config,
                                                         quorlane::sandbox::enrollment_handler(enrollment));
    if (!started) {
      fmt::print(stderr, "quorlane-sandbox: {}\n", started.error().message);
      return 1;
    }
    enroll_server = std::move(*started);
    // Both origins need real port numbers, and with port 0 these are known once both servers
    // listen. The ports are therefore taken from the servers and not from the configuration.
    enrollment->set_origins(fmt::format("https://{}:{}", config.host, enroll_server->port()),
                            fmt::format("https://{}:{}", config.host, (*relay)->port()));
  }
  std::unique_ptr<quorlane::sandbox::HttpsServer> feed_server;
  std::string feed_key;
  std::shared_ptr<quorlane::sandbox::PendingUpdateFeed> pending_feed;
  std::thread preparation;
  // Set by the preparation thread as its last step and read by the shutdown code to choose between
  // joining and leaving at once. Both sides hold a reference to the flag.
  auto prepared = std::make_shared<std::atomic<bool>>(false);
  if (!update_package.empty()) {
    auto key = update_key(update_key_path);
    if (!key) {
      fmt::print(stderr, "quorlane-sandbox: {}\n", key.error());
      return 1;
    }
    // Derived here because the key pair is moved into the preparation thread below and can no
    // longer be used afterwards.
    feed_key = quorlane::sandbox::feed_public_key(*key);
    pending_feed = std::make_shared<quorlane::sandbox::PendingUpdateFeed>();
    HttpsServerConfig feed_config = config;
    feed_config.port = update_port;
    feed_config.reuse_port = false;
    feed_config.client_certificates = false;
    auto started = quorlane::sandbox::HttpsServer::start(
        feed_config, quorlane::sandbox::update_feed_handler(pending_feed));
    if (!started) {
      fmt::print(stderr, "quorlane-sandbox: {}\n", started.error().message);
      return 1;
    }
    feed_server = std::move(*started);
    // From here until the join at the end there must be no early return: destroying a std::thread
    // that is still joinable terminates the process. The lambda owns copies of the strings and
    // shares the feed, and it is mutable so that the key can be moved out of its capture.
    preparation = std::thread([pending_feed, prepared, key = std::move(*key), update_package, update_older,
                               update_version]() mutable {
      // Linux allows thread names of at most 15 characters, which this one uses up; a longer name
      // would be rejected and not set.
      pthread_setname_np(pthread_self(), "sandbox-package");
      auto package = read_file(update_package);
      // Without `--update-older` a short text serves as the older package, so no second file is
      // needed. The older version is "0.6.0" in both cases.
      auto older = update_older.empty() ? std::expected<std::string, std::string>("0.6.0\n")
                                        : read_file(update_older);
      std::optional<std::string> failure;
      // Keeps the first error, so when both reads fail the one for the current package is
      // reported. Past this loop, no failure means both results hold a value and may be
      // dereferenced.
      for (const auto* read : {&package, &older}) {
        if (!*read && !failure) failure = read->error();
      }
      if (!failure) {
        auto feed = quorlane::sandbox::UpdateFeed::create(
            {.current = {.version = update_version,
                         .package = std::move(*package),
                         .notes = "The sandbox's release.",
                         .pub_date = "2026-11-02T09:30:00Z"},
             .older = {.version = "0.6.0",
                       .package = std::move(*older),
                       .notes = "",
                       .pub_date = "2026-09-01T09:30:00Z"},
             .key = std::move(key)});
        if (feed) {
          // Each run of this thread ends in either ready or failed, which is what the waiting feed
          // requests depend on. A new path through this code has to keep that.
          pending_feed->ready(std::move(*feed));
        } else {
          failure = feed.error().message;
        }
      }
      if (failure) {
        // Printed before the next line, which moves the text away.
        fmt::print(stderr, "quorlane-sandbox: update package: {}\n", *failure);
        pending_feed->failed(std::move(*failure));
      }
      prepared->store(true);
    });
  }
  fmt::print("{}\n", (*relay)->port());
  if (enroll_server) fmt::print("{}\n", enroll_server->port());
  if (made_key) fmt::print("{}\n", api_keys.front());
  if (feed_server) fmt::print("{}\n{}\n", feed_server->port(), feed_key);
  // Standard output to a pipe is buffered in full, so without this flush the starting process
  // would wait for lines that are still held here.
  std::fflush(stdout);

  int received = 0;
  // sigwait requires the second argument, but its value is not used: both signals lead to the same
  // stop.
  sigwait(&stop_signals, &received);
  // The preparation thread may still be running at this point, so ready or failed can be called on
  // the feed after close. The servers are then stopped in the reverse order of their start; each
  // stop joins that server's I/O threads.
  if (pending_feed) pending_feed->close();
  if (feed_server) feed_server->stop();
  if (enroll_server) enroll_server->stop();
  (*relay)->stop();
  if (preparation.joinable()) {
    // A package still being read (or a file that never ends) does not hold up the stop.
    if (!prepared->load()) {
      // _exit runs no destructors or exit handlers, which avoids destroying the still joinable
      // thread, but it also skips the flushing of the standard streams, so that is done by hand.
      // The servers have already been stopped by now.
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    // The flag is set at the very end of the thread, so this join waits for little more than the
    // thread's exit.
    preparation.join();
  }
  return 0;
}
