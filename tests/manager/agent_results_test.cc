// The agent methods' wire forms, from hand-built service records.

#include "manager/agent_results.h"

#include <gtest/gtest.h>

namespace quorlane::manager::agent_results {
namespace {

// Sorts the keys so that the expected text does not depend on the order in which a mapper adds
// members. Tests that call `json::write` directly leave the order alone and so check it as well.
std::string sorted(const json::Value& v) { return json::write(v, {.sort_keys = true}); }

// A file whose fields are nearly all set to something other than their defaults, so a dropped or
// swapped member shows up. Its two warnings differ on purpose: the mappers write either one under
// the same name, `warning`.
agent::FilePreview backed_up_file() {
  agent::FilePreview f;
  f.role = "config";
  f.path = "/h/.codex/config.toml";
  f.preserves = {"all other providers"};
  f.backup_pattern = "/h/.codex/config.toml.bak-<timestamp>-<random>";
  f.backup_warning = std::string(agent::kBackupWarning);
  f.backup_required = true;
  f.backup_sensitive = true;
  f.warning = "rebuild replaces the file";
  f.format = agent::Format::toml;
  f.operation = agent::Operation::replace;
  return f;
}

TEST(AgentResults, PreviewFilesCarryTheirAgentModeAndPlanWarningStateFilesTheBackupWarning) {
  agent::Preview p;
  p.revision_token = "rev";
  agent::AgentPreview codex;
  codex.agent = agent::Agent::codex;
  codex.mode = agent::ConfigMode::rebuild;
  codex.files = {backed_up_file()};
  agent::AgentPreview claude;
  claude.agent = agent::Agent::claude;
  // An untouched record shows the defaults in the output: format `json`, operation `create`, empty
  // texts and false flags. The mode was not set either and is written as `merge`.
  claude.files = {agent::FilePreview{}};
  // The files of all agents end up in one flat list in this order, so each entry has to carry its
  // own `agent` and `mode`.
  p.agents = {claude, codex};
  p.model_config = json::Object{{"version", 1}};
  // Here `warning` holds the plan's own text, and `backup_warning` does not appear. The state
  // backup and state change were not set, and they are written as null rather than left out.
  EXPECT_EQ(sorted(map_preview(p)),
            R"({"drifted_agents":[],"files":[)"
            R"({"agent":"claude","backup_pattern":"","backup_required":false,"backup_sensitive":false,"format":"json",)"
            R"("mode":"merge","operation":"create","path":"","preserves":[],"role":"","warning":""},)"
            R"({"agent":"codex","backup_pattern":"/h/.codex/config.toml.bak-<timestamp>-<random>","backup_required":true,)"
            R"("backup_sensitive":true,"format":"toml","mode":"rebuild","operation":"replace","path":"/h/.codex/config.toml",)"
            R"("preserves":["all other providers"],"role":"config","warning":"rebuild replaces the file"}],)"
            R"("fragments":[],"managed_collisions":[],"managed_config_drift":false,"model_config":{"version":1},)"
            R"("requires_codex_auth_approval":false,"revision_token":"rev","state_backup":null,"state_change":null})");
  // The same record through the other mapper: `warning` now holds the backup warning, and
  // `preserves`, `agent` and `mode` are gone.
  EXPECT_EQ(sorted(map_file_preview(backed_up_file())),
            R"({"backup_pattern":"/h/.codex/config.toml.bak-<timestamp>-<random>","backup_required":true,)"
            R"("backup_sensitive":true,"format":"toml","operation":"replace","path":"/h/.codex/config.toml",)"
            R"("role":"config","warning":"Backups are sensitive recovery artifacts and may contain a previous API key"})");
}

TEST(AgentResults, WriteStatusesNameTheirFailureOrNull) {
  agent::WriteResult r;
  r.transaction_id = "tx-1";
  agent::AgentWriteStatus ok;
  ok.agent = agent::Agent::opencode;
  ok.success = true;
  ok.changed = {"/h/opencode.json"};
  ok.backups = {"/h/opencode.json.bak-1-a"};
  agent::AgentWriteStatus failed;
  // `success` is left at its default, which is written as false, and the untouched lists are
  // written as empty arrays.
  failed.agent = agent::Agent::codex;
  failed.error_code = agent::ErrorCode::WriteFailed;
  r.agents = {ok, failed};
  // The empty texts and the two flags do not reach the output; the written object holds only
  // format, operation, path and role.
  r.state_change = agent::FileWriteStatus{"/d/state.json", "", "", true, false, agent::Operation::replace};
  EXPECT_EQ(sorted(map_write(r)),
            R"({"agents":[{"agent":"opencode","backups":["/h/opencode.json.bak-1-a"],"changed":["/h/opencode.json"],)"
            R"("error_code":null,"success":true},{"agent":"codex","backups":[],"changed":[],"error_code":"WRITE_FAILED",)"
            R"("success":false}],"state_backup":null,"state_change":{"format":"json","operation":"replace",)"
            R"("path":"/d/state.json","role":"state"},"transaction_id":"tx-1"})");

  // A clean-up's files left as they are come between the code and the success, only when any.
  agent::WriteResult cleaned;
  cleaned.transaction_id = "tx-2";
  agent::AgentWriteStatus codex;
  codex.agent = agent::Agent::codex;
  codex.success = true;
  // Unlike `changed` and `backups`, this list is written only when it has entries. The marks keep
  // the order given here.
  codex.left = {{"/h/.codex-copy/config.toml", {agent::Mark::router, agent::Mark::provider}},
                {"/h/.codex-copy/auth.json", {agent::Mark::key}}};
  cleaned.agents = {codex};
  // Written without sorting, so the text also checks that `left` really stands between
  // `error_code` and `success`.
  EXPECT_EQ(json::write(map_write(cleaned)),
            R"({"agents":[{"agent":"codex","backups":[],"changed":[],"error_code":null,)"
            R"("left":[{"holds":["router","provider"],"path":"/h/.codex-copy/config.toml"},)"
            R"({"holds":["key"],"path":"/h/.codex-copy/auth.json"}],"success":true}],)"
            R"("state_backup":null,"state_change":null,"transaction_id":"tx-2"})");
  // So do the members it left as the user set them since the write, before those files.
  cleaned.agents.front().kept = {{"/h/.codex/config.toml", {"model"}},
                                 {"/h/.codex/auth.json", {"auth.OPENAI_API_KEY", "auth.auth_mode"}}};
  // Within each entry `members` precedes `path`, and the members keep their given order.
  EXPECT_EQ(json::write(map_write(cleaned)),
            R"({"agents":[{"agent":"codex","backups":[],"changed":[],"error_code":null,)"
            R"("kept":[{"members":["model"],"path":"/h/.codex/config.toml"},)"
            R"({"members":["auth.OPENAI_API_KEY","auth.auth_mode"],"path":"/h/.codex/auth.json"}],)"
            R"("left":[{"holds":["router","provider"],"path":"/h/.codex-copy/config.toml"},)"
            R"({"holds":["key"],"path":"/h/.codex-copy/auth.json"}],"success":true}],)"
            R"("state_backup":null,"state_change":null,"transaction_id":"tx-2"})");
  // And the files in a folder moved away, whose records it kept, after the success.
  cleaned.agents.front().kept.clear();
  // Once emptied, `kept` and `left` must vanish from the output altogether, while the empty
  // `backups` and `changed` stay as `[]`.
  cleaned.agents.front().left.clear();
  cleaned.agents.front().moved_away = {{"/h/.codex/auth.json", {agent::Mark::key}}};
  // `moved_away` comes before `success` in the text, and its entries have the same shape as those
  // of `left`: `holds`, then `path`.
  EXPECT_EQ(json::write(map_write(cleaned)),
            R"({"agents":[{"agent":"codex","backups":[],"changed":[],"error_code":null,)"
            R"("moved_away":[{"holds":["key"],"path":"/h/.codex/auth.json"}],"success":true}],)"
            R"("state_backup":null,"state_change":null,"transaction_id":"tx-2"})");
}

// What becomes of Codex's sign-in is worded in its place among the sorted members of the write
// preview, the clean-up preview and the clean-up's status, and left out when no sign-in is set
// aside.
TEST(AgentResults, TheCodexSignInIsWordedInItsPlaceOnlyWhenThereIsOne) {
  // Each state with the word it is written as. The empty word for `none` stands for a member that
  // must not be there at all.
  const std::vector<std::pair<agent::SignIn, std::string>> cases = {
      {agent::SignIn::none, ""},
      {agent::SignIn::given_back, "given_back"},
      {agent::SignIn::sign_in_again, "sign_in_again"},
  };
  for (const auto& [sign_in, word] : cases) {
    SCOPED_TRACE(word);
    // Builds the whole member with its trailing comma, or nothing. For `codex_sign_in` and
    // `given_back` it gives `"codex_sign_in":"given_back",`, so the text around it stays valid
    // JSON in both cases.
    const auto member = [&](std::string_view key) {
      return word.empty() ? std::string() : "\"" + std::string(key) + "\":\"" + word + "\",";
    };
    // In the write preview, which can cover several agents, the member is named `codex_sign_in`
    // and so sorts first. The model configuration is not set here and is written as null.
    agent::Preview p;
    p.revision_token = "rev";
    p.codex_sign_in = sign_in;
    EXPECT_EQ(json::write(map_preview(p)),
              "{" + member("codex_sign_in") +
                  R"("drifted_agents":[],"files":[],"fragments":[],"managed_collisions":[],)"
                  R"("managed_config_drift":false,"model_config":null,)"
                  R"("requires_codex_auth_approval":false,"revision_token":"rev",)"
                  R"("state_backup":null,"state_change":null})");

    // A clean-up preview is about one agent, so the name is plain `sign_in`, and it falls between
    // `revision_token` and `state_backup`.
    agent::CleanupPreview c;
    c.revision_token = "rev";
    c.agent = agent::Agent::codex;
    c.sign_in = sign_in;
    EXPECT_EQ(json::write(map_cleanup_preview(c)),
              R"({"agent":"codex","files":[],"managed_config_drift":false,"removed_paths":[],)"
              R"("revision_token":"rev",)" +
                  member("sign_in") + R"("state_backup":null,"state_change":null})");

    // In the status the member belongs to the agent's own entry, not to the result around it, and
    // falls between `error_code` and `success`.
    agent::WriteResult r;
    r.transaction_id = "tx";
    agent::AgentWriteStatus codex;
    codex.agent = agent::Agent::codex;
    codex.success = true;
    codex.sign_in = sign_in;
    r.agents = {codex};
    EXPECT_EQ(json::write(map_write(r)),
              R"({"agents":[{"agent":"codex","backups":[],"changed":[],"error_code":null,)" +
                  member("sign_in") +
                  R"("success":true}],"state_backup":null,"state_change":null,"transaction_id":"tx"})");
  }
}

// The files a clean-up asks about are said with what is there, and the folder bound there beside
// the place where one is.
TEST(AgentResults, TheFilesACleanUpAsksAboutNameTheFolderBoundThereWhereOneIs) {
  agent::CleanupPreview c;
  c.revision_token = "rev";
  c.agent = agent::Agent::codex;
  // The values are the path, the place, what is there, a text that is not written out, and the
  // folder bound at the place. The second entry leaves that last one off and so has no `shows`
  // member. Keep `"seen"` out of the expected text: its absence is part of what is checked.
  c.untold = {{"/var/home/u/.codex/config.toml", "/var", agent::UntoldFile::Is::as_written, "seen",
               "/ostree/deploy/os/var"},
              {"/m/codex/auth.json", "/m", agent::UntoldFile::Is::missing, "seen"}};
  // `untold` sorts last, after `state_change`. The other clean-up previews in these tests leave
  // the list empty, and there the member is missing.
  EXPECT_EQ(json::write(map_cleanup_preview(c)),
            R"({"agent":"codex","files":[],"managed_config_drift":false,"removed_paths":[],)"
            R"("revision_token":"rev","state_backup":null,"state_change":null,"untold":[)"
            R"({"is":"as_written","path":"/var/home/u/.codex/config.toml","place":"/var",)"
            R"("shows":"/ostree/deploy/os/var"},)"
            R"({"is":"missing","path":"/m/codex/auth.json","place":"/m"}]})");
}

// What became of each of Codex's background services is said in the status, in its place among the
// sorted members, with its record and the command that stops it, and left out when none ran.
TEST(AgentResults, CodexsBackgroundServicesAreSaidOnlyWhereOneWasFound) {
  // The states a service can be reported in, each with its word. The empty word marks the case in
  // which no service is added to the status.
  const std::vector<std::pair<agent::CodexService, std::string>> cases = {
      {agent::CodexService::none, ""},
      {agent::CodexService::stopped, "stopped"},
      {agent::CodexService::stopping, "stopping"},
      {agent::CodexService::running, "running"},
  };
  for (const auto& [service, word] : cases) {
    SCOPED_TRACE(word);
    agent::WriteResult r;
    r.transaction_id = "tx";
    agent::AgentWriteStatus codex;
    codex.agent = agent::Agent::codex;
    codex.success = true;
    codex.changed = {"/h/.codex/auth.json"};
    // For `none` the list stays empty instead of holding an entry with that value, so this case
    // checks that an empty list leaves out the member.
    if (!word.empty()) {
      // Two services in the same state but with different records, so the output must keep each
      // command beside its own record. The second command sets `CODEX_HOME` because that service's
      // record lies under another folder.
      codex.codex_services = {{service, "/h/.codex/app-server-daemon/daemon.pid", "codex app-server daemon stop"},
                              {service, "/w/app-server-daemon/daemon.pid", "CODEX_HOME=/w codex app-server daemon stop"}};
    }
    r.agents = {codex};
    // The state's word is spliced into both entries. When it is empty the whole `codex_services`
    // member, comma included, drops out from between `changed` and `error_code`.
    EXPECT_EQ(json::write(map_write(r)),
              R"({"agents":[{"agent":"codex","backups":[],"changed":["/h/.codex/auth.json"],)" +
                  (word.empty() ? std::string()
                                : R"("codex_services":[{"command":"codex app-server daemon stop",)"
                                  R"("record":"/h/.codex/app-server-daemon/daemon.pid","service":")" + word +
                                      R"("},{"command":"CODEX_HOME=/w codex app-server daemon stop",)"
                                      R"("record":"/w/app-server-daemon/daemon.pid","service":")" + word + R"("}],)") +
                  R"("error_code":null,"success":true}],"state_backup":null,"state_change":null,"transaction_id":"tx"})");
  }
}

// The running processes an operation found are named in both previews and in the status, in their
// place among the sorted members, each with its id; what became of one only once told, with the
// command that ends it where it did not end; left out where none was found.
TEST(AgentResults, RunningProcessesAreNamedOnlyWhereOneWasFound) {
  // One process used by all the checks below. `holds` is not set, and the default is written as
  // `ours`.
  agent::AgentProcess process;
  process.agent = agent::Agent::codex;
  process.pid = 4242;
  process.start_ticks = 690097;
  process.started = "2026-12-17T02:20:15Z";
  process.command = "codex app-server";
  process.reads = "/h/.codex/auth.json";
  process.sends_to = "https://api.openai.com/v1";
  // The part of an entry from `holds` onwards, split off because `end` and `end_command` sort in
  // just before it. The id joins the process id and the start ticks, here 4242 and 690097; a
  // process id alone can be reused by a later process.
  const std::string tail = R"("holds":"ours","id":"4242:690097","pid":4242,"reads":"/h/.codex/auth.json",)"
                           R"("sends_to":"https://api.openai.com/v1","started":"2026-12-17T02:20:15Z"})";
  // The entry as it reads in a preview, before anything has been done to the process: no `end` and
  // no `end_command`.
  const std::string shown = R"({"agent":"codex","command":"codex app-server",)" + tail;

  agent::CleanupPreview c;
  c.revision_token = "rev";
  c.agent = agent::Agent::codex;
  // Has to run before the list is filled: with no process found, the member's name must not occur
  // anywhere in the text.
  EXPECT_EQ(json::write(map_cleanup_preview(c)).find("processes"), std::string::npos);
  c.processes = {process};
  EXPECT_EQ(json::write(map_cleanup_preview(c)),
            R"({"agent":"codex","files":[],"managed_config_drift":false,"processes":[)" + shown +
                R"(],"removed_paths":[],"revision_token":"rev","state_backup":null,"state_change":null})");
  agent::Preview p;
  p.revision_token = "rev";
  p.processes = {process};
  // Changes the copy in the preview only; `process` itself keeps its default, which the loop below
  // relies on when it expects `tail`.
  p.processes[0].holds = agent::Holds::users;
  // Looks only for the start of the entry, up to `holds`, since the clean-up preview above already
  // checks a whole entry.
  EXPECT_NE(json::write(map_preview(p)).find(R"("processes":[{"agent":"codex","command":"codex app-server","holds":"users",)"),
            std::string::npos);

  // The text expected between `command` and `holds` for each outcome. A process that has ended
  // needs no command, so only the other two carry `end_command`.
  const std::vector<std::pair<agent::ProcessEnd, std::string>> ends = {
      {agent::ProcessEnd::ended, R"("end":"ended",)"},
      {agent::ProcessEnd::ending, R"("end":"ending","end_command":"kill 4242",)"},
      {agent::ProcessEnd::running, R"("end":"running","end_command":"kill 4242",)"},
  };
  for (const auto& [end, told] : ends) {
    SCOPED_TRACE(told);
    agent::WriteResult r;
    r.transaction_id = "tx";
    agent::AgentWriteStatus codex;
    codex.agent = agent::Agent::codex;
    codex.success = true;
    codex.processes = {process};
    codex.processes[0].end = end;
    // Left empty for an ended process, and the empty text must leave out the member rather than
    // write `""`.
    codex.processes[0].end_command = end == agent::ProcessEnd::ended ? "" : "kill 4242";
    r.agents = {codex};
    EXPECT_EQ(json::write(map_write(r)),
              R"({"agents":[{"agent":"codex","backups":[],"changed":[],"error_code":null,"processes":[)"
              R"({"agent":"codex","command":"codex app-server",)" + told + tail +
                  R"(],"success":true}],"state_backup":null,"state_change":null,"transaction_id":"tx"})");
  }
}

// The two halves of a discovery are written differently. For the existing configuration the
// missing models are listed directly under the agent; for the preset they sit under
// `unavailable_agents`, each wrapped with a `MODEL_NOT_AVAILABLE` code.
TEST(AgentResults, ModelsWrapThePresetsGapsAndReadUnparsableConfigurationsAsEmpty) {
  agent::ModelDiscovery d;
  d.catalog_token = "cat";
  // Text that does not parse must come out as an empty object, not as an error, so the rest of the
  // answer still reaches the reader.
  d.existing.model_config = "not json";
  d.existing.drifted_agents = {agent::Agent::claude};
  d.existing.unavailable_models = {{agent::Agent::claude, {"old-model"}}};
  // The configuration is held as text but has to be written as a JSON object, `{"version":1}`, and
  // not as a quoted string.
  d.preset.model_config = R"({"version":1})";
  d.preset.unavailable_models = {{agent::Agent::codex, {"gone"}}};
  // Of the four router values only the two addresses are written; `dep` and `4` do not appear in
  // the output. The model list is passed in beside the discovery and keeps its order.
  EXPECT_EQ(sorted(map_models(d, {"a", "b"}, {"http://127.0.0.1:1", "http://127.0.0.1:1/v1", "dep", "4"})),
            R"({"api_base_url":"http://127.0.0.1:1/v1","catalog_token":"cat","existing":{"drifted_agents":["claude"],)"
            R"("model_config":{},"unavailable_models":{"claude":["old-model"]}},"models":["a","b"],)"
            R"("preset":{"model_config":{"version":1},"unavailable_agents":{"codex":{"code":"MODEL_NOT_AVAILABLE",)"
            R"("models":["gone"]}}},"router_base_url":"http://127.0.0.1:1"})");
}

}  // namespace
}  // namespace quorlane::manager::agent_results
