// quorlane-sandbox: runs the local stand-ins for the remote services until SIGINT or SIGTERM.
// Prints the relay's port on the first line of standard output once it listens.

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "sandbox/relay.h"

namespace {

using quorlane::sandbox::HttpsServerConfig;
using quorlane::sandbox::PemInput;

constexpr std::string_view kUsage =
    "usage: quorlane-sandbox --cert FILE --key FILE --client-ca FILE\n"
    "                        [--host ADDRESS] [--port N] [--threads N]\n"
    "  --cert       the relay's server certificate chain (PEM), certificate first\n"
    "  --key        the relay's private key (PEM)\n"
    "  --client-ca  the roots a client certificate must chain to (PEM)\n"
    "  --host       address to listen on (default 127.0.0.1)\n"
    "  --port       port to listen on (default 0: any free port)\n"
    "  --threads    I/O threads (default 1)\n";

int usage_error(std::string_view message) {
  fmt::print(stderr, "quorlane-sandbox: {}\n{}", message, kUsage);
  return 2;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  HttpsServerConfig config;
  bool have_cert = false, have_key = false, have_roots = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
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
      have_roots = true;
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
  if (!have_cert || !have_key || !have_roots) {
    return usage_error("--cert, --key and --client-ca are required");
  }

  // The I/O threads inherit this mask, so the signals reach only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto relay = quorlane::sandbox::start_relay(config);
  if (!relay) {
    fmt::print(stderr, "quorlane-sandbox: {}\n", relay.error().message);
    return 1;
  }
  fmt::print("{}\n", (*relay)->port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  (*relay)->stop();
  return 0;
}
