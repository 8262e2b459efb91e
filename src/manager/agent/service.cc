#include "manager/agent/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "common/random.h"
#include "manager/agent/located.h"
#include "manager/agent/marks.h"
#include "manager/agent/modelconfig/canonical.h"
#include "manager/agent/modelconfig/decode.h"
#include "manager/agent/plan_write.h"
#include "manager/agent/reads.h"
#include "manager/agent/running.h"
#include "manager/agent/sidecar.h"
#include "manager/agent/trust.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

namespace stdfs = std::filesystem;

bool exists_following_links(const stdfs::path& path) {
  struct stat meta {};
  return ::stat(path.c_str(), &meta) == 0;
}

// Removes the temporaries a crash may have left beside the state files, the journal's targets and
// the agents' files: each holds a whole file's new bytes, the API key included.
void remove_crash_temporaries(const ServiceInner& inner) {
  std::map<stdfs::path, std::vector<std::string>> names;
  names[inner.state_dir] = state_file_names();
  const auto add = [&](const stdfs::path& file) {
    if (file.empty() || !file.has_filename()) return;
    auto& list = names[file.parent_path()];
    const std::string name = file.filename().string();
    if (std::ranges::find(list, name) == list.end()) list.push_back(name);
  };
  for (const stdfs::path& target : journal_files(inner.state_dir, *inner.os)) add(target);
  if (auto states = inner.detector.target_states()) {
    for (const auto& [agent, state] : *states) {
      for (const std::string& path : {state.path, state.auth_path}) {
        add(path);
        // A file kept as a link is written beside the file it leads to.
        if (auto through = write_through_links(path, inner.own_dirs, *inner.os); through && *through != path) {
          add(*through);
        }
      }
    }
  }
  for (const auto& [dir, list] : names) remove_temporaries(dir, list, *inner.os);
}

// The files the agent of `state` reads that hold marks of this system's (`State::left`): judged by
// the last write's record (`entry`) where there is one; else by the checks of keys and addresses a
// clean-up kept (an entry of those alone), as that clean-up told them; else by value alone (an
// empty entry: this system's provider, and its router's address in the provider entry it
// writes). Its own files are
// left out while they carry the configuration `State::configured` says is in use. Nothing while
// something stands in the way: the card says that first.
std::vector<LeftFile> marks_read(const modelconfig::TokenSigner& signer, const State& state,
                                 const LastAppliedAgent& entry,
                                 std::span<const stdfs::path> own_dirs, fs::Os& os) {
  if (state.refusal) return {};
  const CurrentFiles own = files_through_links(state, own_dirs, os);
  auto written = written_files_now(signer, state.agent, entry, own, state.reads.merged, os);
  if (!written) return {};
  std::vector<LeftFile> out = std::move(written->left);
  MarkReader marks(signer, state.agent, entry, os);
  // The copies the agent keeps without reading them are not said to be read: the next write and
  // the clean-up clean them, naming them.
  const auto kept_by_agent = [&](const std::string& path) {
    for (const auto& [role, file] : own) {
      const std::vector<std::string> copies = copies_made_by(state.agent, file);
      if (std::ranges::find(copies, path) != copies.end()) return true;
    }
    return std::ranges::any_of(entry.files, [&](const LastAppliedFile& recorded) {
      const std::vector<std::string> copies =
          copies_made_by(state.agent, recorded_place(recorded, os));
      return std::ranges::find(copies, path) != copies.end();
    });
  };
  std::erase_if(out, [&](const LeftFile& file) { return kept_by_agent(file.path); });
  for (const WrittenFile& file : written->files) {
    // What a write wrote, where the agent reads it: its own file, or a copy among the others.
    const std::string& role = entry.files[file.record].role;
    const auto read = own.find(role);
    const bool reads = (file.is == WrittenFile::Is::copy && !kept_by_agent(file.path)) ||
                       (read != own.end() && same_file_path(read->second, file.path, os));
    if (file.is == WrittenFile::Is::nowhere || !reads ||
        std::ranges::find(out, file.path, &LeftFile::path) != out.end()) {
      continue;
    }
    std::vector<Mark> holds = marks.held(file.path, role);
    if (!holds.empty()) out.push_back(LeftFile{file.path, std::move(holds)});
  }
  if (state.configured) {
    std::erase_if(out, [&](const LeftFile& file) {
      return std::ranges::any_of(own, [&](const auto& read) { return read.second == file.path; });
    });
  }
  return out;
}

// A signer for judging marks by value alone, where no key of this installation can be read: it
// signs nothing, and no check it makes is compared with one a record keeps.
std::optional<modelconfig::TokenSigner> value_only_signer() {
  auto key = random::bytes(32);
  if (!key) return std::nullopt;
  return modelconfig::TokenSigner::create(key->view(), "value-only");
}

std::expected<std::string, OperationError> fresh_hex() {
  auto uuid = random::uuid_v4();
  if (!uuid) return std::unexpected(state_prepare_failed());
  std::erase(*uuid, '-');
  return std::move(*uuid);
}

}  // namespace

OperationError writes_disabled_error() {
  return OperationError(ErrorCode::RollbackFailed,
                        "Agent writes are disabled because transaction recovery failed");
}

std::vector<std::string> state_file_names() {
  const std::string_view key_temp = kSigningKeyTempPrefix;
  return {std::string(kJournalFileName), std::string(kSidecarFileName),
          std::string(kSigningKeyFileName),
          std::string(key_temp.substr(1, key_temp.size() - 2))};  // ".token-signing-key-<hex>"
}

std::expected<void, OperationError> ServiceInner::set_signer(const SigningKeyFile& key) {
  auto built = signer_from_key(key);
  if (!built) return std::unexpected(std::move(built.error()));
  key_generation = built->generation();
  signer = std::move(*built);
  return {};
}

std::expected<void, OperationError> ServiceInner::ensure_existing_signer() {
  auto key = load_signing_key(state_dir / kSigningKeyFileName, *os);
  if (!key) return std::unexpected(trust_invalid());
  return set_signer(*key);
}

std::expected<void, OperationError> ServiceInner::ensure_signer() {
  auto loaded = load_or_create_signing_key(state_dir, journal_present(state_dir),
                                           exists_following_links(state_dir / kSidecarFileName), *os);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->set_aside) pending_warning = set_aside_warning(*loaded->set_aside);
  return set_signer(loaded->key);
}

void ServiceInner::publish_withheld() {
  if (!withheld || !signer) return;
  auto snapshot = read_sidecar(*signer, state_dir, key_generation, *os);
  if (!snapshot) return;
  std::vector<contract::withheld::Entry> entries;
  for (const auto& [agent, keys] : snapshot->state.withheld) {
    for (const std::string& digest : keys.keys) {
      entries.push_back({digest, std::string(display_name(agent))});
    }
  }
  withheld->publish(withheld_digest_key(*signer).view(), entries);
}

std::expected<void, OperationError> ServiceInner::writes_allowed() const {
  if (fallback_error) return std::unexpected(*fallback_error);
  if (writes_disabled) return std::unexpected(writes_disabled_error());
  return {};
}

std::expected<void, OperationError> ServiceInner::settle_journal() {
  if (!journal_present(state_dir)) return {};
  (void)ensure_existing_signer();  // without a key the recovery refuses a keyed journal
  if (!recover_locked(signer ? &*signer : nullptr, key_generation, state_dir, *os)) {
    disable_writes();
    return std::unexpected(writes_disabled_error());
  }
  return {};
}

std::expected<std::vector<State>, OperationError> ServiceInner::detect_locked() {
  auto detected = detector.detect(*os, router_base_url);
  if (!detected) {
    return std::unexpected(OperationError(ErrorCode::ConfigInvalid, "Agent detection failed"));
  }
  std::vector<State> states = std::move(*detected);
  const bool pending = journal_present(state_dir);
  std::optional<RecoveryReason> mark;
  if (writes_disabled) {
    mark = RecoveryReason::writes_disabled;
  } else if (pending) {
    mark = RecoveryReason::transaction_recovery_pending;
  }
  if (mark) {
    for (State& state : states) {
      state.recovery.eligible = false;
      if (std::ranges::find(state.recovery.reasons, *mark) == state.recovery.reasons.end()) {
        state.recovery.reasons.push_back(*mark);
      }
    }
  }
  // Without a record to judge by, the files each agent reads are judged by value alone.
  const auto unavailable = [&](CleanupUnavailableReason reason) {
    const bool keyed = ensure_existing_signer() && signer;
    const auto judge = keyed ? std::optional<modelconfig::TokenSigner>() : value_only_signer();
    for (State& state : states) {
      state.cleanup = CleanupState{false, false, reason};
      if (keyed || judge) {
        state.left = marks_read(keyed ? *signer : *judge, state, {}, own_dirs, *os);
      }
    }
    return states;
  };
  struct stat meta {};
  if (::stat((state_dir / kSidecarFileName).c_str(), &meta) != 0) {
    return unavailable(errno == ENOENT ? CleanupUnavailableReason::not_managed
                                       : CleanupUnavailableReason::model_state_invalid);
  }
  if (!ensure_existing_signer() || !signer) {
    return unavailable(CleanupUnavailableReason::model_state_invalid);
  }
  auto snapshot = read_sidecar(*signer, state_dir, key_generation, *os);
  if (!snapshot) return unavailable(CleanupUnavailableReason::model_state_invalid);
  for (State& state : states) {
    const auto entry = snapshot->state.agents.find(state.agent);
    // Without a record, the checks a clean-up kept of the keys and addresses it left.
    LastAppliedAgent unrecorded;
    if (const auto left = snapshot->state.left.find(state.agent);
        left != snapshot->state.left.end()) {
      unrecorded.keys = left->second.keys;
      unrecorded.routers = left->second.routers;
    }
    // What stands in the way where the last write wrote comes after what stands in the way of
    // the agent's own files, as a write finds it.
    if (!state.refusal && entry != snapshot->state.agents.end()) {
      MarkReader last(*signer, state.agent, entry->second, *os);
      state.refusal = records_refusal(state, last, *os);
    }
    state.left = marks_read(*signer, state,
                            entry == snapshot->state.agents.end() ? unrecorded : entry->second,
                            own_dirs, *os);
    if (!snapshot->state.agents.contains(state.agent)) {
      state.cleanup = CleanupState{false, false, CleanupUnavailableReason::not_managed};
    } else if (writes_disabled || pending) {
      state.cleanup = CleanupState{true, false, CleanupUnavailableReason::writes_disabled};
    } else {
      state.cleanup = CleanupState{true, true, std::nullopt};
    }
    // The processes the agent's last write or clean-up left running, while each still runs.
    if (const auto running = snapshot->state.running.find(state.agent);
        running != snapshot->state.running.end()) {
      std::ranges::copy_if(running->second, std::back_inserter(state.running),
                           [&](const AgentProcess& process) { return still_running(*processes, process); });
    }
  }
  return states;
}

std::expected<AgentService, OperationError> AgentService::create(AgentServiceOptions options) {
  if (options.state_dir.empty()) {
    return std::unexpected(
        OperationError(ErrorCode::InvalidParams, "Agent transaction state directory is required"));
  }
  std::vector<stdfs::path> own_dirs = {options.state_dir};
  own_dirs.insert(own_dirs.end(), options.own_dirs.begin(), options.own_dirs.end());
  ServiceInner inner{.preset = std::nullopt,
                     .state_dir = std::move(options.state_dir),
                     .own_dirs = std::move(own_dirs),
                     .router_base_url = std::move(options.router_base_url),
                     .key_generation = {},
                     .detector = std::move(options.detector),
                     .signer = std::nullopt,
                     .writes_disabled = false,
                     .simplify = options.simplify,
                     .fallback_error = std::nullopt,
                     .temporary_home = nullptr,
                     .os = options.os,
                     .processes = options.processes,
                     .withheld = std::move(options.withheld),
                     .pending_warning = std::nullopt};
  if (options.preset) {
    auto text = modelconfig::canonical(*options.preset);
    auto decoded =
        text ? modelconfig::decode_structural(*text)
             : std::expected<modelconfig::Config, ValidationError>(std::unexpected(text.error()));
    if (!decoded) {
      return std::unexpected(
          OperationError(ErrorCode::ModelConfigInvalid, "Agent model preset is invalid"));
    }
    inner.preset = std::move(*decoded);
  }
  AgentService service(std::move(inner));
  {
    std::lock_guard guard(service.mutex_);
    ServiceInner& in = service.inner_;
    auto lock = acquire_transaction_lock(in.state_dir, std::nullopt, *in.os);
    if (!lock) return std::unexpected(std::move(lock.error()));
    remove_crash_temporaries(in);
    if (journal_present(in.state_dir)) {
      if (!prepare_state_dir(in.state_dir, *in.os) ||
          ::chmod(journal_path(in.state_dir).c_str(), 0600) != 0) {
        in.disable_writes();
      } else {
        (void)in.ensure_signer();  // with a journal present this only loads
        if (!recover_locked(in.signer ? &*in.signer : nullptr, in.key_generation, in.state_dir,
                            *in.os)) {
          in.disable_writes();
        }
      }
    }
    // The router refuses the withheld keys from the start, before any operation of this session.
    if (in.withheld && in.ensure_existing_signer()) in.publish_withheld();
  }
  return service;
}

std::expected<std::vector<State>, OperationError> AgentService::detect(Deadline deadline) {
  std::lock_guard guard(mutex_);
  auto lock = acquire_transaction_lock(inner_.state_dir, deadline, *inner_.os);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (deadline_reached(deadline)) return std::unexpected(timeout());
  return inner_.detect_locked();
}

bool AgentService::writes_disabled() {
  std::lock_guard guard(mutex_);
  return inner_.writes_disabled;
}

std::expected<AgentService, OperationError> isolated_service(
    std::optional<OperationError> production_error) {
  std::error_code ec;
  const stdfs::path temp = stdfs::temp_directory_path(ec);
  if (ec) return std::unexpected(state_prepare_failed());
  // An exclusive, private directory: nothing another user prepared is ever used.
  stdfs::path home;
  for (int attempt = 0; attempt < 16 && home.empty(); ++attempt) {
    auto hex = fresh_hex();
    if (!hex) return std::unexpected(std::move(hex.error()));
    stdfs::path candidate = temp / ("quorlane-manager-agent-" + *hex);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      home = std::move(candidate);
    } else if (errno != EEXIST) {
      return std::unexpected(state_prepare_failed());
    }
  }
  if (home.empty()) return std::unexpected(state_prepare_failed());
  std::shared_ptr<const void> removal(nullptr, [home](const void*) {
    std::error_code ignored;
    stdfs::remove_all(home, ignored);
  });
  auto service = AgentService::create(AgentServiceOptions{.preset = std::nullopt,
                                                          .state_dir = home / "state",
                                                          .detector = Detector::isolated(home),
                                                          .simplify = false});
  if (!service) return std::unexpected(std::move(service.error()));
  service->inner_.fallback_error = std::move(production_error);
  service->inner_.temporary_home = std::move(removal);
  return service;
}

}  // namespace quorlane::agent
