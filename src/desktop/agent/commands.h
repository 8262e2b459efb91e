#pragma once
// The agent commands' bodies, each a coroutine on the shared runtime: detection, model
// discovery, render, preview, write, clean-up preview and write, the flow's destruction, and
// the import and export of a model configuration. Each takes its request record as the
// dispatcher read it and answers the result's JSON or one command error; the checks run in a fixed order and the
// first failure decides. Dropped part-way (its task destroyed), a body leaves no flow
// discovering or writing.
//
// Brings in Asio's awaitable, so only .cc files include it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>

#include "common/json.h"
#include "contract/error.h"
#include "desktop/agent/flows.h"
#include "desktop/agent/types.h"
#include "desktop/client/credential.h"
#include "desktop/client/manager.h"
#include "desktop/shell/lifecycle.h"

namespace quorlane::desktop::agent {

using Result = std::expected<json::Value, CommandError>;
using Task = boost::asio::awaitable<Result>;

// What the bodies reach.
struct Services {
  ManagerClient manager;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<FlowRegistry> flows;
  std::shared_ptr<shell::LifecycleState> lifecycle;
  // Carries out a quit the lifecycle state approved.
  std::function<void()> quit;
  // Runs work that may block (the credential file's lock and read) off the runtime.
  std::function<void(std::function<void()>)> blocking;
};

Task agent_detect(Services services);
Task agent_models(Services services, AgentModelsRequest request);
Task agent_render(Services services, AgentConfigRequest request);
Task agent_preview(Services services, AgentConfigRequest request);
Task agent_write(Services services, AgentWriteRequest request);
Task agent_cleanup_preview(Services services, AgentCleanupPreviewRequest request);
Task agent_cleanup_write(Services services, AgentCleanupWriteRequest request);
Task agent_model_flow_destroy(Services services, std::string flow_id);
Task agent_model_config_import(Services services, std::string content, std::vector<std::string> agents,
                               std::string flow_id);
Task agent_model_config_export(Services services, model_config::ModelConfig config, std::vector<std::string> agents,
                               std::string flow_id);

}  // namespace quorlane::desktop::agent
