// The real executable's two self-checks: exact lines and exit codes, no window, the data
// directory untouched and no verification directory left behind.

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "support/process.h"

namespace quorlane::testing {
namespace {

// Runs the built application as a child process, once for each command line, and compares its exit
// code and output. Each test first builds an AppHome, whose constructor sets the environment the
// child inherits, so it must exist before the first run and outlive the last. The first test
// covers success (0) and refused arguments (2); the second replaces the endpoints file to make
// each check fail (1).
const std::string kApp = QUORLANE_DESKTOP_APP;

// Looks only at the top level of `tmp`, which must exist or the iterator throws; AppHome creates
// it and points TMPDIR there.
bool has_handshake_dir(const std::filesystem::path& tmp) {
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("quorlane-handshake-")) return true;
  }
  return false;
}

TEST(AppEntry, SelfChecksPrintExactLinesAndNeverTouchTheDataDirectory) {
  // With `false` no listen override is written, so AppHome does not create the data directory and
  // its existence later would be the child's doing.
  AppHome home(false);
  // Neither check opens a window.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  const std::string handshake =
      "verified manager handshake version=0.6.1 deployment_id=halverine-production protocol=4 "
      "target=" QUORLANE_HANDSHAKE_TARGET " triple=" QUORLANE_TARGET_TRIPLE "\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {{"--verify-app-startup"}, 0, "verified application startup initialization\n", ""},
      {{"--verify-manager-handshake"}, 0, handshake, ""},
      {{"--verify-app-startup", "again"}, 2, "", "--verify-app-startup accepts no arguments\n"},
      {{"--verify-manager-handshake", "--verify-app-startup"}, 2, "", "--verify-manager-handshake accepts no arguments\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kApp};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // Standard error is compared only for refused arguments, and then as a whole; on other runs it
    // appears just in the exit code's failure message.
    if (c.code == 2) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(std::filesystem::exists(home.data())) << c.args[0];
    EXPECT_FALSE(has_handshake_dir(home.tmp())) << c.args[0];
  }
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
}

TEST(AppEntry, FailingChecksSayWhyWithExitOne) {
  // The temporary stream closes at the end of the statement, so the replaced file is complete
  // before the child starts.
  AppHome home(false);
  // A client root that is no certificate: the embedded manager cannot be brought up.
  std::ofstream(home.dir() / "endpoints.json") << R"({"client_root_pem":"not a certificate"})";
  ProcessResult r = run_process({kApp, "--verify-manager-handshake"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "manager handshake verification failed: CLIENT_CERT_REJECTED: public certificate trust is "
                   "unavailable\n");
  EXPECT_FALSE(has_handshake_dir(home.tmp()));

  std::ofstream(home.dir() / "endpoints.json") << R"({"no_such_endpoint":""})";
  r = run_process({kApp, "--verify-app-startup"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "application startup verification failed: application initialization failed: unknown test endpoint "
            "\"no_such_endpoint\"\n");
  EXPECT_FALSE(std::filesystem::exists(home.data()));
}

}  // namespace
}  // namespace quorlane::testing
