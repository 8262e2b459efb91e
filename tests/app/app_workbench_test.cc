// The image workbench in the real desktop executable on Xvfb, driven through WebDriver from the
// page's own bridge, before the sandbox's enrollment service and relay: a device login, a key, a
// conversation and a send whose streamed pieces the relay sends 300 ms apart. Each chat delta
// reaches the page before the relay sends the next piece.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "support/process.h"
#include "support/sandbox_services.h"
#include "app/app_webdriver.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kApp = QUORLANE_DESKTOP_APP;

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// Milliseconds since the epoch of a steady-clock instant, as the page's Date.now() counts.
double epoch_ms(std::chrono::steady_clock::time_point at) {
  const auto steady_now = std::chrono::steady_clock::now();
  const auto system_now = std::chrono::system_clock::now();
  const auto then = system_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(steady_now - at);
  return std::chrono::duration<double, std::milli>(then.time_since_epoch()).count();
}

TEST(AppWorkbench, ChatDeltasReachThePageAsTheRelaySendsThem) {
  AppHome home;
  SandboxServices sandbox(home.pki(), home.dir().path());
  home.set_origins(sandbox.enrollment_origin, sandbox.relay_origin);
  auto driver = drive_app(kApp);
  ASSERT_TRUE(driver.has_value()) << driver.error();

  auto invoke = [&](const std::string& command, const std::string& args = "{}") {
    return invoke_in_page(**driver, command, args);
  };

  // The device logs in (approved on the service's page, as a browser would), the router runs and
  // a key is saved.
  ASSERT_EQ(sign_in_through_page(**driver, sandbox.files.server_root, "sk-page-0123456789"), "");

  // A conversation, and a send with pieces 300 ms apart on a quiet machine, times the time
  // factor: the room each delta has to reach the page before the next piece leaves.
  auto created = invoke("workbench_create");
  ASSERT_TRUE(answered_ok(created)) << json::write(created);
  const std::string id = text_of(*created.find("value"), "id");
  ASSERT_EQ(text_of(*created.find("value"), "selected_chat_model"), "gemini-3.8-flash");
  sandbox.accounts->set_chat_script({"好的，", "这就", "画。\n```image\n", "{\"prompt\":\"一只橘猫\"}\n```"});
  sandbox.accounts->set_chat_pace(scaled(300ms));
  ASSERT_TRUE((*driver)
                  ->execute("window.__deltas = []; window.__events = []; window.__text = '';"
                            "for (const name of ['workbench-phase', 'workbench-chat-delta', 'workbench-image-status',"
                            " 'workbench-operation-done']) {"
                            "  window.quorlane.listen(name, p => { window.__events.push(name);"
                            "    if (name !== 'workbench-chat-delta') return;"
                            "    window.__text = window.__text.slice(0, p.payload.keep) + p.payload.visible_text;"
                            "    window.__deltas.push([window.__text, Date.now()]); });"
                            "} return 0;")
                  .has_value());
  auto sent = invoke("workbench_send", R"({"request":{"conversation_id":")" + id +
                                           R"(","text":"画一只猫","force_image":false}})");
  ASSERT_TRUE(answered_ok(sent)) << json::write(sent);

  auto events = (*driver)->execute("return JSON.stringify(window.__events);");
  ASSERT_TRUE(events && events->is_string());
  EXPECT_EQ(*events->as_string().begin(), '[');
  EXPECT_EQ(events->as_string(),
            R"(["workbench-phase","workbench-phase","workbench-chat-delta","workbench-chat-delta",)"
            R"("workbench-chat-delta","workbench-chat-delta","workbench-phase","workbench-image-status",)"
            R"("workbench-operation-done"])");
  auto deltas_text = (*driver)->execute("return JSON.stringify(window.__deltas);");
  ASSERT_TRUE(deltas_text && deltas_text->is_string());
  auto deltas = json::parse(deltas_text->as_string()).value();
  const auto pieces = sandbox.accounts->sent_pieces();
  ASSERT_EQ(pieces.size(), 4u);
  ASSERT_EQ(deltas.as_array().size(), 4u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const double arrived = *deltas.as_array()[i].as_array()[1].to_double();
    // Each delta is on the page before the next piece leaves the relay (clocks read within a
    // few milliseconds of each other).
    EXPECT_LT(arrived, epoch_ms(pieces[i + 1].at)) << i;
    std::printf("delta %zu arrived %.0f ms after its piece was sent\n", i, arrived - epoch_ms(pieces[i].at));
  }
  EXPECT_EQ(json::write(deltas.as_array()[3].as_array()[0]), "\"好的，这就画。\"");
  // The picture was made.
  const json::Value* jobs = sent.find("value")->find("jobs");
  ASSERT_TRUE(jobs != nullptr && jobs->is_array() && !jobs->as_array().empty()) << json::write(sent);
  EXPECT_EQ(text_of(jobs->as_array().back(), "status"), "succeeded");

  const pid_t app = (*driver)->browser_pid();
  ASSERT_GT(app, 0);
  ASSERT_EQ(::kill(app, SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return ::kill(app, 0) != 0 || read_text("/proc/" + std::to_string(app) + "/stat").find(") Z") != std::string::npos; }, 30s));
  driver->reset();
}

}  // namespace
}  // namespace quorlane::testing
