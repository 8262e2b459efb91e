// quorlane-bench-router: the router behind the real supervisor, for the benchmark. Its identity
// source is either
//   fixed: a test identity read once from files (--cert, --chain, --key), or
//   store: the identity store the desktop uses, in a data directory of its own (--store DIR):
//          the router asks the store on every request and reports the relay's verdicts to it.
//          The identity is enrolled first, through the native identity client, with the
//          sandbox's enrollment service run in this process and issuing under --issuer-cert
//          and --issuer-key; --client-root is the store's trust anchor.
// Prints the listen address on the first line of standard output once it serves, and stops on
// SIGINT or SIGTERM.

#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "identity/client.h"
#include "router/store_identity_source.h"
#include "router/supervisor.h"
#include "sandbox/enrollment.h"

namespace {

using namespace quorlane;

constexpr std::string_view kUsage =
    "usage: quorlane-bench-router --upstream URL --roots FILE IDENTITY\n"
    "                             [--listen ADDRESS:PORT] [--nofile N] [--client-connections N]\n"
    "  IDENTITY is --cert FILE --chain FILE --key FILE (fixed), or\n"
    "  --store DIR --client-root FILE --issuer-cert FILE --issuer-key FILE (the identity store)\n"
    "  --nofile              sets the open-file limit (soft and hard) before the router starts\n"
    "  --client-connections  client connections open at once (default: from the open-file limit)\n";

// Reads the whole file byte for byte, with no newline translation. A file that cannot be opened
// gives an empty string instead of an error, so a wrong path first shows where the contents are
// used.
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
    // The time argument is ignored and the generation and serial are the same on every call, so a
    // caller never sees the identity change. Only the local snapshot is moved from; the members
    // must stay intact for the next call.
    router::IdentitySnapshot s;
    s.generation = 1;
    s.serial = "01";
    s.certificate_pem = certificate_;
    s.chain_pem = chain_;
    s.private_key_pem = secret::Bytes(key_);
    return std::optional<router::IdentitySnapshot>(std::move(s));
  }
  // Reports success whatever the verdict, and the next snapshot is the same as before.
  std::expected<void, identity::IdentityError> certificate_feedback(std::uint64_t,
                                                                    const std::string&,
                                                                    bool) override {
    return {};
  }

 private:
  std::string certificate_, chain_, key_;
};

// The enrollment service's routes answered in this process.
class LocalEnrollment final : public identity::WireBackend {
 public:
  explicit LocalEnrollment(std::shared_ptr<sandbox::Enrollment> service)
      : service_(std::move(service)) {}

  // Turns a wire call into a sandbox request and runs it on the calling thread, with no socket
  // involved. The active identity and the stop token are unused, so a stop request does not
  // interrupt the call.
  identity::Result<identity::Reply> post(identity::WireEndpoint endpoint, secret::Bytes& body,
                                         std::optional<identity::ActiveIdentity>,
                                         std::stop_token) override {
    sandbox::Request request{.method = "POST",
                             .target = std::string(identity::endpoint_path(endpoint)),
                             .version = "HTTP/1.1",
                             .headers = {},
                             .peer = {}};
    sandbox::Reply reply = service_->answer(request, body.view());
    // The service is given a view of this buffer, so it can be cleared only after answer has
    // returned. The caller gets its request body back empty.
    body.clear();
    identity::Reply out{.status = static_cast<std::uint16_t>(reply.status), .body = {}};
    // A reply without a body leaves the text empty; otherwise the pieces are joined in order until
    // next() yields nothing.
    if (reply.body) {
      while (auto piece = reply.body->next()) out.body += *piece;
    }
    return out;
  }

 private:
  std::shared_ptr<sandbox::Enrollment> service_;
};

// The identity store of `data`, holding an identity enrolled just now; nothing on failure.
std::shared_ptr<router::IdentitySource> enrolled_store(const std::string& data,
                                                       const std::string& client_root,
                                                       const std::string& issuer_cert,
                                                       const std::string& issuer_key) {
  // The same client root file serves both the service and the store's trust below. With
  // auto_approve no separate approval step is made here, and the single poll further down has to
  // find the enrollment complete.
  auto service = sandbox::Enrollment::create(
      {.issuer_certificate = sandbox::PemInput::file(issuer_cert),
       .issuer_key = sandbox::PemInput::file(issuer_key),
       .client_root = sandbox::PemInput::file(client_root),
       .enrollment_origin = std::string(identity::enrollment_origin()),
       .relay_origin = {},
       .auto_approve = true});
  auto trust = identity::IdentityTrust::create(read_file(client_root));
  // Both results are tested together, and the service's error is the one printed when both failed.
  if (!service || !trust) {
    fmt::print(stderr, "quorlane-bench-router: {}\n",
               service ? "the client root is not one certificate" : service.error().message);
    return nullptr;
  }
  auto store = identity::IdentityStore::for_runtime(data, std::move(*trust), quorlane::fs::Os::system());
  if (!store) {
    fmt::print(stderr, "quorlane-bench-router: identity store: {}\n", store.error().code());
    return nullptr;
  }
  identity::NativeClient client(*store, std::make_shared<LocalEnrollment>(*service),
                                [] { return static_cast<std::int64_t>(std::time(nullptr)); });
  auto started = client.connect();
  // Polls only if connect succeeded. A connect error is carried into the same result type, so the
  // one test below covers both steps.
  auto connected = started ? client.poll() : std::unexpected(started.error());
  // An answer without an error is not enough: any phase other than "connected" also fails, and
  // that phase is printed in place of an error code.
  if (!connected || connected->phase != "connected") {
    fmt::print(stderr, "quorlane-bench-router: enrollment: {}\n",
               connected ? connected->phase : std::string(connected.error().code()));
    return nullptr;
  }
  // The client was needed only to enroll; from here on the router's identity source holds the
  // store.
  return std::make_shared<router::StoreIdentitySource>(std::move(*store));
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", upstream, cert, chain, key, roots;
  std::string store, client_root, issuer_cert, issuer_key;
  unsigned long nofile = 0, client_connections = 0;
  // Arguments are taken in pairs, and a repeated flag keeps its last value. A final flag with no
  // value is not looked at: with "--upstream U --roots", argc is 4, the loop ends at i = 3, roots
  // stays empty and the check below prints the usage.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--listen") listen = value;
    else if (flag == "--upstream") upstream = value;
    else if (flag == "--cert") cert = value;
    else if (flag == "--chain") chain = value;
    else if (flag == "--key") key = value;
    else if (flag == "--roots") roots = value;
    else if (flag == "--store") store = value;
    else if (flag == "--client-root") client_root = value;
    else if (flag == "--issuer-cert") issuer_cert = value;
    else if (flag == "--issuer-key") issuer_key = value;
    else if (flag == "--nofile") nofile = std::stoul(value);
    else if (flag == "--client-connections") client_connections = std::stoul(value);
    else {
      fmt::print(stderr, "quorlane-bench-router: unknown flag {}\n{}", flag, kUsage);
      return 2;
    }
  }
  const bool fixed = !cert.empty() && !chain.empty() && !key.empty() && store.empty();
  const bool stored = cert.empty() && chain.empty() && key.empty() && !store.empty() &&
                      !client_root.empty() && !issuer_cert.empty() && !issuer_key.empty();
  // The two can't both be true, since one needs an empty store and the other a non-empty one, so
  // equality means neither form is complete. For example, --cert, --chain and --key together with
  // --store make both false.
  if (upstream.empty() || roots.empty() || fixed == stored) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This must come before any thread is started. A signal that arrives during enrollment or
  // startup then stays pending until sigwait takes it, instead of ending the process by its
  // default action.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the router thread inherits the mask

  if (nofile != 0) {
    // Soft and hard limits are set to the same value. Raising the hard limit above its current
    // value needs privilege, and the failure ends the program before the router starts.
    rlimit limit{nofile, nofile};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      fmt::print(stderr, "quorlane-bench-router: cannot set the open-file limit to {}\n", nofile);
      return 1;
    }
  }

  router::SupervisorConfig config;
  // Stays 0 when the flag is absent, which stands for the default described in the usage text.
  config.client_connections = static_cast<std::uint32_t>(client_connections);
  config.defaults.listen = listen;
  config.defaults.upstream = upstream;
  config.defaults.tls_min = "tls1.2";
  std::shared_ptr<router::IdentitySource> source =
      fixed ? std::make_shared<FixedIdentity>(read_file(cert), read_file(chain), read_file(key))
            : enrolled_store(store, client_root, issuer_cert, issuer_key);
  // Only the store form can give null, and enrolled_store has already printed the reason.
  if (!source) return 1;
  config.tls = router::TlsMaterials::from_identity(std::move(source), read_file(roots));
  config.build = router::BuildInfo::make("0.6.1", "bench00", "1970-01-01T00:00:00Z", "bench");
  config.build.per_user_mtls = true;
  auto supervisor = router::RouterSupervisor::spawn(std::move(config));
  auto address = supervisor.start();
  if (!address) {
    fmt::print(stderr, "quorlane-bench-router: the router did not start\n");
    return 1;
  }
  fmt::print("{}\n", *address);
  // Standard output is fully buffered when it is a pipe, and the process now blocks in sigwait;
  // without the flush a script waiting for the address would not receive it.
  std::fflush(stdout);

  int signal = 0;
  // Either signal ends the wait, and which one it was makes no difference. The router is then
  // stopped through the supervisor, whose result decides the exit status.
  sigwait(&stop_signals, &signal);
  auto stopped = supervisor.stop();
  return stopped ? 0 : 1;
}
