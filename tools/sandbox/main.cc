// quorlane-sandbox: runs the local stand-ins for the remote services until SIGINT or SIGTERM.
// Prints the relay's port on the first line of standard output once it listens, and with an
// issuer the enrollment service's port on the second. Without --api-key it makes one API key
// for the model endpoints and prints it on the line after the ports.

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/enrollment.h"
#include "sandbox/relay.h"

namespace {

using quorlane::sandbox::EnrollmentConfig;
using quorlane::sandbox::HttpsServerConfig;
using quorlane::sandbox::PemInput;

constexpr std::string_view kUsage =
    "usage: quorlane-sandbox --cert FILE --key FILE --client-ca FILE\n"
    "                        [--host ADDRESS] [--port N] [--threads N]\n"
    "                        [--issuer FILE --issuer-key FILE [--enroll-port N] [--auto-approve]\n"
    "                         [--lifetime SECONDS]] [--api-key KEY]...\n"
    "  --cert          the servers' certificate chain (PEM), certificate first\n"
    "  --key           the servers' private key (PEM)\n"
    "  --client-ca     the client root that device certificates chain to (PEM)\n"
    "  --host          address to listen on (default 127.0.0.1)\n"
    "  --port          the relay's port (default 0: any free port)\n"
    "  --threads       I/O threads (default 1)\n"
    "  --issuer        runs the enrollment service, issuing with this certificate (PEM),\n"
    "                  which the client root signed\n"
    "  --issuer-key    the issuer's private key (PEM)\n"
    "  --enroll-port   the enrollment service's port (default 0: any free port)\n"
    "  --auto-approve  approves every login at once, without the browser page\n"
    "  --lifetime      validity of issued certificates in seconds (default 30 days)\n"
    "  --api-key       an API key the model endpoints accept; repeatable (default: one is made\n"
    "                  and printed after the ports)\n";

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
  EnrollmentConfig enrollment_config;
  std::uint16_t enroll_port = 0;
  bool have_cert = false, have_key = false, have_roots = false, have_issuer = false;
  std::vector<std::string> api_keys;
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
      if (!parse_number(value, enrollment_config.lifetime) || enrollment_config.lifetime <= 0 ||
          enrollment_config.lifetime > 30 * 24 * 60 * 60) {
        return usage_error("--lifetime takes a number of seconds up to 30 days");
      }
    } else if (flag == "--api-key") {
      if (value.empty()) return usage_error("--api-key takes a key");
      api_keys.emplace_back(value);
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

  std::shared_ptr<quorlane::sandbox::Enrollment> enrollment;
  if (have_issuer) {
    auto made = quorlane::sandbox::Enrollment::create(enrollment_config);
    if (!made) {
      fmt::print(stderr, "quorlane-sandbox: {}\n", made.error().message);
      return 1;
    }
    enrollment = std::move(*made);
  }
  const bool made_key = api_keys.empty();
  if (made_key) api_keys.push_back(quorlane::sandbox::ModelAccounts::generate_key());
  auto models = std::make_shared<quorlane::sandbox::ModelAccounts>(api_keys);
  auto relay = quorlane::sandbox::start_relay(config, enrollment, models);
  if (!relay) {
    fmt::print(stderr, "quorlane-sandbox: {}\n", relay.error().message);
    return 1;
  }
  std::unique_ptr<quorlane::sandbox::HttpsServer> enroll_server;
  if (enrollment) {
    HttpsServerConfig enroll_config = config;
    enroll_config.port = enroll_port;
    enroll_config.client_certificates = false;
    auto started = quorlane::sandbox::HttpsServer::start(enroll_config,
                                                         quorlane::sandbox::enrollment_handler(enrollment));
    if (!started) {
      fmt::print(stderr, "quorlane-sandbox: {}\n", started.error().message);
      return 1;
    }
    enroll_server = std::move(*started);
    enrollment->set_origins(fmt::format("https://{}:{}", config.host, enroll_server->port()),
                            fmt::format("https://{}:{}", config.host, (*relay)->port()));
  }
  fmt::print("{}\n", (*relay)->port());
  if (enroll_server) fmt::print("{}\n", enroll_server->port());
  if (made_key) fmt::print("{}\n", api_keys.front());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  if (enroll_server) enroll_server->stop();
  (*relay)->stop();
  return 0;
}
