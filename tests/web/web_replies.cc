// Writes the canned command replies that the web interface's end-to-end tests answer with, each
// by the back end's own record writer, so the page is tested against the shapes it really gets;
// and the shell's Content-Security-Policy, which the tests serve the page with.
//
//   quorlane-web-replies DIR
//
// One file per reply: DIR/<name>.json holding the reply value; DIR/csp.txt.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/version.h"
#include "desktop/listen_override.h"
#include "desktop/records.h"
#include "desktop/shell/bridge.h"
#include "desktop/shell/updater.h"
#include "desktop/types.h"
#include "identity/client.h"

namespace {

using namespace quorlane;
namespace stdfs = std::filesystem;

bool put(const stdfs::path& dir, std::string_view name, std::string_view text) {
  std::ofstream out(dir / std::string(name), std::ios::binary | std::ios::trunc);
  out << text << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "quorlane-web-replies: cannot write %s\n", (dir / std::string(name)).c_str());
    return false;
  }
  return true;
}

bool reply(const stdfs::path& dir, std::string_view name, const json::Value& value) {
  return put(dir, std::string(name) + ".json", json::write(value));
}

template <class Record>
json::Value record(const Record& value) {
  return Record::json_schema().write(value);
}

json::Value identity_summary(std::string phase, std::optional<std::string> error_code = std::nullopt) {
  identity::ConnectionSummary summary;
  summary.generation = 3;
  summary.phase = std::move(phase);
  summary.error_code = std::move(error_code);
  if (summary.phase == "connected" || summary.phase == "renewing") {
    summary.user_id = "u-1024";
    summary.device_id = "d-7f3a";
    summary.expires_at = 1798761600;
  }
  auto parsed = json::parse(summary.body());
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value snapshot(std::uint64_t revision, std::string state) {
  desktop::PollSnapshot s;
  s.revision = revision;
  desktop::RouterStatus status;
  status.state = std::move(state);
  status.owner = "desktop";
  status.listen_addr = "127.0.0.1:19099";
  status.pid = 4242;
  s.status = status;
  if (status.state == "desktop_owned") s.health = desktop::RouterHealth{"ok", "2026-12-01T07:59:58Z"};
  return record(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorlane-web-replies DIR\n");
    return 2;
  }
  const stdfs::path dir = argv[1];
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "quorlane-web-replies: cannot create %s\n", dir.c_str());
    return 1;
  }

  const std::string version(version::kVersion);
  desktop::updater::UpdateCheckResult current{false, version, std::nullopt};
  desktop::updater::UpdateCheckResult available{
      true, version, desktop::updater::UpdateInfo{"9.9.9", "## Changes\n\n- Faster start-up", "2026-11-30 09:00:00.0 +00:00:00"}};
  desktop::DesktopPaths paths{"/home/user/.local/share/quorlane", "/home/user/.local/share/quorlane/quorlane-logs",
                              "/home/user/.local/share/quorlane/credentials.json", true};
  desktop::CredentialSummary saved{true, secret::SecretString("a1b2"), "2026-11-28T10:00:00Z"};
  desktop::ComponentVersions versions{version, "4", std::nullopt};

  bool ok = put(dir, "csp.txt", desktop::shell::content_security_policy());
  ok = reply(dir, "identity_status.connected", identity_summary("connected")) && ok;
  ok = reply(dir, "identity_status.disconnected", identity_summary("disconnected")) && ok;
  ok = reply(dir, "identity_status.authorizing", identity_summary("authorizing")) && ok;
  ok = reply(dir, "identity_status.connected_busy", identity_summary("connected", "IDENTITY_BUSY")) && ok;
  ok = reply(dir, "poll_snapshot.running", snapshot(1, "desktop_owned")) && ok;
  ok = reply(dir, "poll_snapshot.absent", snapshot(1, "absent")) && ok;
  ok = reply(dir, "update_check.current", current.to_json()) && ok;
  ok = reply(dir, "update_check.available", available.to_json()) && ok;
  ok = reply(dir, "update_progress", desktop::updater::UpdateProgress{1024, 4096}.to_json()) && ok;
  ok = reply(dir, "router_listen_config", record(desktop::listen_override::ListenConfig::factory())) && ok;
  ok = reply(dir, "desktop_paths", record(paths)) && ok;
  ok = reply(dir, "credential.saved", record(saved)) && ok;
  ok = reply(dir, "credential.absent", record(desktop::CredentialSummary{})) && ok;
  ok = reply(dir, "component_versions", record(versions)) && ok;
  return ok ? 0 : 1;
}
