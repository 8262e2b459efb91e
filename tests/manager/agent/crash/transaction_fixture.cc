#include "transaction_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "manager/agent/sidecar.h"
#include "manager/agent/trust.h"

namespace quorlane::agent {

namespace stdfs = std::filesystem;

namespace {

const char* const kTracked[] = {
    "home/.claude/settings.json",
    "home/.codex/config.toml",
    "home/.codex/auth.json",
    "home/.config/opencode/opencode.jsonc",
    "home/.config/opencode/opencode.json",
    "state/last-applied-model-config.json",
};

void put(const stdfs::path& path, std::string_view text, mode_t mode) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Snapshot snapshot(const stdfs::path& root) {
  Snapshot out;
  for (const char* rel : kTracked) {
    struct stat meta {};
    if (::lstat((root / rel).c_str(), &meta) != 0) continue;
    out[rel] = FileState{read_text(root / rel), meta.st_mode & 07777};
  }
  return out;
}

void make_fixture(const stdfs::path& root) {
  put(root / "home/.claude/settings.json",
      "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"users-own-claude-key\"\n  },\n"
      "  \"theme\": \"dark\"\n}\n",
      0644);
  put(root / "home/.codex/config.toml", "model = \"users-own\"\n[profiles.x]\nmodel = \"o\"\n",
      0644);
  put(root / "home/.codex/auth.json", "{\"OPENAI_API_KEY\":\"users-own-codex-key\"}\n", 0600);
  put(root / "home/.config/opencode/opencode.jsonc",
      "// mine\n{\"provider\":{\"mine\":{\"options\":{\"apiKey\":\"users-own-oc-key\"}}}}\n", 0644);
  stdfs::create_directories(root / "state");
  ::chmod((root / "state").c_str(), 0700);
  if (!load_or_create_signing_key(root / "state", false, false)) std::abort();
}

modelconfig::TokenSigner load_signer(const stdfs::path& state) {
  auto key = load_signing_key(state / kSigningKeyFileName);
  if (!key) std::abort();
  return *signer_from_key(*key);
}

namespace {

// One planned file of `agent` that turns `source` into `next` at `target` (deleted when absent).
PlannedFile planned(const modelconfig::TokenSigner& signer, std::optional<Agent> agent,
                    const stdfs::path& source, const stdfs::path& target,
                    std::optional<std::string> next, bool sensitive) {
  const bool state = !agent;
  const std::string_view kind = state ? "manager-state-sidecar" : "agent-file";
  auto read = read_keyed_revision(signer, source, kind);
  auto target_read = read_keyed_revision(signer, target, kind);
  if (!read || !target_read) std::abort();
  PlannedFile f;
  f.source_path = f.backup_source = f.restore_from = source;
  f.target_path = target;
  f.source_revision = read->revision;
  f.target_revision = target_read->revision;
  f.backup_content = std::move(read->content);
  f.backup_mode = read->write_mode;
  f.target_mode = target_read->write_mode;
  f.backup_required = read->revision.exists;
  f.role = state ? "state" : "config";
  f.sensitive = sensitive;
  f.agent = agent;
  f.scope = state ? JournalScope::manager_state : JournalScope::agent;
  if (next) {
    f.render = render_kind::Raw{secret::Bytes(*next)};
    f.operation = target_read->revision.exists ? Operation::replace : Operation::create;
  } else {
    f.operation = Operation::delete_;
  }
  return f;
}

}  // namespace

WritePlan write_plan(const modelconfig::TokenSigner& signer, const stdfs::path& root) {
  const stdfs::path home = root / "home";
  const std::string key(kApiKey);
  WritePlan p;
  p.agent_plans = {{ConfigMode::merge, Agent::claude},
                   {ConfigMode::merge, Agent::opencode},
                   {ConfigMode::merge, Agent::codex}};
  p.agents = {Agent::claude, Agent::opencode, Agent::codex};
  const auto add = [&](std::optional<Agent> agent, stdfs::path source, stdfs::path target,
                       std::optional<std::string> next, bool sensitive) {
    p.files.push_back(planned(signer, agent, source, target, std::move(next), sensitive));
  };
  const stdfs::path claude = home / ".claude/settings.json";
  add(Agent::claude, claude, claude,
      "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"" + key +
          "\"\n  },\n  \"theme\": \"dark\"\n}\n",
      true);
  const stdfs::path oc = home / ".config/opencode";
  add(Agent::opencode, oc / "opencode.jsonc", oc / "opencode.json",
      "{\"provider\":{\"mine\":{\"options\":{\"apiKey\":\"users-own-oc-key\"}},\"quorlane\":"
      "{\"options\":{\"apiKey\":\"" +
          key + "\"}}}}\n",
      true);
  const stdfs::path toml = home / ".codex/config.toml";
  add(Agent::codex, toml, toml,
      "model = \"gpt\"\nmodel_provider = \"quorlane\"\n[profiles.x]\nmodel = \"o\"\n", false);
  const stdfs::path auth = home / ".codex/auth.json";
  add(Agent::codex, auth, auth, "{\"OPENAI_API_KEY\":\"" + key + "\",\"auth_mode\":\"apikey\"}\n",
      true);
  const stdfs::path state = root / "state" / kSidecarFileName;
  add(std::nullopt, state, state, "{\"agents\":{\"claude\":{},\"codex\":{},\"opencode\":{}}}",
      false);
  return p;
}

WritePlan cleanup_plan(const modelconfig::TokenSigner& signer, const stdfs::path& root) {
  const stdfs::path home = root / "home";
  WritePlan p;
  p.agent_plans = {{ConfigMode::merge, Agent::codex}};
  p.agents = {Agent::codex};
  const stdfs::path toml = home / ".codex/config.toml";
  p.files.push_back(
      planned(signer, Agent::codex, toml, toml, "[profiles.x]\nmodel = \"o\"\n", false));
  const stdfs::path auth = home / ".codex/auth.json";
  p.files.push_back(planned(signer, Agent::codex, auth, auth, std::nullopt, true));
  const stdfs::path state = root / "state" / kSidecarFileName;
  p.files.push_back(planned(signer, std::nullopt, state, state,
                            "{\"agents\":{\"claude\":{},\"opencode\":{}}}", false));
  return p;
}

}  // namespace quorlane::agent
