// Line-protocol round trips through one in-process manager session of the production assembly:
// median and p99 of each method against "manager.info", the protocol's floor.
//
//   quorlane-bench-manager [DIR] [COUNT]   DIR (default: the current directory) holds the
//                                           scratch files; COUNT round trips per row (default 400)
//
// Rows: "router.status" with the manager's own router serving (the backend's shared status);
// "router.status" with full discovery, a command-line router stand-in on the port (two state
// record reads, a port probe, "/version" and process checks); "agent.detect" over a fixture home
// with one configuration file of each agent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/random.h"
#include "contract/process.h"
#include "manager/embedded.h"
#include "manager/production.h"
#include "results.h"
#include "router/supervisor.h"
#include "sandbox/relay.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quorlane;
using namespace quorlane::manager;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
  std::fprintf(stderr, "quorlane-bench-manager: %s\n", what.c_str());
  return 1;
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One session, one request line at a time.
class Session {
 public:
  // A failed spawn is not reported here. It leaves the session without a child, and the first
  // call() then answers "<write refused>".
  explicit Session(transport::TransportFactory& factory) {
    if (auto spawned = factory.spawn()) session_ = std::move(*spawned);
  }
  // `line` must carry its own newline, as the protocol is line based. The next event to arrive is
  // taken as the answer without comparing ids, so only one request may be outstanding. A refused
  // write or 30 seconds of silence comes back as a text in angle brackets, which holds none of the
  // expected strings, so callers need just their one contains() check.
  std::string call(const std::string& line) {
    if (!session_.child || !session_.child->write(line)) return "<write refused>";
    auto event = session_.events.receive_until(Clock::now() + std::chrono::seconds(30));
    return event ? std::move(event->bytes) : "<no response>";
  }

 private:
  transport::TransportSession session_;
};

struct Figures {
  double median_us = 0;
  double p99_us = 0;
};

// `count` round trips after a short warm-up; every answer must hold `expect`.
std::optional<Figures> measure(Session& s, const std::string& method, const std::string& expect, int count) {
  // For "manager.info" this gives {"id":"b","method":"manager.info","params":{}} and a newline.
  // The newline is an ordinary literal of its own because inside a raw string \n would be two
  // characters.
  const std::string line = R"({"id":"b","method":")" + method + R"(","params":{}})" "\n";
  for (int i = 0; i < 20; ++i) {
    if (!contains(s.call(line), expect)) return std::nullopt;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    std::string answer = s.call(line);
    // The clock is read before the sample is stored and before the answer is searched, so neither
    // is part of the measured time.
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!contains(answer, expect)) {
      std::fprintf(stderr, "%s answered %s\n", method.c_str(), answer.c_str());
      return std::nullopt;
    }
  }
  std::sort(samples.begin(), samples.end());
  // Picks a sample by rank without interpolating: with 400 samples at(0.5) is index 200 and
  // at(0.99) index 396; with 10 they are indexes 5 and 9. The samples must not be empty, or size()
  // - 1 would wrap round; main asks for at least 10.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  return Figures{at(0.5), at(0.99)};
}

// A root, the relay's server certificate and the device's client certificate, all from the
// openssl command; false when one step failed.
bool make_pki(const stdfs::path& dir) {
  // Each command runs in a shell that first changes to `dir`, so all file names below are relative
  // to it. The output is discarded and only the exit status tells whether the step worked.
  auto run = [&](const std::string& args) {
    return std::system(("cd '" + dir.string() + "' && openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
  };
  // -nodes leaves the private keys unencrypted, so main can pass their text on without a
  // passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // Makes a key and a signing request, then has the root sign it with the extensions in `ext`.
  // Needs root.pem and root.key to exist already.
  auto leaf = [&](const std::string& name, const std::string& ext) {
    // The temporary stream is closed at the end of this statement, so the extension file is
    // complete before openssl reads it.
    std::ofstream(dir / (name + ".ext")) << ext;
    return run("req -new " + ec + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name) &&
           run("x509 -req -in " + name + ".csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile " +
               name + ".ext -out " + name + ".pem");
  };
  return run("req -x509 " + ec + " -keyout root.key -out root.pem -subj /CN=root -days 2") &&
         leaf("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") &&
         leaf("device", "extendedKeyUsage=clientAuth\n");
}

// A port nothing listens on just now.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero, which makes bind choose an unused port; getsockname then tells which one.
  // The result is 0 when either call fails.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

CurrentLineage own_lineage(const contract::process::Identity& self) {
  CurrentLineage l;
  l.desktop_session_id = "5e8f6c1a-0d7e-4c2b-9a41-1f2d3c4b5a69";
  l.installation_id = "inst-bench";
  l.deployment_id = "halverine-production";
  l.management_protocol_version = "4";
  l.process_started_at = self.started_at;
  l.process_executable = self.executable;
  l.pid = self.pid;
  l.package_generation = 1;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::current_path();
  // Text that is not a number reads as 0 and so becomes 10 round trips.
  const int count = argc > 2 ? std::max(10, std::atoi(argv[2])) : 400;
  const stdfs::path standin = stdfs::read_symlink("/proc/self/exe").parent_path() / "quorlane-bench-standin";
  auto hex = random::uuid_v4();
  if (!hex) return fail("no random name");
  const stdfs::path work = base / (".quorlane-bench-manager-" + *hex);
  stdfs::create_directories(work);
  struct Cleanup {
    stdfs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      stdfs::remove_all(dir, ignored);
    }
  } cleanup{work};
  if (!make_pki(work)) return fail("openssl could not make the certificates");
  sandbox::HttpsServerConfig relay_config;
  relay_config.server_chain = sandbox::PemInput::text(read_file(work / "server.pem"));
  relay_config.server_key = sandbox::PemInput::text(read_file(work / "server.key"));
  relay_config.client_roots = sandbox::PemInput::text(read_file(work / "root.pem"));
  auto relay = sandbox::start_relay(relay_config);
  if (!relay) return fail("the sandbox relay did not start: " + relay.error().message);

  auto self = contract::process::inspect(::getpid());
  if (!self) return fail("cannot inspect this process");
  // Home and state directories point into the scratch directory, which keeps the run apart from
  // the user's own files.
  PathEnvironment env;
  env.home = (work / "home").string();
  env.xdg_state_home = (work / "state").string();
  auto paths = Paths::resolve_for_desktop_dir((work / "data").string(), env);
  if (!paths) return fail("paths: " + paths.error());

  // The fixture home: one configuration file of each agent.
  const stdfs::path data = QUORLANE_SOURCE_DIR "/tests/data/agent";
  const stdfs::path home = work / "home";
  for (auto [from, to] : {std::pair{"claude-settings.json", ".claude/settings.json"},
                          std::pair{"opencode.json", ".config/opencode/opencode.json"},
                          std::pair{"codex-config.toml", ".codex/config.toml"}}) {
    // copy_file does not create missing directories, so the parent has to be there first.
    stdfs::create_directories((home / to).parent_path());
    stdfs::copy_file(data / from, home / to);
  }

  ProductionRuntime runtime;
  runtime.paths = *paths;
  runtime.listen = "127.0.0.1:" + std::to_string(free_port());
  runtime.lineage = own_lineage(*self);
  runtime.desktop_session_id = runtime.lineage.desktop_session_id;
  // This one process plays both the desktop and the occupant, hence the same identity twice.
  runtime.desktop_identity = *self;
  runtime.occupant_identity = *self;
  runtime.agent_home = home;

  embedded::EmbeddedConfig c = embedded_config(runtime);
  router::SupervisorConfig s;
  s.defaults.listen = c.listen_addr;
  s.defaults.upstream = "https://127.0.0.1:" + std::to_string((*relay)->port());
  s.defaults.tls_min = "tls1.2";
  s.tls = router::TlsMaterials::from_pem(read_file(work / "device.pem"), read_file(work / "device.key"),
                                         read_file(work / "root.pem"));
  s.build = router::BuildInfo::make("0.6.1", "bench", "2026-05-01T08:30:00Z", "halverine-production");
  s.build.per_user_mtls = true;
  s.drain_timeout = std::chrono::milliseconds(200);
  runtime.backend = embedded::EmbeddedBackend::create(c, std::move(s));

  // The factory gets a copy of `runtime`, so every field, the backend included, has to be set
  // before this line.
  auto factory = production_factory(std::make_shared<const ProductionRuntime>(runtime));
  Session session(factory);

  struct Row {
    const char* what;
    Figures figures;
    const char* label = "";  // in the summary table
  };
  std::vector<Row> rows;
  // Measured before any router runs; all later rows are divided by these figures.
  auto floor = measure(session, "manager.info", R"("version":"0.6.1")", count);
  if (!floor) return fail("manager.info failed");
  rows.push_back({"manager.info (the protocol floor)", *floor});

  if (std::string started = session.call(R"({"id":"s","method":"router.start","params":{"owner":"desktop"}})" "\n");
      !contains(started, "desktop_owned")) {
    return fail("the router did not start: " + started + " " +
                session.call(R"({"id":"s","method":"router.status"})" "\n"));
  }
  auto own = measure(session, "router.status", R"("state":"desktop_owned")", count);
  if (!own) return fail("router.status with the own router failed");
  rows.push_back({"router.status, own router serving", *own, "router.status, own router"});
  if (!contains(session.call(R"({"id":"s","method":"router.stop"})" "\n"), "absent")) {
    return fail("the router did not stop");
  }

  // A command-line router: its record in the command-line state directory, "/version" on the port.
  const std::string record = R"({"schema_version":1,"listen_addr":")" + runtime.listen +
                             R"(","owner":"cli","router_version":"0.6.1","deployment_id":"halverine-production",)"
                             R"("management_protocol_version":"4","upstream_auth":"per_user_mtls","auth_protocol_version":"1"})";
  // The process id is unknown until the spawn, so the text carries @pid in its place.
  const std::string version =
      R"({"version":"0.6.1","pid":@pid,"deployment_id":"halverine-production","management_protocol_version":"4",)"
      R"("upstream_auth":"per_user_mtls","auth_protocol_version":"1"})";
  std::vector<std::string> args{standin.string(), "--listen", runtime.listen, "--version", version, "--cli",
                                "--record", paths->cli_state_file.string(), "--record-json", record};
  std::vector<char*> argv_standin;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn.
  // posix_spawn needs the closing null pointer.
  for (std::string& a : args) argv_standin.push_back(a.data());
  argv_standin.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t standin_pid = 0;
  const int spawned = ::posix_spawn(&standin_pid, argv_standin[0], &actions, nullptr, argv_standin.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail("the stand-in did not start");
  // Created only after a successful spawn, so `pid` is a real child; kill with 0 would hit this
  // process's own group. It is destroyed before the session and the scratch directory, and waitpid
  // reaps the killed child.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{standin_pid};
  std::optional<Figures> discovered;
  // Up to 200 tries with 20 ms between them, so about four seconds plus the calls themselves. The
  // first matching status leads to a single measurement, and if that fails `discovered` stays
  // empty and the check after the loop reports it.
  for (int i = 0; i < 200; ++i) {  // until the stand-in listens
    if (contains(session.call(R"({"id":"s","method":"router.status"})" "\n"), "external_compatible")) {
      discovered = measure(session, "router.status", R"("state":"external_compatible")", count);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!discovered) return fail("router.status with full discovery failed");
  rows.push_back({"router.status, full discovery (command-line router)", *discovered,
                  "router.status, full discovery"});

  auto detect = measure(session, "agent.detect", R"({"agents":[)", count);
  if (!detect) return fail("agent.detect failed");
  rows.push_back({"agent.detect, fixture home of three agents", *detect, "agent.detect"});

  std::printf("\nManager line protocol, one in-process session, %d round trips per row\n\n", count);
  std::printf("| %-52s | %11s | %11s | %14s | %11s |\n", "request", "median (us)", "p99 (us)", "median / floor",
              "p99 / floor");
  // Each rule is two characters wider than its column to cover the spaces beside the bars: 52
  // becomes 54, 11 becomes 13, 14 becomes 16.
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(13, '-').c_str(),
              std::string(13, '-').c_str(), std::string(16, '-').c_str(), std::string(13, '-').c_str());
  for (const Row& r : rows) {
    // The ratio fields are one narrower than their headings because the "x" fills the last place.
    // A median of 200 us over a floor of 50 us prints 4.0x, and the floor's own row prints 1.0x.
    std::printf("| %-52s | %11.1f | %11.1f | %13.1fx | %10.1fx |\n", r.what, r.figures.median_us, r.figures.p99_us,
                r.figures.median_us / floor->median_us, r.figures.p99_us / floor->p99_us);
  }
  // Starts at 1 because row 0 is the floor itself, the baseline of every summary line; that is why
  // it has no label.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::string figure = rows[i].label;
    bench::result_row(figure + ", median", "us", rows[i].figures.median_us, floor->median_us, "manager.info");
    bench::result_row(figure + ", p99", "us", rows[i].figures.p99_us, floor->p99_us, "manager.info");
  }
  return 0;
}
