// quorlane-bench-router: the router behind the real supervisor, for the benchmark. Presents a
// fixed test identity (read once from files) through the same identity-source path the desktop
// uses. Prints the listen address on the first line of standard output once it serves, and
// stops on SIGINT or SIGTERM.

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "router/supervisor.h"

namespace {

using namespace quorlane;

constexpr std::string_view kUsage =
    "usage: quorlane-bench-router --upstream URL --cert FILE --chain FILE --key FILE --roots FILE\n"
    "                             [--listen ADDRESS:PORT] [--nofile N] [--client-connections N]\n"
    "  --nofile              sets the open-file limit (soft and hard) before the router starts\n"
    "  --client-connections  client connections open at once (default: from the open-file limit)\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// One identity that never changes; verdicts are ignored.
class FixedIdentity final : public router::IdentitySource {
 public:
  FixedIdentity(std::string certificate, std::string chain, std::string key)
      : certificate_(std::move(certificate)), chain_(std::move(chain)), key_(std::move(key)) {}

  std::expected<std::optional<router::IdentitySnapshot>, identity::IdentityError> snapshot(
      std::int64_t) override {
    router::IdentitySnapshot s;
    s.generation = 1;
    s.serial = "01";
    s.certificate_pem = certificate_;
    s.chain_pem = chain_;
    s.private_key_pem = secret::Bytes(key_);
    return std::optional<router::IdentitySnapshot>(std::move(s));
  }
  std::expected<void, identity::IdentityError> certificate_feedback(std::uint64_t,
                                                                    const std::string&,
                                                                    bool) override {
    return {};
  }

 private:
  std::string certificate_, chain_, key_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", upstream, cert, chain, key, roots;
  unsigned long nofile = 0, client_connections = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--listen") listen = value;
    else if (flag == "--upstream") upstream = value;
    else if (flag == "--cert") cert = value;
    else if (flag == "--chain") chain = value;
    else if (flag == "--key") key = value;
    else if (flag == "--roots") roots = value;
    else if (flag == "--nofile") nofile = std::stoul(value);
    else if (flag == "--client-connections") client_connections = std::stoul(value);
    else {
      fmt::print(stderr, "quorlane-bench-router: unknown flag {}\n{}", flag, kUsage);
      return 2;
    }
  }
  if (upstream.empty() || cert.empty() || chain.empty() || key.empty() || roots.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the router thread inherits the mask

  if (nofile != 0) {
    rlimit limit{nofile, nofile};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      fmt::print(stderr, "quorlane-bench-router: cannot set the open-file limit to {}\n", nofile);
      return 1;
    }
  }

  router::SupervisorConfig config;
  config.client_connections = static_cast<std::uint32_t>(client_connections);
  config.defaults.listen = listen;
  config.defaults.upstream = upstream;
  config.defaults.tls_min = "tls1.2";
  config.tls = router::TlsMaterials::from_identity(
      std::make_shared<FixedIdentity>(read_file(cert), read_file(chain), read_file(key)),
      read_file(roots));
  config.build = router::BuildInfo::make("0.6.1", "bench00", "1970-01-01T00:00:00Z", "bench");
  config.build.per_user_mtls = true;
  auto supervisor = router::RouterSupervisor::spawn(std::move(config));
  auto address = supervisor.start();
  if (!address) {
    fmt::print(stderr, "quorlane-bench-router: the router did not start\n");
    return 1;
  }
  fmt::print("{}\n", *address);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  auto stopped = supervisor.stop();
  return stopped ? 0 : 1;
}
