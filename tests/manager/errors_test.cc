// The manager's error mappings: fixed messages by code, nothing else on the wire.

#include "manager/errors.h"

#include <gtest/gtest.h>

#include "manager/agent/recovery.h"

namespace quorlane::manager::errors {
namespace {

using router::StartupError;
using router::StartupKind;
using router::SupervisorError;

// Pins the form in which manager failures leave the process: a code, a fixed message and optional
// details. Discovery, agent, occupant and lifecycle failures go straight into a mapping function,
// and the result is compared with literal text, so a change of wording there fails here.
// Supervisor failures take two steps: lifecycle_error_from_supervisor chooses code, stage and
// output, then startup_diagnostic renders that error as one line. The helper below covers errors
// that must carry no details; where details are expected, the tests compare them directly. The
// tests share no state and can run in any order.
void expect(const ProtocolError& e, ErrorCode code, std::string_view message) {
  EXPECT_EQ(e.code, code) << e.message;
  EXPECT_EQ(e.message, message);
  EXPECT_FALSE(e.details.has_value()) << e.message;
}

// An empty result means the state is no error. The outcome depends on the state together with the
// flag and the two optional strings, so DesktopOwned and Degraded appear with several
// combinations.
TEST(ManagerErrors, DiscoveryStates) {
  // The third argument is present but empty, and that still gives the error, so presence alone is
  // not enough here. With the flag clear, the next check expects no error although the same
  // argument is absent.
  expect(*discovery_error(DiscoveryState::DesktopOwned, true, "", std::nullopt), ErrorCode::RouterDegraded,
         "router health is unavailable");
  EXPECT_FALSE(discovery_error(DiscoveryState::DesktopOwned, false, std::nullopt, std::nullopt));
  EXPECT_FALSE(discovery_error(DiscoveryState::ExternalCompatible, true, "ok", std::nullopt));
  // The four Degraded checks show how the inputs combine. With the flag clear the last string
  // decides: absent gives the error, "0.6.1" gives none. With the flag set it no longer helps:
  // "ok" in the third place gives none, while "0.6.1" on its own still gives the error.
  expect(*discovery_error(DiscoveryState::Degraded, false, std::nullopt, std::nullopt), ErrorCode::RouterDegraded,
         "router endpoint is unavailable");
  EXPECT_FALSE(discovery_error(DiscoveryState::Degraded, false, std::nullopt, "0.6.1"));
  EXPECT_FALSE(discovery_error(DiscoveryState::Degraded, true, "ok", std::nullopt));
  expect(*discovery_error(DiscoveryState::Degraded, true, std::nullopt, "0.6.1"), ErrorCode::RouterDegraded,
         "router endpoint is unavailable");
  // Here {} is an empty optional. This state and the three after it give their own code and
  // message with the flag clear and both strings absent.
  expect(*discovery_error(DiscoveryState::Stale, false, {}, {}), ErrorCode::RouterStateStale, "router state is stale");
  expect(*discovery_error(DiscoveryState::LegacyManaged, false, {}, {}), ErrorCode::RouterLegacyManaged,
         "a legacy desktop router is still running");
  expect(*discovery_error(DiscoveryState::Absent, false, {}, {}), ErrorCode::RouterNotFound, "router was not found");
  expect(*discovery_error(DiscoveryState::UnknownOccupant, false, {}, {}), ErrorCode::PortOccupied,
         "router port is occupied by an unknown process");
}

// The text inside an OperationError is written for internal use and may hold paths, so the mapping
// picks the message by code. Details go out only when path and rule are both present.
TEST(ManagerErrors, AgentFailuresKeepOnlyCodeAndBothDetails) {
  // Here the code is replaced as well: SidecarMissing leaves as WriteFailed with the general
  // message, and the path in the text appears nowhere in the result.
  expect(map_agent_error({ErrorCode::SidecarMissing, "/home/user/secret path"}), ErrorCode::WriteFailed,
         "Agent operation failed");
  expect(map_agent_error({ErrorCode::PreviewStale, "internal words"}), ErrorCode::PreviewStale,
         "Agent preview is stale");
  // With both path and rule set, the two are copied unchanged into the details, while the internal
  // text "x" is still replaced by the message for the code.
  auto with = map_agent_error({ErrorCode::ModelConfigInvalid, "x", "/claude/model", "model_unknown"});
  EXPECT_EQ(with.code, ErrorCode::ModelConfigInvalid);
  EXPECT_EQ(with.message, "Agent model configuration is invalid");
  // An assertion rather than an expectation, because the next two lines dereference the details.
  ASSERT_TRUE(with.details);
  EXPECT_EQ(with.details->path, "/claude/model");
  EXPECT_EQ(with.details->rule, "model_unknown");
  // A path without its rule is half a pair: the details are dropped whole, and the path does not
  // go out alone.
  expect(map_agent_error({ErrorCode::ModelConfigInvalid, "x", "/claude/model", std::nullopt}),
         ErrorCode::ModelConfigInvalid, "Agent model configuration is invalid");
  expect(map_agent_error({ErrorCode::AgentNotManaged, "x"}), ErrorCode::AgentNotManaged,
         "Agent is not managed by HalverineRouter");
}

// An agent failure that names a file and the rule it breaks says what is wrong with that file;
// its code and details stay. Any other rule keeps the code's own message.
TEST(ManagerErrors, AgentFailuresNamingAFileSayWhatIsWrongWithIt) {
  // A row needs only the error and the expected message. Code and details have no columns, because
  // the loop compares them with the error that went in.
  struct Case {
    agent::OperationError error;
    std::string_view message;
  };
  // The same path serves rows that expect different messages, which shows that the rule and the
  // code choose the message and the path does not.
  const std::string file = "/home/user/.claude/settings.json";
  // Code and rule choose the message together. For example, outside_own_directories gives a
  // message about the file under ConfigInvalid but the general one under ModelConfigInvalid, and
  // valid_agent_file does the same between ConfigInvalid and ConfigNotWritable. A new rule
  // therefore needs a row under the code it is raised with. pair_error and folder_away_error are
  // given two places, to check that both survive the mapping.
  const Case cases[] = {
      {{ErrorCode::ConfigInvalid, "Agent configuration link cannot be followed", file, "outside_own_directories"},
       "Agent configuration file would be written into HalverineRouter's own data directory"},
      {{ErrorCode::ConfigInvalid, "x", file, "another_rule"}, "Agent configuration is invalid"},
      {agent::pair_error("Claude Code configuration is read from another file than the last "
                         "write wrote; clean it up, then write again",
                         "/home/user/dotfiles/claude.json", file, "same_location_as_last_write"),
       "Agent configuration is read from another file than the last write wrote; clean up the "
       "agent, then write again"},
      {{ErrorCode::ModelStateInvalid, "Agent model state is not canonical",
        "/home/user/.local/share/quorlane/agent-transactions/last-applied-model-config.json", "valid_model_state"},
       "Agent model state file is invalid; move it aside, then try again"},
      {{ErrorCode::ModelStateInvalid, "x",
        "/home/user/.local/share/quorlane/agent-transactions/token-signing-key.json", "unchanged_since_discovery"},
       "Agent model state changed after the models were discovered; discover the models again"},
      {{ErrorCode::ModelConfigInvalid, "x", file, "outside_own_directories"},
       "Agent model configuration is invalid"},
      // A recorded file the clean-up cannot use or change, and a value of the user's a write
      // cannot keep for the clean-up: what to do about the file.
      {{ErrorCode::ConfigInvalid, "Claude Code env setting is not an object", file, "valid_agent_file"},
       "Agent configuration file cannot be used for the clean-up; mend it or move it aside, then "
       "clean up again"},
      {{ErrorCode::ConfigNotWritable, "Codex managed configuration is not writable",
        "/home/user/.codex/config.toml", "writable_agent_file"},
       "Agent configuration file is not writable; make it and its folder writable, then clean up "
       "again"},
      {{ErrorCode::ConfigNotWritable, "x", file, "valid_agent_file"},
       "Agent configuration is not writable"},
      {{ErrorCode::ConfigInvalid,
        "Claude Code setting env.ANTHROPIC_MODEL holds a value too long to keep for the clean-up; "
        "nothing was written",
        file + "#/env/ANTHROPIC_MODEL", "value_within_limit"},
       "Agent setting holds a value too long to keep for the clean-up; nothing was written"},
      // An agent's file out of reach of links that loop, for a write or the clean-up, and a
      // variable placing an agent's file that is no absolute path: what to do about them.
      {{ErrorCode::ConfigInvalid,
        "Agent configuration path cannot be followed: its links form a loop",
        "/home/user/.codex/config.toml", "followable_agent_path"},
       "Agent configuration path cannot be followed: its links form a loop; mend or remove the "
       "link that loops, then try again"},
      {{ErrorCode::ConfigInvalid, "CODEX_HOME must be an absolute path; nothing was written",
        "/env/CODEX_HOME=~/x", "absolute_agent_variable"},
       "Agent configuration variable must be an absolute path; nothing was written"},
      // A folder away: its link leads to nothing until it is back, or the link is removed. The
      // two places travel apart, whatever their names hold.
      {agent::folder_away_error("/home/user/pro -> d/.codex", "/media/user/usb -> x/codex"),
       "Agent configuration folder is away: a link on its way leads to nothing; bring the folder "
       "back, or remove the link if the folder is gone for good, then try again"},
      // The file the last write wrote is on a drive that is not mounted where it was.
      {agent::pair_error("Agent configuration storage is away: the file the last write wrote is "
                         "on a drive or volume that is not mounted",
                         "/home/user/pro -> d/codex/config.toml", "/home/user/usb",
                         "mounted_agent_storage"),
       "Agent configuration is on a drive or volume that is not mounted where it was (another may "
       "be mounted in its place); mount it again, or, if it is gone for good, remove the link that "
       "leads there or point the agent elsewhere, then try again: the clean-up then drops the "
       "record of the missing file once approved"},
      // A volume there that nothing tells from the one written: not said to be unmounted; the
      // clean-up asks which it is.
      {agent::pair_error("Agent configuration storage cannot be told: the drive or volume mounted "
                         "where the last write wrote cannot be told from another one mounted in "
                         "its place",
                         "/home/user/vault/codex/config.toml", "/home/user/vault",
                         "identifiable_agent_storage"),
       "Agent configuration is on a drive or volume that cannot be told from another one mounted "
       "in its place; if it is the one the last write wrote on, clean up and approve that it is; "
       "if it is another, mount the one written there, then try again"},
      // The user's own file turns the agent away from this system's provider.
      {agent::OperationError(ErrorCode::ConfigInvalid,
                      "Agent configuration turns the agent away from this application's provider; "
                      "change that setting, then try again; nothing was written",
                      "/home/user/.config/opencode/opencode.json#/enabled_providers",
                      "switched_agent_provider"),
       "Agent configuration turns the agent away from this application's provider; change that "
       "setting, then try again; nothing was written"},
      // Another volume mounted over the folder written: said to be mounted over it.
      {agent::pair_error("Agent configuration storage is covered: another drive or volume is "
                         "mounted on the way to the file the last write wrote",
                         "/home/user/.codex/config.toml", "/home/user/.codex",
                         "covered_agent_storage"),
       "Agent configuration was written on a drive or volume that another one is now mounted "
       "over, on the way to the file; unmount the one mounted over it, or point the agent "
       "elsewhere, then try again"},
      // An administrator's layer above the user's sends the agent elsewhere or gives it another
      // key: only they can change it.
      {{ErrorCode::ConfigInvalid,
        "Agent configuration is overridden by an administrator's file that sends the agent "
        "elsewhere or gives it another key; nothing was written",
        "/etc/claude-code/managed-settings.json#/env/ANTHROPIC_AUTH_TOKEN",
        "administrator_agent_layer"},
       "Agent configuration is overridden by an administrator's file that sends the agent "
       "elsewhere or gives it another key; ask whoever manages this computer to change it, then "
       "try again"},
  };
  for (const Case& c : cases) {
    // The rows share the checks below, so the trace is what tells which error a failure belongs
    // to.
    SCOPED_TRACE(c.error.debug_string());
    const ProtocolError mapped = map_agent_error(c.error);
    // Unlike SidecarMissing in the test above, the codes in this table pass through unchanged.
    EXPECT_EQ(mapped.code, c.error.code);
    EXPECT_EQ(mapped.message, c.message);
    // Path and rule are dereferenced without a check, so a row in this table must set both; an
    // error lacking either belongs in the test above, where no details are expected. The third
    // field is compared as the error holds it, so a second place lost or added by the mapping
    // fails here.
    EXPECT_EQ(mapped.details,
              (contract::protocol::ErrorDetails{*c.error.path, *c.error.rule, c.error.other}));
  }
}

TEST(ManagerErrors, OccupantAndLifecycleCodes) {
  // RouterNotFound does not go out under its own name: it becomes OccupantIdentityUnavailable,
  // with that code's message. The two codes after it are kept, each with its own message.
  expect(map_occupant_code(ErrorCode::RouterNotFound), ErrorCode::OccupantIdentityUnavailable,
         "port occupant identity is unavailable");
  expect(map_occupant_code(ErrorCode::ConfirmationExpired), ErrorCode::ConfirmationExpired,
         "occupant confirmation expired");
  expect(map_occupant_code(ErrorCode::OccupantNotOwned), ErrorCode::OccupantNotOwned,
         "port occupant belongs to another user");
  // The step that gave up travels as details, the message stays the fixed one.
  auto stepped = map_occupant_code(ErrorCode::OccupantIdentityUnavailable, "descriptor_scan");
  // The step name must not leak into the message, which is the same as for the call without a
  // step.
  EXPECT_EQ(stepped.message, "port occupant identity is unavailable");
  // The path is the constant "/occupant" and the step takes the place of the rule. The calls above
  // pass no step and must have no details at all.
  EXPECT_EQ(stepped.details, (contract::protocol::ErrorDetails{"/occupant", "descriptor_scan"}));

  // One error object serves both lifecycle checks. Its output and os_error stay set while only the
  // code changes, so both checks also prove that neither field reaches the protocol error.
  LifecycleError e;
  e.code = ErrorCode::WriteFailed;
  e.output = "reason=secret detail /home/user";
  e.os_error = 13;
  // WriteFailed is reported as RouterStartFailed. The output with its home path and the number 13
  // must both vanish, and expect also insists that they do not turn up as details.
  expect(map_lifecycle_error(e), ErrorCode::RouterStartFailed, "router operation failed");
  e.code = ErrorCode::RouterLegacyManaged;
  // This code is kept, but its message differs from the one discovery_error gives for
  // LegacyManaged: the same code has a separate text for a lifecycle operation.
  expect(map_lifecycle_error(e), ErrorCode::RouterLegacyManaged, "a legacy desktop router requires verified migration");
  // with_output replaces the text and carries the code over, so output can be attached to an error
  // without changing how it is classified.
  EXPECT_EQ(e.with_output("other").output, "other");
  EXPECT_EQ(e.with_output("other").code, e.code);
}

TEST(ManagerErrors, SupervisorFailures) {
  // The stage is empty for failures that are not startup failures; startup_diagnostic prints that
  // as stage=unknown.
  struct Case {
    SupervisorError error;
    ErrorCode code;
    std::optional<StartupStage> stage;
    std::string output;
    std::string diagnostic;
  };
  // Wraps kind and OS error number the way the supervisor reports a failed start, so that the rows
  // show only what varies.
  auto startup = [](StartupKind kind, std::optional<int> os) {
    return SupervisorError{SupervisorError::Startup{StartupError{kind, os}}};
  };
  // For ListenFailed the OS error number decides the listen_refusal word: 48 and 98 both give
  // address_in_use, 13 gives access_denied, and no number gives failed. The rows have no platform
  // condition, so both address_in_use numbers must be recognised wherever the test runs. Among the
  // startup kinds only ConfigInvalid leaves RouterStartFailed, for InvalidParams. The last four
  // rows are no startup failures: they have no stage and an empty output, and Failure passes on
  // the code it holds.
  const std::vector<Case> cases = {
      {startup(StartupKind::ListenFailed, 48), ErrorCode::RouterStartFailed, StartupStage::ProcessLaunch,
       "reason=listen_failed listen_refusal=address_in_use",
       "stage=process_launch code=ROUTER_START_FAILED os_error=48"},
      {startup(StartupKind::ListenFailed, 98), ErrorCode::RouterStartFailed, StartupStage::ProcessLaunch,
       "reason=listen_failed listen_refusal=address_in_use", "stage=process_launch code=ROUTER_START_FAILED os_error=98"},
      {startup(StartupKind::ListenFailed, 13), ErrorCode::RouterStartFailed, StartupStage::ProcessLaunch,
       "reason=listen_failed listen_refusal=access_denied", "stage=process_launch code=ROUTER_START_FAILED os_error=13"},
      {startup(StartupKind::ListenFailed, std::nullopt), ErrorCode::RouterStartFailed, StartupStage::ProcessLaunch,
       "reason=listen_failed listen_refusal=failed", "stage=process_launch code=ROUTER_START_FAILED"},
      {startup(StartupKind::LogOpenFailed, std::nullopt), ErrorCode::RouterStartFailed, StartupStage::LogOpen,
       "reason=log_open_failed", "stage=log_open code=ROUTER_START_FAILED"},
      {startup(StartupKind::ConfigInvalid, std::nullopt), ErrorCode::InvalidParams, StartupStage::ProcessLaunch,
       "reason=config_invalid", "stage=process_launch code=INVALID_PARAMS"},
      {startup(StartupKind::TlsMaterialInvalid, std::nullopt), ErrorCode::RouterStartFailed,
       StartupStage::IdentityValidate, "reason=tls_material_invalid", "stage=identity_validate code=ROUTER_START_FAILED"},
      {startup(StartupKind::UpstreamProbeFailed, std::nullopt), ErrorCode::RouterStartFailed, StartupStage::Readiness,
       "reason=upstream_probe_failed", "stage=readiness code=ROUTER_START_FAILED"},
      {startup(StartupKind::RouterFailure, std::nullopt), ErrorCode::RouterStartFailed, StartupStage::ProcessExit,
       "reason=router_failure", "stage=process_exit code=ROUTER_START_FAILED"},
      {SupervisorError{SupervisorError::Failure{2, ErrorCode::PortOccupied}}, ErrorCode::PortOccupied, std::nullopt,
       "", "stage=unknown code=PORT_OCCUPIED"},
      {SupervisorError{SupervisorError::AlreadyRunning{}}, ErrorCode::RouterAlreadyRunning, std::nullopt, "",
       "stage=unknown code=ROUTER_ALREADY_RUNNING"},
      {SupervisorError{SupervisorError::TimedOut{}}, ErrorCode::OperationTimeout, std::nullopt, "",
       "stage=unknown code=OPERATION_TIMEOUT"},
      {SupervisorError{SupervisorError::Gone{}}, ErrorCode::RouterDegraded, std::nullopt, "",
       "stage=unknown code=ROUTER_DEGRADED"},
  };
  for (const Case& c : cases) {
    LifecycleError e = lifecycle_error_from_supervisor(c.error);
    // The expected diagnostic labels these checks because it differs in every row, whereas code,
    // stage and output repeat.
    EXPECT_EQ(e.code, c.code) << c.diagnostic;
    EXPECT_EQ(e.stage, c.stage) << c.diagnostic;
    EXPECT_EQ(e.output, c.output) << c.diagnostic;
    // The OS error number is checked only through this line. The diagnostic is built from stage,
    // code and that number; the reason in the output is not part of it.
    EXPECT_EQ(startup_diagnostic(e), c.diagnostic);
  }
  LifecycleError zero;
  // Zero is no OS error, so it is left out just like an absent number: the line ends after the
  // code and has no os_error=0.
  zero.os_error = 0;
  zero.code = ErrorCode::OperationTimeout;
  EXPECT_EQ(startup_diagnostic(zero), "stage=unknown code=OPERATION_TIMEOUT");
}

// These errors take no input, so code and message are the whole contract. An unknown method and an
// unavailable one have different codes, which lets a client tell them apart without reading the
// text.
TEST(ManagerErrors, FixedProtocolErrors) {
  expect(timeout_error(), ErrorCode::OperationTimeout, "operation timed out");
  expect(unknown_method(), ErrorCode::UnknownMethod, "unknown method");
  expect(method_unavailable(), ErrorCode::InvalidRequest, "method is unavailable");
}

}  // namespace
}  // namespace quorlane::manager::errors
