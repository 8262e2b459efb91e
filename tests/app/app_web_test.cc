// The web interface in the real window (WebKitWebDriver under Xvfb): the test build's desktop
// executable with a temporary data directory, against the sandbox's enrollment service (approving
// every login at once) and relay. The page loads from the embedded assets without a CSP
// violation, the identity gate closes after a connect, every view opens (the settings with the
// real version and data directory), and the poll scheduler's
// snapshots reach the page and update the router view. One screenshot goes to the build tree.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "support/process.h"
#include "app/app_webdriver.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kApp = QUORLANE_DESKTOP_APP;
const std::string kSandbox = QUORLANE_SANDBOX;

// The sandbox's relay and enrollment service on free ports, approving every login.
class Sandbox {
 public:
  explicit Sandbox(const AppHome& home) : files_(write_pki(home)) {
    const auto issuer = home.dir() / "pki/issuer.pem";
    const auto issuer_key = home.dir() / "pki/issuer-key.pem";
    std::ofstream(issuer) << home.pki().issuer_pem();
    std::ofstream(issuer_key) << home.pki().issuer_key_pem();
    process_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{kSandbox, "--cert", files_.server_certificate.string(), "--key",
                                 files_.server_key.string(), "--client-ca", files_.client_root.string(), "--issuer",
                                 issuer.string(), "--issuer-key", issuer_key.string(), "--auto-approve"},
        SpawnedProcess::Options{.capture_output = true});
    auto relay = process_->read_line(30s);
    auto enrollment = process_->read_line(30s);
    if (relay && enrollment) {
      relay_origin_ = "https://127.0.0.1:" + *relay;
      enrollment_origin_ = "https://127.0.0.1:" + *enrollment;
    }
  }
  ~Sandbox() { process_->stop(SIGTERM); }

  bool started() const { return !relay_origin_.empty(); }
  const PemPaths& files() const { return files_; }
  const std::string& relay_origin() const { return relay_origin_; }
  const std::string& enrollment_origin() const { return enrollment_origin_; }

 private:
  static PemPaths write_pki(const AppHome& home) {
    std::filesystem::create_directories(home.dir() / "pki");
    return home.pki().write_files(home.dir() / "pki");
  }

  PemPaths files_;
  std::unique_ptr<SpawnedProcess> process_;
  std::string relay_origin_;
  std::string enrollment_origin_;
};

TEST(AppWeb, ThePageLoadsConnectsAndOpensEveryView) {
  AppHome home;
  Sandbox sandbox(home);
  ASSERT_TRUE(sandbox.started());
  home.use_sandbox(sandbox.files(), sandbox.enrollment_origin(), sandbox.relay_origin());

  auto driver = drive_app(kApp);
  ASSERT_TRUE(driver.has_value()) << driver.error();

  auto text = [&](const std::string& script) -> std::string {
    auto v = (*driver)->execute(script);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  auto holds = [&](const std::string& script) {
    auto v = (*driver)->execute(script);
    return v && v->is_bool() && v->as_bool();
  };

  // Loaded from the embedded assets: the frame is shown, so the script ran, and the stylesheet
  // applies (the body is hidden until the theme is set); nothing came from elsewhere.
  ASSERT_TRUE(wait_until([&] { return holds("return document.querySelector('.page-title') !== null;"); }));
  EXPECT_EQ(text("return location.href;"), "quorlane://app/index.html");
  EXPECT_EQ(text("return getComputedStyle(document.body).visibility;"), "visible");
  EXPECT_EQ(text("return document.documentElement.dataset.theme;"), "warm");
  EXPECT_EQ(text("return performance.getEntriesByType('resource').map((e) => e.name)"
                 ".filter((n) => !n.startsWith('quorlane://app/')).join(' ');"),
            "");
  ASSERT_TRUE((*driver)->execute(
      "window.__violations = []; window.__snapshots = [];"
      " document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));"
      " window.quorlane.listen('router-poll-snapshot', ({ payload }) => window.__snapshots.push(payload.revision));"
      " return 0;"));

  // The router view, shown under the gate from the start, keeps the time of the last health check.
  const std::string kLastChecked =
      "const d = document.querySelector('.router-state .facts div:nth-child(4) dd'); return d ? d.textContent : '';";
  const std::string first_checked = text(kLastChecked);

  // The identity gate: connect, the sandbox approves, the next status poll closes it.
  ASSERT_TRUE(wait_until([&] { return holds("return !!document.querySelector('.gate .button-primary');"); }));
  ASSERT_TRUE((*driver)->execute("document.querySelector('.gate .button-primary').click(); return 0;"));
  // The identity service's maintenance loop notices a new login within 30 s.
  ASSERT_TRUE(wait_until([&] { return holds("return document.querySelector('.gate') === null;"); }, 120s))
      << text("return document.querySelector('.gate') ? document.querySelector('.gate').innerText : '';");

  // Every view opens under its own title.
  for (const std::string view : {"agents", "api-keys", "usage", "images", "logs", "settings", "router"}) {
    ASSERT_TRUE((*driver)->execute("document.querySelector('.nav-item[data-view=\"" + view + "\"]').click(); return 0;"));
    EXPECT_TRUE(wait_until([&] { return holds("return !!document.querySelector('.view[data-view=\"" + view + "\"]');"); }, 10s))
        << view;
    EXPECT_NE(text("return document.querySelector('.page-title').textContent;"), "") << view;
    EXPECT_EQ(text("return document.activeElement.className;"), "page-title") << view;
    if (view == "settings") {
      // The settings show the real version and data directory.
      auto shows = [&](const std::string& part) {
        return holds("return document.querySelector('.view').innerText.includes(" + json::write(json::Value(part)) + ");");
      };
      EXPECT_TRUE(wait_until([&] { return shows(QUORLANE_VERSION) && shows(home.data().string()); }, 15s))
          << text("return document.querySelector('.view').innerText;");
      // The language switch reaches the back end, which records it.
      ASSERT_TRUE((*driver)->execute(
          "const s = document.getElementById('settings-language'); s.value = 'en';"
          " s.dispatchEvent(new Event('change', { bubbles: true })); return 0;"));
      EXPECT_TRUE(wait_until([&] { return text("return document.documentElement.lang;") == "en"; }, 10s));
      auto logged = [&] {
        std::ifstream in(home.log());
        for (std::string line; std::getline(in, line);) {
          if (line.find("\"settings.changed\"") != std::string::npos && line.find("\"language\":\"en\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      };
      EXPECT_TRUE(wait_until(logged, 15s));
    }
  }

  // A later snapshot (the router view reads one itself only when it opens) updated the view.
  EXPECT_TRUE(wait_until([&] { return text(kLastChecked) != first_checked; }, 60s)) << first_checked;

  // The poll scheduler's snapshots reach the page, with rising revisions.
  EXPECT_TRUE(wait_until([&] { return holds("return window.__snapshots.length >= 2;"); }, 30s));
  EXPECT_TRUE(holds("return window.__snapshots.every((r, i, all) => i === 0 || r > all[i - 1]);"));
  EXPECT_EQ(text("return window.__violations.join(' ');"), "");

  std::filesystem::create_directories(QUORLANE_SCREENSHOTS);
  const std::string shot = std::string(QUORLANE_SCREENSHOTS) + "/app-window.png";
  EXPECT_EQ(run_process({"import", "-window", "root", shot}).exit_code, 0);

  EXPECT_TRUE(quit_driven_app(**driver));
  driver->reset();
}

}  // namespace
}  // namespace quorlane::testing
