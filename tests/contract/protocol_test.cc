#include "contract/protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorlane::contract::protocol {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ProtocolVocabulary, MethodsInOrderWithDeadlines) {
  const std::vector<std::pair<std::string_view, int>> expected = {
      {"manager.info", 1},
      {"diagnostics.collect", 5},
      {"router.status", 1},
      {"router.start", 20},
      {"router.migrate_legacy", 27},
      {"router.stop", 7},
      {"router.health", 12},
      {"router.version", 1},
      {"router.logs", 2},
      {"router.inspect_occupant", 2},
      {"router.force_terminate_occupant", 3},
      {"agent.detect", 5},
      {"agent.models", 30},
      {"agent.render", 5},
      {"agent.preview", 5},
      {"agent.write", 30},
      {"agent.cleanup.preview", 5},
      {"agent.cleanup.write", 30},
      {"apikey.usage", 60},
  };
  ASSERT_EQ(expected.size(), kMethodCount);
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    const auto m = static_cast<Method>(i);
    EXPECT_EQ(name(m), expected[i].first);
    EXPECT_EQ(deadline(m).count(), expected[i].second) << expected[i].first;
    EXPECT_EQ(method_from_name(expected[i].first), m);
    EXPECT_EQ(json::Codec<Method>::write(m), json::Value(expected[i].first));
  }
  EXPECT_EQ(name(Method::RouterStop), "router.stop");
  EXPECT_EQ(name(Method::ApiKeyUsage), "apikey.usage");
}

TEST(ProtocolVocabulary, ErrorCodesInOrder) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"INVALID_REQUEST", "InvalidRequest"},
      {"UNKNOWN_METHOD", "UnknownMethod"},
      {"INVALID_PARAMS", "InvalidParams"},
      {"SIDECAR_MISSING", "SidecarMissing"},
      {"SIDECAR_INVALID", "SidecarInvalid"},
      {"ROUTER_NOT_FOUND", "RouterNotFound"},
      {"ROUTER_ALREADY_RUNNING", "RouterAlreadyRunning"},
      {"ROUTER_START_FAILED", "RouterStartFailed"},
      {"ROUTER_NOT_READY", "RouterNotReady"},
      {"ROUTER_DEGRADED", "RouterDegraded"},
      {"ROUTER_NOT_OWNED", "RouterNotOwned"},
      {"ROUTER_STATE_STALE", "RouterStateStale"},
      {"ROUTER_LEGACY_MANAGED", "RouterLegacyManaged"},
      {"PORT_OCCUPIED", "PortOccupied"},
      {"AGENT_NOT_FOUND", "AgentNotFound"},
      {"CONFIG_INVALID", "ConfigInvalid"},
      {"CONFIG_NOT_WRITABLE", "ConfigNotWritable"},
      {"PREVIEW_STALE", "PreviewStale"},
      {"BACKUP_FAILED", "BackupFailed"},
      {"WRITE_FAILED", "WriteFailed"},
      {"ROLLBACK_FAILED", "RollbackFailed"},
      {"OPERATION_TIMEOUT", "OperationTimeout"},
      {"OCCUPANT_NOT_FOUND", "OccupantNotFound"},
      {"OCCUPANT_NOT_OWNED", "OccupantNotOwned"},
      {"OCCUPANT_IDENTITY_UNAVAILABLE", "OccupantIdentityUnavailable"},
      {"OCCUPANT_CHANGED", "OccupantChanged"},
      {"OCCUPANT_PROTECTED", "OccupantProtected"},
      {"OCCUPANT_PERMISSION_DENIED", "OccupantPermissionDenied"},
      {"OCCUPANT_TERMINATION_FAILED", "OccupantTerminationFailed"},
      {"PORT_RELEASE_TIMEOUT", "PortReleaseTimeout"},
      {"CONFIRMATION_EXPIRED", "ConfirmationExpired"},
      {"MODEL_AUTH_FAILED", "ModelAuthFailed"},
      {"MODEL_DISCOVERY_FAILED", "ModelDiscoveryFailed"},
      {"MODEL_RESPONSE_INVALID", "ModelResponseInvalid"},
      {"MODEL_CATALOG_EMPTY", "ModelCatalogEmpty"},
      {"MODEL_CATALOG_STALE", "ModelCatalogStale"},
      {"MODEL_CONFIG_INVALID", "ModelConfigInvalid"},
      {"MODEL_NOT_AVAILABLE", "ModelNotAvailable"},
      {"MANAGED_CONFIG_DRIFT", "ManagedConfigDrift"},
      {"MODEL_STATE_INVALID", "ModelStateInvalid"},
      {"AGENT_OPERATION_BUSY", "AgentOperationBusy"},
      {"CODEX_AUTH_UNSUPPORTED", "CodexAuthUnsupported"},
      {"AGENT_NOT_MANAGED", "AgentNotManaged"},
      {"USAGE_AUTH_FAILED", "UsageAuthFailed"},
      {"USAGE_UNAVAILABLE", "UsageUnavailable"},
      {"USAGE_REQUEST_FAILED", "UsageRequestFailed"},
      {"USAGE_RESPONSE_INVALID", "UsageResponseInvalid"},
  };
  ASSERT_EQ(expected.size(), kErrorCodeCount);
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto c = static_cast<ErrorCode>(i);
    EXPECT_EQ(wire_name(c), expected[i].first) << i;
    EXPECT_EQ(member_name(c), expected[i].second) << i;
    EXPECT_EQ(json::Codec<ErrorCode>::write(c), json::Value(expected[i].first));
  }
  EXPECT_EQ(wire_name(ErrorCode::OccupantChanged), "OCCUPANT_CHANGED");
  EXPECT_EQ(static_cast<int>(ErrorCode::OccupantChanged), 25);
  EXPECT_EQ(static_cast<int>(ErrorCode::ModelConfigInvalid), 36);
}

TEST(ProtocolVocabulary, MethodReadsOnlyFromItsExactNameAsAString) {
  struct Case {
    std::string_view json;
    std::optional<Method> method;
    std::string_view rule;
  };
  const Case cases[] = {
      {R"("router.stop")", Method::RouterStop, ""},
      {R"("agent.cleanup.preview")", Method::AgentCleanupPreview, ""},
      {R"("agent.cleanup.write")", Method::AgentCleanupWrite, ""},
      {R"("agent.cleanup")", std::nullopt, "value"},
      {R"("Router.Stop")", std::nullopt, "value"},
      {R"(" router.stop")", std::nullopt, "value"},
      {R"("router.stop ")", std::nullopt, "value"},
      {R"("")", std::nullopt, "value"},
      {R"({"router.stop":null})", std::nullopt, "type"},
      {R"({"router.stop":{}})", std::nullopt, "type"},
      {R"({"router.stop":null,"router.start":null})", std::nullopt, "type"},
      {R"({})", std::nullopt, "type"},
      {R"({"nope":null})", std::nullopt, "type"},
      {R"(5)", std::nullopt, "type"},
      {R"(null)", std::nullopt, "type"},
      {R"(["router.stop"])", std::nullopt, "type"},
  };
  for (const Case& c : cases) {
    auto r = json::Codec<Method>::read(parsed(c.json));
    if (c.method) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().describe();
      EXPECT_EQ(*r, *c.method);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().rule, c.rule) << c.json;
    }
  }
}

TEST(ProtocolVocabulary, RouterOwnerReadsLikeMethod) {
  EXPECT_EQ(json::Codec<RouterOwner>::read(parsed(R"("desktop")")), RouterOwner::Desktop);
  EXPECT_EQ(json::Codec<RouterOwner>::read(parsed(R"("cli")")), RouterOwner::Cli);
  for (std::string_view bad :
       {R"("CLI")", R"("Desktop")", R"({"cli":null})", R"({"desktop":null})", R"({"cli":1})", R"(true)"}) {
    EXPECT_FALSE(json::Codec<RouterOwner>::read(parsed(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quorlane::contract::protocol
