#pragma once
// The command bodies the dispatcher's table names, grouped by the file that holds them. Each
// reads only the arguments of its row (see dispatcher.cc) and may block: task bodies run on a
// pool thread.

#include "desktop/commands/dispatcher.h"

namespace quorlane::desktop::commands {

// identity_commands.cc: the device identity.
Outcome identity_status(Context& ctx, const Args& args);
Outcome identity_connect(Context& ctx, const Args& args);
Outcome identity_renew(Context& ctx, const Args& args);
Outcome identity_disconnect(Context& ctx, const Args& args);

// router_commands.cc: router reads, start and stop.
Outcome router_status(Context& ctx, const Args& args);
Outcome router_health(Context& ctx, const Args& args);
Outcome router_logs(Context& ctx, const Args& args);  // `limit`
Outcome poll_snapshot(Context& ctx, const Args& args);
Outcome router_start(Context& ctx, const Args& args);  // `owner`
Outcome router_stop(Context& ctx, const Args& args);

// listen_commands.cc: the listen address.
Outcome router_listen_config(Context& ctx, const Args& args);
Outcome router_set_listen_override(Context& ctx, const Args& args);  // `port`
Outcome router_clear_listen_override(Context& ctx, const Args& args);

// occupant_commands.cc: a foreign process holding the router's port.
Outcome router_inspect_occupant(Context& ctx, const Args& args);
Outcome router_force_terminate_occupant(Context& ctx, const Args& args);  // `request`
Outcome router_cancel_release_observation(Context& ctx, const Args& args);

// diagnostic_commands.cc: diagnostics and versions.
Outcome component_versions(Context& ctx, const Args& args);
Outcome diagnostics_collect(Context& ctx, const Args& args);
Outcome export_support_bundle(Context& ctx, const Args& args);

// credential_commands.cc: the API key and its usage.
Outcome get_credential(Context& ctx, const Args& args);
Outcome save_credential(Context& ctx, const Args& args);  // `apiKey`
Outcome delete_credential(Context& ctx, const Args& args);
Outcome apikey_usage(Context& ctx, const Args& args);  // `request`

// app_commands.cc: the application, its window and its settings.
Outcome app_logs(Context& ctx, const Args& args);  // `limit`
Outcome diagnostics_snapshot(Context& ctx, const Args& args);
Outcome open_github_releases(Context& ctx, const Args& args);
Outcome open_log_location(Context& ctx, const Args& args);
Outcome autostart_get(Context& ctx, const Args& args);
Outcome autostart_set(Context& ctx, const Args& args);  // `enabled`
Outcome prepare_for_uninstall(Context& ctx, const Args& args);
Outcome desktop_paths(Context& ctx, const Args& args);
Outcome window_visibility(Context& ctx, const Args& args);  // `visible`
Outcome set_native_language(Context& ctx, const Args& args);  // `language`
Outcome set_agent_draft_dirty(Context& ctx, const Args& args);  // `request`
Outcome resolve_app_quit(Context& ctx, const Args& args);  // `request`

// agent_commands.cc: agent detection, model flows, render, preview, write and clean-up.
Outcome agent_detect(Context& ctx, const Args& args);
Outcome agent_models(Context& ctx, const Args& args);               // `request`
Outcome agent_render(Context& ctx, const Args& args);               // `request`
Outcome agent_preview(Context& ctx, const Args& args);              // `request`
Outcome agent_write(Context& ctx, const Args& args);                // `request`
Outcome agent_cleanup_preview(Context& ctx, const Args& args);      // `request`
Outcome agent_cleanup_write(Context& ctx, const Args& args);        // `request`
Outcome agent_model_flow_destroy(Context& ctx, const Args& args);   // `flowId`
Outcome agent_model_config_import(Context& ctx, const Args& args);  // `content`, `agents`, `flowId`
Outcome agent_model_config_export(Context& ctx, const Args& args);  // `modelConfig`, `agents`, `flowId`

// update_commands.cc: the application's own update.
Outcome update_check(Context& ctx, const Args& args);
Outcome update_install(Context& ctx, const Args& args);  // `version`

// workbench_commands.cc: the image workbench.
Outcome workbench_readiness(Context& ctx, const Args& args);
Outcome workbench_refresh_catalogs(Context& ctx, const Args& args);
Outcome workbench_list(Context& ctx, const Args& args);
Outcome workbench_create(Context& ctx, const Args& args);
Outcome workbench_select(Context& ctx, const Args& args);        // `request`
Outcome workbench_delete(Context& ctx, const Args& args);        // `request`
Outcome workbench_set_options(Context& ctx, const Args& args);   // `request`
Outcome workbench_pick_reference(Context& ctx, const Args& args);
Outcome workbench_import_bytes(Context& ctx, const Args& args);  // `request`
Outcome workbench_quote_asset(Context& ctx, const Args& args);   // `request`
Outcome workbench_send(Context& ctx, const Args& args);          // `request`
Outcome workbench_regenerate(Context& ctx, const Args& args);    // `request`
Outcome workbench_cancel(Context& ctx, const Args& args);
Outcome workbench_save_asset(Context& ctx, const Args& args);    // `request`
Outcome workbench_rebuild(Context& ctx, const Args& args);
// The workbench requests' readers: why the value is not the record, or nothing.
std::optional<std::string> check_conversation_request(const json::Value& value, const json::ByteArray&);
std::optional<std::string> check_import_request(const json::Value& value, const json::ByteArray& bytes);
std::optional<std::string> check_quote_request(const json::Value& value, const json::ByteArray&);
std::optional<std::string> check_asset_request(const json::Value& value, const json::ByteArray&);
std::optional<std::string> check_send_request(const json::Value& value, const json::ByteArray&);
std::optional<std::string> check_regenerate_request(const json::Value& value, const json::ByteArray&);
std::optional<std::string> check_options_request(const json::Value& value, const json::ByteArray&);

}  // namespace quorlane::desktop::commands
