#include "manager/agent/located.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <ranges>
#include <utility>

#include "common/json_secret.h"
#include "manager/agent/detect.h"
#include "manager/agent/marks.h"
#include "manager/agent/paths.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "manager/agent/render.h"
#include "manager/agent/replaced.h"
#include "manager/agent/revision.h"
#include "manager/agent/toml.h"

namespace quorlane::agent {

namespace {

// As many links as the system follows on one path before it calls it a loop.
constexpr int kMaxLinks = 40;

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string parent_of(const std::string& path) {
  const auto at = path.rfind('/');
  if (at == std::string::npos || at == 0) return "/";
  return path.substr(0, at);
}

// Whether `path` is `folder` or lies within it (both absolute, cleaned).
bool within(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() &&
                            path[folder.size()] == '/');
}

void push_names(std::deque<std::string>& names, std::string_view path, bool front) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  if (front) {
    names.insert(names.begin(), parts.begin(), parts.end());
  } else {
    names.insert(names.end(), parts.begin(), parts.end());
  }
}

std::optional<std::uint64_t> device_of(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

}  // namespace

Way follow_path(std::string_view given) {
  Way out;
  std::deque<std::string> names;
  std::string real = "/";
  if (!given.starts_with('/')) {
    std::error_code error;
    const std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) return out;
    real = cwd.native();
  }
  push_names(names, given, false);
  // The links being followed: each with how many names were still to come when it was taken, so
  // that it is left once its target has been walked.
  struct Taken {
    std::string link;
    std::size_t until;
  };
  std::vector<Taken> taken;
  int links = 0;
  const auto rest = [&](std::string at) {
    for (const std::string& name : names) at = joined(at, name);
    return clean_path(at);
  };
  // A link taken is left once its target has been walked: it led where the walk is then.
  const auto leave = [&] {
    out.led.push_back(real);
    taken.pop_back();
  };
  // Links whose target could not be walked to its end led to `place`, which is not there.
  const auto unfinished = [&](const std::string& place) {
    if (!taken.empty()) out.link = taken.back().link;
    for (std::size_t i = 0; i < taken.size(); ++i) out.led.push_back(place);
  };
  while (!names.empty()) {
    while (!taken.empty() && names.size() <= taken.back().until) leave();
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      real = parent_of(real);
      continue;
    }
    const std::string at = joined(real, name);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      const bool absent = errno == ENOENT;
      if (absent && names.empty()) {  // a file still to be created, in a folder that is
        out.end = Way::End::file;
        out.real = at;
        unfinished(at);
        return out;
      }
      out.end = absent ? Way::End::missing : Way::End::blocked;
      out.real = rest(at);
      if (out.end == Way::End::missing) {
        out.missing = at;
        out.nearest = real;
        unfinished(at);
      }
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        out.end = Way::End::loop;
        out.link = at;
        out.real = clean_path(given);
        return out;
      }
      std::error_code error;
      const std::filesystem::path target = std::filesystem::read_symlink(at, error);
      if (error || target.empty()) {
        out.end = Way::End::blocked;
        out.real = rest(at);
        return out;
      }
      taken.push_back(Taken{at, names.size()});
      push_names(names, target.native(), true);
      if (target.is_absolute()) real.assign(1, '/');
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !names.empty()) {
      out.end = Way::End::blocked;
      out.real = rest(at);
      return out;
    }
    real = at;
  }
  while (!taken.empty()) leave();
  out.end = Way::End::file;
  out.real = real;
  out.exists = true;
  return out;
}

std::optional<OperationError> way_refusal(const Way& way, const std::string& path) {
  if (way.end == Way::End::loop) return link_loop_error(path);
  if (way.end == Way::End::missing && !way.link.empty()) {
    return folder_away_error(path_text(way.link), path_text(way.missing));
  }
  return std::nullopt;
}

namespace {

// The nearest folder that exists on a way: the file's own folder, or the one before the place
// that is not there. Nothing for a way that cannot be followed.
std::optional<std::string> nearest_folder(const Way& way) {
  if (way.end == Way::End::file) return parent_of(way.real);
  if (way.end == Way::End::missing) return way.nearest;
  return std::nullopt;
}

}  // namespace

std::optional<Storage> storage_of(const std::string& path) {
  auto nearest = nearest_folder(follow_path(path));
  if (!nearest) return std::nullopt;
  std::string folder = std::move(*nearest);
  const auto device = device_of(folder);
  if (!device) return std::nullopt;
  while (folder != "/") {
    const std::string up = parent_of(folder);
    if (device_of(up) != device) break;
    folder = up;
  }
  return Storage{*device, path_text(folder)};
}

std::string recorded_place(const LastAppliedFile& recorded) {
  if (recorded.written_at && !same_file_path(recorded.path, *recorded.written_at)) {
    return *recorded.written_at;
  }
  return recorded.path;
}

bool reads_at(const std::string& path, const LastAppliedFile& recorded) {
  if (path.empty()) return false;
  const std::string spelled = clean_path(path);
  const std::string led = located_path(path);
  for (const std::string* place :
       {&recorded.path, recorded.written_at ? &*recorded.written_at : nullptr}) {
    if (place != nullptr && (clean_path(*place) == spelled || clean_path(*place) == led)) {
      return true;
    }
  }
  return false;
}

namespace {

OperationError storage_away_error(const std::string& recorded, const std::string& root) {
  return pair_error(std::string(kStorageAway), recorded, root, kMountedStorageRule);
}

}  // namespace

std::optional<OperationError> record_refusal(const LastAppliedFile& recorded, bool reads_there) {
  // The place the file is looked for, then the recorded path through the user's links as they
  // are now, each followed once.
  const std::string at = recorded_place(recorded);
  std::vector<std::pair<std::string, Way>> ways = {{at, follow_path(at)}};
  if (at != recorded.path) ways.emplace_back(recorded.path, follow_path(recorded.path));
  for (const auto& [path, way] : ways) {
    if (way.end == Way::End::loop) return link_loop_error(recorded.path);
    if (way.end == Way::End::file && way.exists) return std::nullopt;
  }
  if (!recorded.storage) {
    // Written before the file system was recorded: a link on the way that leads to nothing.
    for (const auto& [path, way] : ways) {
      if (auto away = way_refusal(way, path)) return away;
    }
    return std::nullopt;
  }
  const Way& way = ways.back().second;
  const auto nearest = nearest_folder(way);
  if (!nearest) return std::nullopt;
  const auto device = device_of(*nearest);
  // The file system written is there: the file was moved or removed on it, gone for good.
  if (!device || *device == recorded.storage->device) return std::nullopt;
  const std::string& root = recorded.storage->root;
  const std::string missing = path_text(way.missing);
  // A link that leads where the file system was mounted, or into it, or toward that place while
  // it is not there itself.
  const bool linked = std::ranges::any_of(way.led, [&](const std::string& place) {
    const std::string text = path_text(place);
    return within(text, root) || (way.end == Way::End::missing && text == missing &&
                                  within(root, text));
  });
  if (!linked && !reads_there) return std::nullopt;  // nothing of the user's leads there now
  if (within(path_text(*nearest), root)) return storage_away_error(recorded.path, root);
  if (way.end == Way::End::missing && within(root, missing)) {
    if (auto away = way_refusal(way, recorded.path)) return away;
    return storage_away_error(recorded.path, root);
  }
  return std::nullopt;
}

std::optional<OperationError> records_refusal(const State& state, const LastAppliedAgent& entry) {
  for (const LastAppliedFile& file : entry.files) {
    const std::string& path = file.role == "auth" ? state.auth_path : state.path;
    if (auto refused = record_refusal(file, reads_at(path, file))) return refused;
  }
  return std::nullopt;
}

std::optional<OperationError> standing_refusal(const State& state, const LastAppliedAgent* entry,
                                               bool cleanup) {
  if (auto absolute = absolute_variable(state); !absolute) return std::move(absolute.error());
  // In a clean-up, the agent's own file at a place a record names, which the record finds gone
  // for good (moved or removed on its own file system), is the record's to drop.
  const auto gone = [&](const std::string& path) {
    if (!cleanup || entry == nullptr) return false;
    return std::ranges::any_of(entry->files, [&](const LastAppliedFile& file) {
      return reads_at(path, file) && !record_refusal(file, true);
    });
  };
  for (const std::string* path : {&state.path, &state.auth_path}) {
    if (path->empty()) continue;
    auto refused = way_refusal(follow_path(*path), *path);
    if (refused && !gone(*path)) return refused;
  }
  // An administrator's layer that sends the agent elsewhere leaves a write nothing to do; the
  // clean-up still takes out what an earlier write left.
  if (!cleanup) {
    if (auto above = layer_refusal(state.agent, state.reads.above)) return above;
  }
  return entry == nullptr ? std::nullopt : records_refusal(state, *entry);
}

bool as_written(const modelconfig::TokenSigner& signer, const LastAppliedFile& recorded,
                std::string_view content) {
  const auto mac =
      signer.revision_mac(modelconfig::kAgentFileKind, clean_path(recorded.path), content);
  return mac && *mac == recorded.revision_mac;
}

namespace {

// Whether a file a write left found, when it is a regular file (or one that cannot be
// examined): a link or anything else in its place since is no longer that file.
bool still_there(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return S_ISREG(st.st_mode);
}

bool regular_file(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<WrittenNow, OperationError> written_files_now(const modelconfig::TokenSigner& signer,
                                                            Agent agent,
                                                            const LastAppliedAgent& entry,
                                                            const CurrentFiles& current,
                                                            std::span<const std::string> merged,
                                                            fs::Os& os) {
  WrittenNow out;
  MarkReader marks(signer, agent, entry, os);
  const MarkReader::Copy home = marks.copy_of_write(current);
  const auto reading = [&](std::string_view role) {
    const auto found = current.find(role);
    return found == current.end() ? std::string() : found->second;
  };
  // The agent's configuration, elsewhere, holds this system's router address or provider as a
  // write left them: where the file the write wrote is gone, it is that file, moved, whatever key
  // the user put in since. (Codex's auth.json beside it moved with it only when the two carry the
  // write as one home: a key of the user's there may be their own sign-in.)
  const std::string config_now = reading("config");
  const bool routed = regular_file(config_now) && (marks.router(config_now, "config") ||
                                                   marks.provider(config_now, "config"));
  const auto found = [&](std::size_t record, std::string path, WrittenFile::Is is) {
    out.files.push_back(WrittenFile{record, std::move(path), is});
  };
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const LastAppliedFile& recorded = entry.files[i];
    const std::string at = recorded_place(recorded);
    const std::string now = reading(recorded.role);
    if (auto refused = record_refusal(recorded, reads_at(now, recorded))) {
      return std::unexpected(std::move(*refused));
    }
    const bool there = still_there(at);
    // A link in the recorded place that leads to the file the agent reads leaves that file at the
    // recorded place.
    const bool elsewhere = regular_file(now) && !(there && same_file_path(now, at));
    if (there) {
      if (!elsewhere || home != MarkReader::Copy::yes) {
        found(i, at, WrittenFile::Is::recorded);
      } else if (!marks.carries_any(recorded, at)) {
        // A new file of the user's at the recorded place; the written one moved.
        found(i, now, WrittenFile::Is::moved);
      } else {
        found(i, at, WrittenFile::Is::recorded);
        found(i, now, WrittenFile::Is::copy);
      }
      continue;
    }
    if (elsewhere &&
        (home == MarkReader::Copy::yes || (routed && recorded.role == "config"))) {
      found(i, now, WrittenFile::Is::moved);
      continue;
    }
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The file the write wrote, moved and linked back, where the agent does not read it now.
      const std::string led = located_path(at);
      CurrentFiles linked = current;
      linked.insert_or_assign(recorded.role, led);
      if (regular_file(led) && marks.copy_of_write(linked) == MarkReader::Copy::yes) {
        found(i, led, WrittenFile::Is::moved);
        continue;
      }
      // A record of an earlier build, which kept no MAC of the router or the key, cannot tell
      // the file a link leads to from one of the user's: it stays the recorded file, which the
      // clean-up refuses to follow.
      if (entry.written.empty()) {
        found(i, at, WrittenFile::Is::recorded);
        continue;
      }
    }
    found(i, at, WrittenFile::Is::nowhere);
  }
  const auto planned = [&](const std::string& path) {
    return std::ranges::any_of(out.files, [&](const WrittenFile& file) {
      return file.is != WrittenFile::Is::nowhere && same_file_path(file.path, path);
    });
  };
  // The other files the agent merges its configuration from: a copy of the written one among
  // them (judged with the agent's file of the other role, Codex's auth.json) is cleaned too.
  const LastAppliedFile* config = record_of(entry, "config");
  std::vector<std::pair<std::string, std::string>> reads;  // role, path: the configuration first
  for (const auto& [role, path] : current | std::views::reverse) reads.emplace_back(role, path);
  for (const std::string& other : merged) {
    reads.emplace_back("config", other);
    if (config == nullptr || !regular_file(other) || planned(other)) continue;
    CurrentFiles with = current;
    with.insert_or_assign("config", other);
    if (marks.copy_of_write(with) == MarkReader::Copy::yes) {
      found(static_cast<std::size_t>(config - entry.files.data()), other, WrittenFile::Is::copy);
    }
  }
  // Every other file the agent reads that holds a mark of this system's is left as it is, named.
  // A key the record cannot tell counts where the home it is in points at the router.
  for (const auto& [role, path] : reads) {
    if (!regular_file(path) || planned(path) ||
        std::ranges::find(out.left, path, &LeftFile::path) != out.left.end()) {
      continue;
    }
    std::vector<Mark> holds = marks.held(path, role);
    if (home == MarkReader::Copy::unknown && role == marks_of(agent).key.role &&
        std::ranges::find(holds, Mark::key) == holds.end() && !marks.key(path, role)) {
      holds.push_back(Mark::key);
      std::ranges::sort(holds);
    }
    if (!holds.empty()) out.left.push_back(LeftFile{path, std::move(holds)});
  }
  return out;
}

}  // namespace quorlane::agent
