/*
 * Lays out a small home and state directory on disk, drives an agent service over it, and turns
 * the files it leaves into a map that compares with ==. A tree from make_fixture is used in place
 * or duplicated by copy_fixture, then open_service builds a service on that root. write_all chains
 * preview_all and write_chain, and clean_up does the same for one agent; each hands the tokens of
 * one call to the next, and the first error ends the chain. snapshot can be taken between steps,
 * with text that differs from run to run blanked.
 */
#include "transaction_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "../fake_processes.h"
#include "common/never_destroyed.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/trust.h"

namespace quorlane::agent {

namespace stdfs = std::filesystem;

namespace {

// Paths relative to the root. Both the settings link and its target are listed, so a change to
// either shows; opencode.json is not in the fixture, so a step that creates it shows as an extra
// entry.
const char* const kTracked[] = {
    "home/.claude/settings.json",
    "dotfiles/claude-settings.json",
    "home/.codex/config.toml",
    "home/.codex/auth.json",
    "home/.config/opencode/opencode.jsonc",
    "home/.config/opencode/opencode.json",
    "state/last-applied-model-config.json",
};

const std::vector<std::string> kModels = {"claude-haiku-4-5", "claude-sonnet-4-5", "gpt-5"};

// Used when the caller passes an empty configuration. It sets neither context_window nor
// verbosity, so writing it after kConfigWithLimits drops both members.
constexpr std::string_view kConfig =
    R"({"version":1,)"
    R"("claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true}},)"
    R"("opencode":{"default_model":"gpt-5","models":{"gpt-5":{"name":"GPT-5"}}},)"
    R"("codex":{"model":"gpt-5"}})";

}  // namespace

// kConfig plus two members that meet values already in the fixture: a context window of 200000
// against the user's 123456, and verbosity "high" against "low".
const std::string_view kConfigWithLimits =
    R"({"version":1,)"
    R"("claude":{"primary":{"model":"claude-sonnet-4-5"},"haiku":{"model":"claude-haiku-4-5"},)"
    R"("sonnet":{"inherit_primary":true},"opus":{"inherit_primary":true},)"
    R"("context_window":200000},)"
    R"("opencode":{"default_model":"gpt-5","models":{"gpt-5":{"name":"GPT-5"}}},)"
    R"("codex":{"model":"gpt-5","verbosity":"high"}})";

namespace {

void put(const stdfs::path& path, std::string_view text, mode_t mode) {
  stdfs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // chmod sets a mode that no umask has narrowed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

// A missing file reads as an empty string, so a caller that must tell the two apart has to check
// for existence itself.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Blanks what differs between equal runs: a fresh copy of the tree has new inodes, so
// "folder":{"device":5,"inode":77} becomes "folder":{}. The patterns match only compact JSON,
// without spaces around the colons.
std::string without_local_names(const std::string& text) {
  static const std::regex name(R"("sign_in_backup":"[^"]*")");
  static const std::regex folder(R"("folder":\{"device":[0-9]+,"inode":[0-9]+\})");
  return std::regex_replace(std::regex_replace(text, name, R"("sign_in_backup":"")"), folder, R"("folder":{})");
}

Snapshot snapshot(const stdfs::path& root) {
  Snapshot out;
  for (const char* rel : kTracked) {
    struct stat meta {};
    // lstat looks at the link itself, and a missing file gets no entry, so creating or deleting a
    // file makes two snapshots unequal.
    if (::lstat((root / rel).c_str(), &meta) != 0) continue;
    // The content is read through a link but the mode is the link's own. On Linux a link gives
    // 0777 and a regular file here 0644, so a link replaced by a file is noticed even with the
    // same bytes.
    out[rel] = FileState{without_local_names(read_text(root / rel)), meta.st_mode & 07777};
  }
  return out;
}

void make_fixture(const stdfs::path& root) {
  // Each file holds a key of the user's own (Codex's auth.json its ChatGPT sign-in, which the
  // write sets aside and the clean-up gives back), which every write and clean-up must keep. Claude
  // Code's settings are a link into a dotfiles folder, which every step must leave a link.
  put(root / "dotfiles/claude-settings.json",
      "{\n  \"env\": {\n    \"CLAUDE_CODE_MAX_CONTEXT_TOKENS\": \"123456\",\n"
      "    \"MY_TOOL_TOKEN\": \"users-own-claude-key\"\n  },\n"
      "  \"theme\": \"dark\"\n}\n",
      0644);
  stdfs::create_directories(root / "home/.claude");
  // The target is relative to home/.claude, so in a copied tree the link leads to that copy's own
  // dotfiles and not back to the fixture's.
  stdfs::create_symlink("../../dotfiles/claude-settings.json", root / "home/.claude/settings.json");
  put(root / "home/.codex/config.toml",
      "model_verbosity = \"low\"\n\n"
      "[profiles.mine]\nmodel = \"o3\"\n\n[model_providers.mine]\nname = \"Mine\"\n"
      "base_url = \"https://models.example.invalid/v1\"\n"
      "experimental_bearer_token = \"users-own-toml-key\"\n",
      0644);
  put(root / "home/.codex/auth.json", kCodexSignIn, 0600);
  put(root / "home/.config/opencode/opencode.jsonc",
      "// mine\n{\"provider\":{\"mine\":{\"options\":{\"apiKey\":\"users-own-oc-key\"}}}}\n", 0644);
  stdfs::create_directories(root / "state");
  ::chmod((root / "state").c_str(), 0700);
  // The key is made once here, so every copy of the tree starts with the same one.
  if (!load_or_create_signing_key(root / "state", false, false, quorlane::fs::Os::system())) std::abort();
}

void copy_fixture(const stdfs::path& from, const stdfs::path& to) {
  // Without copy_symlinks the settings link would be copied as a regular file. No overwrite option
  // is given, so files already at the destination make the copy throw.
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  // Directories are created with the default mode; files keep theirs.
  for (const auto& entry : stdfs::recursive_directory_iterator(from)) {
    if (!entry.is_directory()) continue;
    const stdfs::path copy = to / stdfs::relative(entry.path(), from);
    stdfs::permissions(copy, entry.status().permissions());
  }
  // The iterator does not yield the top directory itself, so its mode is set separately.
  stdfs::permissions(to, stdfs::status(from).permissions());
}

// The service gets a pointer to `os` and makes its later calls through it, so `os` must outlive
// the service.
std::expected<AgentService, OperationError> open_service(const stdfs::path& root, fs::Os& os) {
  // No agent runs, and the clock stands still: every run of a step leaves the same state (the
  // moment of a write is kept in it).
  static const testing::FakeProcesses& processes = never_destroyed<testing::FakeProcesses>();
  return AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                                  .state_dir = root / "state",
                                                  .detector = Detector::isolated(root / "home"),
                                                  .simplify = true,
                                                  .os = &os,
                                                  .processes = &processes});
}

// Discovery yields the catalog token, which the preview needs; the preview yields the revision
// token. The request returned carries both, ready for write_chain.
std::expected<WriteRequest, OperationError> preview_all(AgentService& service,
                                                      std::string_view model_config) {
  const std::vector<Agent> agents(std::begin(kAgents), std::end(kAgents));
  modelconfig::CatalogClaims claims;
  claims.models = kModels;
  claims.agents = agents;
  claims.owner = "desktop";
  claims.router_base_url = "http://127.0.0.1:19099";
  claims.deployment_id = "deployment-1";
  claims.protocol_version = "4";
  auto found = service.discover_models(agents, kModels, claims);
  if (!found) return std::unexpected(found.error());
  WriteRequest request;
  request.agents = agents;
  request.catalog_token = found->catalog_token;
  request.model_config = std::string(model_config.empty() ? kConfig : model_config);
  request.api_key = secret::SecretString(std::string(kApiKey));
  auto preview = service.preview(
      PreviewRequest{agents, request.catalog_token, request.model_config, {}, request.api_key});
  if (!preview) return std::unexpected(preview.error());
  request.revision_token = preview->revision_token;
  // Approves just what the preview reported, so neither flag is set when the preview did not ask
  // for it.
  request.approve_managed_overwrite = preview->managed_config_drift;
  request.approve_codex_auth_change = preview->requires_codex_auth_approval;
  return request;
}

// Runs the checks in front of the write in order; a refusal by any of them returns before write is
// called. The configuration is checked against the models bound to the catalog token, not against
// kModels.
std::expected<WriteResult, OperationError> write_chain(AgentService& service,
                                                       const WriteRequest& request) {
  if (auto valid = service.validate_preview(request); !valid) {
    return std::unexpected(valid.error());
  }
  auto binding =
      service.catalog_binding(request.agents, request.catalog_token, request.model_config);
  if (!binding) return std::unexpected(binding.error());
  if (auto fresh = validate_refreshed_models(request.agents, request.model_config, binding->models);
      !fresh) {
    return std::unexpected(fresh.error());
  }
  return service.write(request);
}

std::expected<WriteResult, OperationError> write_all(AgentService& service,
                                                     std::string_view model_config) {
  auto request = preview_all(service, model_config);
  if (!request) return std::unexpected(request.error());
  return write_chain(service, *request);
}

// Takes a new preview on each call, since earlier steps may have changed the files, and passes its
// revision token and reported drift straight to the write.
std::expected<WriteResult, OperationError> clean_up(AgentService& service, Agent agent) {
  auto preview = service.cleanup_preview(agent);
  if (!preview) return std::unexpected(preview.error());
  return service.cleanup_write(agent, preview->revision_token, {preview->managed_config_drift});
}

}  // namespace quorlane::agent
