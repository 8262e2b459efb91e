// The sandbox program's update feed as `make run` uses it: the package it serves passes the real
// `minisign -V` with the key it prints, and the key file keeps the key across runs.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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

TEST(SandboxUpdateFeed, ServesASignedPackageWithAKeptKey) {
  TempDir dir;
  testing::TestPki pki;
  const auto pem = pki.write_files(dir.path());
  const std::string package = "#!/bin/sh\necho 0.6.2\n" + std::string(100000, 'p');
  put_file(dir / "package", package, 0755);
  const std::vector<std::string> argv = {
      QUORLANE_SANDBOX_EXE,  "--cert",         pem.server_certificate.string(),
      "--key",               pem.server_key.string(), "--client-ca",
      pem.client_root.string(), "--update-package", (dir / "package").string(),
      "--update-key",        (dir / "feed.key").string()};

  std::string first_key;
  for (int run = 0; run < 2; ++run) {
    SpawnedProcess sandbox(argv, {.capture_output = true});
    auto feed = start(sandbox);
    ASSERT_TRUE(feed) << sandbox.error();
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
    const std::optional<int> ended = sandbox.wait_for_exit(10000);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  }
}

}  // namespace
}  // namespace quorlane::sandbox
