// The sandbox program's update feed as `make run` uses it: the package it serves passes the real
// `minisign -V` with the key it prints, and the key file keeps the key across runs. The program is
// ready before its package is read (the package here is a FIFO written only after the ports are
// printed), it stops at SIGTERM while the package is still unread, and it ends with the process
// that started it, even one killed outright.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace quorlane::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::file_text;
using testing::put_file;
using testing::run_process;
using testing::SpawnedProcess;
using testing::TempDir;

struct Feed {
  std::string port;
  std::string key;  // Base64 of the public key file
};

std::optional<Feed> start(SpawnedProcess& sandbox) {
  if (!sandbox.started()) return std::nullopt;
  for (int line = 0; line < 2; ++line) {  // the relay's port and the API key it made
    if (!sandbox.read_line(20s)) return std::nullopt;
  }
  auto port = sandbox.read_line(20s);
  auto key = sandbox.read_line(20s);
  if (!port || !key) return std::nullopt;
  return Feed{*port, *key};
}

// Writes `text` into the FIFO at `path` once a reader opens it, from a thread of its own; gives
// up after 60 s without a reader.
class FifoWriter {
 public:
  FifoWriter(std::filesystem::path path, std::string text)
      : thread_([path = std::move(path), text = std::move(text)] {
          int fd = -1;
          for (int i = 0; i < 1200 && fd < 0; ++i) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(50ms);
          }
          if (fd < 0) return;
          ::fcntl(fd, F_SETFL, 0);
          for (std::string_view rest = text; !rest.empty();) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
          }
          ::close(fd);
        }) {}
  ~FifoWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

std::vector<std::string> sandbox_argv(const testing::PemPaths& pem, const std::filesystem::path& dir) {
  return {QUORLANE_SANDBOX_EXE,  "--cert",         pem.server_certificate.string(),
          "--key",               pem.server_key.string(), "--client-ca",
          pem.client_root.string(), "--update-package", (dir / "package").string(),
          "--update-key",        (dir / "feed.key").string()};
}

// Whether the process `pid` (not a child of this one) has ended: gone, or a zombie.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

TEST(SandboxUpdateFeed, ServesASignedPackageWithAKeptKey) {
  TempDir dir;
  testing::TestPki pki;
  const auto pem = pki.write_files(dir.path());
  const std::string package = "#!/bin/sh\necho 0.6.2\n" + std::string(100000, 'p');
  ASSERT_EQ(::mkfifo((dir / "package").c_str(), 0600), 0);
  const std::vector<std::string> argv = sandbox_argv(pem, dir.path());

  std::string first_key;
  for (int run = 0; run < 2; ++run) {
    SpawnedProcess sandbox(argv, {.capture_output = true});
    auto feed = start(sandbox);
    ASSERT_TRUE(feed) << sandbox.error();
    // Ready with the package still unread; the manifest's request waits for it.
    FifoWriter writer(dir / "package", package);
    if (run == 0) first_key = feed->key;
    EXPECT_EQ(feed->key, first_key) << "the key file keeps the key";
    EXPECT_EQ(feed->key.size(), 152u);

    auto manifest = run_process({"/usr/bin/curl", "-sS", "--cacert", pem.server_root.string(),
                                 "https://127.0.0.1:" + feed->port + "/latest.json"});
    ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
    auto parsed = json::parse(manifest.out);
    ASSERT_TRUE(parsed) << manifest.out;
    const json::Value* platform = parsed->find("platforms")->find("linux-x86_64");
    ASSERT_TRUE(platform);
    EXPECT_EQ(parsed->find("version")->as_string(), "0.6.2");
    auto download = run_process({"/usr/bin/curl", "-sS", "--cacert", pem.server_root.string(),
                                 "-o", (dir / "downloaded").string(),
                                 platform->find("url")->as_string()});
    ASSERT_EQ(download.exit_code, 0) << download.err;
    EXPECT_EQ(file_text(dir / "downloaded"), package);

    put_file(dir / "downloaded.minisig", *base64::decode(platform->find("signature")->as_string()));
    put_file(dir / "feed.pub", *base64::decode(feed->key));
    auto verified = run_process({"/usr/bin/minisign", "-V", "-p", (dir / "feed.pub").string(),
                                 "-m", (dir / "downloaded").string()});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("file:quorlane-desktop-0.6.2\tversion:0.6.2"), std::string::npos)
        << verified.out;

    kill(sandbox.pid(), SIGTERM);
    const std::optional<int> status = sandbox.wait_for_exit(10000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

TEST(SandboxUpdateFeed, StopsAtSigtermOrWithItsParentWhileThePackageIsUnread) {
  TempDir dir;
  testing::TestPki pki;
  const auto pem = pki.write_files(dir.path());
  ASSERT_EQ(::mkfifo((dir / "package").c_str(), 0600), 0);  // never written
  const std::vector<std::string> argv = sandbox_argv(pem, dir.path());

  {
    SpawnedProcess sandbox(argv, {.capture_output = true});
    ASSERT_TRUE(start(sandbox)) << sandbox.error();
    kill(sandbox.pid(), SIGTERM);
    const std::optional<int> status = sandbox.wait_for_exit(10000);
    ASSERT_TRUE(status) << "SIGTERM went unanswered";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  // Started by a shell that is then killed with SIGKILL: the sandbox goes too.
  std::string command = "\"$0\"";
  // Braced, since the shell reads "$10" as "$1" followed by "0".
  for (std::size_t i = 1; i < argv.size(); ++i) command += " \"${" + std::to_string(i) + "}\"";
  const std::string pid_file = (dir / "sandbox.pid").string();
  std::vector<std::string> shell = {"/bin/sh", "-c", command + " & echo $! > '" + pid_file + "'; wait"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  SpawnedProcess parent(shell, {.capture_output = true});
  ASSERT_TRUE(parent.started()) << parent.error();
  ASSERT_TRUE(start(parent)) << "the sandbox did not start";
  std::string pid_text;
  for (int i = 0; i < 400 && pid_text.empty(); ++i) {
    std::getline(std::ifstream(pid_file), pid_text);
    if (pid_text.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(pid_text.empty());
  const pid_t sandbox = std::stoi(pid_text);
  EXPECT_EQ(parent.stop(SIGKILL), 128 + SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended(sandbox) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended(sandbox)) << "the sandbox outlived its parent";
  if (!ended(sandbox)) kill(sandbox, SIGKILL);
}

}  // namespace
}  // namespace quorlane::sandbox
