#include "manager/agent/located.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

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

std::optional<std::uint64_t> device_of(const std::string& folder, fs::Os& os) {
  struct stat st {};
  if (os.stat(folder.c_str(), &st) != 0) return std::nullopt;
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

namespace {

// The device number as the kernel encodes it for a file system that makes its identity of it
// (FAT, exFAT, XFS): such an identity tells no more than the number does.
std::uint64_t kernel_device_number(dev_t device) {
  const std::uint64_t major = ::major(device);
  const std::uint64_t minor = ::minor(device);
  return (minor & 0xff) | (major << 8) | ((minor & ~std::uint64_t{0xff}) << 12);
}

// The source and root of the mount `id` in /proc/self/mountinfo, whatever the source: whether it
// tells one volume from another is `same_volume`'s to judge.
std::string mount_source(std::uint64_t id, fs::Os& os) {
  const fs::Path mountinfo = "/proc/self/mountinfo";
  auto fd = fs::open(mountinfo, O_RDONLY, 0, os);
  if (!fd) return {};
  auto bytes = fs::read_all(fd->get(), 4 * 1024 * 1024, 0, mountinfo, os);
  if (!bytes) return {};
  const std::string_view text = bytes->view();
  const std::string prefix = std::to_string(id) + ' ';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(prefix)) continue;
    // id parent major:minor root mount-point options [optional fields] - type source options
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t next = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, next - at));
      at = next + 1;
    }
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 4 || fields.end() - dash < 3) return {};
    const std::string_view source = *(dash + 2);
    if (source.empty()) return {};
    return std::string(source) + ' ' + std::string(fields[3]);
  }
  return {};
}

}  // namespace

VolumeIdentity volume_at(const std::string& folder, fs::Os& os) {
  VolumeIdentity out;
  struct stat st {};
  if (os.stat(folder.c_str(), &st) != 0) return out;
  struct statfs system {};
  if (os.statfs(folder.c_str(), &system) == 0) {
    const std::uint64_t id = static_cast<std::uint32_t>(system.f_fsid.__val[0]) |
                             std::uint64_t{static_cast<std::uint32_t>(system.f_fsid.__val[1])}
                                 << 32;
    if (id != 0 && id != kernel_device_number(st.st_dev)) {
      out.fsid = fmt::format("{:x}:{:016x}", static_cast<std::uint64_t>(system.f_type), id);
    }
  }
  struct statx more {};
  if (os.statx(folder.c_str(), STATX_BTIME | STATX_MNT_ID, &more) == 0) {
    if ((more.stx_mask & STATX_BTIME) != 0 &&
        (more.stx_btime.tv_sec != 0 || more.stx_btime.tv_nsec != 0)) {
      out.born = fmt::format("{}.{:09}", more.stx_btime.tv_sec, more.stx_btime.tv_nsec);
    }
    if ((more.stx_mask & STATX_MNT_ID) != 0) out.source = mount_source(more.stx_mnt_id, os);
  }
  return out;
}

std::optional<bool> same_volume(const VolumeIdentity& written, const VolumeIdentity& now) {
  bool told = false;
  for (const auto& [x, y] :
       {std::pair{&written.fsid, &now.fsid}, std::pair{&written.born, &now.born}}) {
    if (x->empty() || y->empty()) continue;
    if (*x != *y) return false;
    told = true;
  }
  // The mount's source tells only where neither the identity nor the birth time does: a drive
  // back at another device node is the same file system.
  if (told) return true;
  if (written.source.empty() || now.source.empty()) return std::nullopt;
  const auto split = [](std::string_view source) {
    const std::size_t space = std::min(source.find(' '), source.size());
    return std::pair{source.substr(0, space), source.substr(space)};
  };
  const auto [was, was_root] = split(written.source);
  const auto [is, is_root] = split(now.source);
  if (was_root != is_root) return false;
  // Folders in /dev/shm are the user's, and may be served as a FUSE volume.
  const auto device_node = [](std::string_view name) {
    return name.starts_with("/dev/") && !name.starts_with("/dev/shm/");
  };
  if (device_node(was) && device_node(is)) return std::nullopt;
  if (was != is) return false;
  if (was.find_first_of("/:") != std::string_view::npos) return true;
  return std::nullopt;
}

std::optional<Storage> storage_of(const std::string& path, fs::Os& os) {
  auto nearest = nearest_folder(follow_path(path));
  if (!nearest) return std::nullopt;
  std::string folder = std::move(*nearest);
  const auto device = device_of(folder, os);
  if (!device) return std::nullopt;
  while (folder != "/") {
    const std::string up = parent_of(folder);
    if (device_of(up, os) != device) break;
    folder = up;
  }
  return Storage{*device, path_text(folder), volume_at(folder, os)};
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

bool regular_file(std::string_view path) {
  struct stat st {};
  return !path.empty() && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

OperationError storage_away_error(const std::string& recorded, const std::string& root) {
  return pair_error(std::string(kStorageAway), recorded, root, kMountedStorageRule);
}


// Whether the file system a write wrote on is mounted where it was, and is the same: yes, no, or
// nothing (nothing tells it from another volume there, or nothing is there). Its identity where
// the record has one (`same_volume`); the device number for a record written before identities
// were kept, as it was judged then. The root file system is always where it was.
std::optional<bool> mounted_where_it_was(const Storage& storage, fs::Os& os) {
  if (storage.root == "/") return true;
  if (!storage.identity) return device_of(storage.root, os) == storage.device;
  return same_volume(*storage.identity, volume_at(storage.root, os));
}

// Whether the file at `path` holds a content a write of this system left in `recorded`, unedited
// since.
bool left_unedited(MarkReader& last, const LastAppliedFile& recorded, const std::string& path) {
  const secret::Bytes* bytes = last.content(path);
  return bytes != nullptr && last.unedited(recorded, bytes->view());
}

RecordedNow away(OperationError refusal) { return {RecordedNow::Away{std::move(refusal)}}; }

}  // namespace

RecordedNow recorded_now(const LastAppliedFile& recorded, const std::string& reads,
                         MarkReader& last, fs::Os& os) {
  // The place the file is looked for, then the recorded path through the user's links as they
  // are now, each followed once.
  const std::string at = recorded_place(recorded);
  std::vector<std::pair<std::string, Way>> ways = {{at, follow_path(at)}};
  if (at != recorded.path) ways.emplace_back(recorded.path, follow_path(recorded.path));
  for (const auto& [path, way] : ways) {
    if (way.end == Way::End::loop) return away(link_loop_error(recorded.path));
  }
  const Way& written = ways.front().second;
  const bool found = written.end == Way::End::file && written.exists;
  // A record of a build that kept no identity of the file system takes the file found at its
  // place for the written one, as that build did.
  if (found && (!recorded.storage || !recorded.storage->identity)) {
    return {RecordedNow::There{written.real}};
  }
  if (!recorded.storage) {
    // Written before the file system was recorded: away while a link on the way to it, or on the
    // way to the agent's own file, leads to nothing.
    if (!reads.empty()) ways.emplace_back(reads, follow_path(reads));
    for (const auto& [path, way] : ways) {
      if (auto refused = way_refusal(way, path)) return away(std::move(*refused));
    }
    return {RecordedNow::Gone{}};
  }
  const std::string& root = recorded.storage->root;
  const std::optional<bool> same = mounted_where_it_was(*recorded.storage, os);
  // A file found at its place is the written one on the volume written; where nothing tells
  // that volume from another, only when a write of this system left it as it is. On another
  // volume it is that volume's, whatever it holds.
  if (found && (same == true || (!same && left_unedited(last, recorded, written.real)))) {
    return {RecordedNow::There{written.real}};
  }
  const bool mounted = same == true;
  // A link on the way that leads to nothing is the user's to remove, unless it leads to the
  // folder the file was written in (or one above it), removed on the file system written.
  const std::string written_in = clean_path(recorded.written_at.value_or(recorded.path));
  const auto link_away = [&]() -> std::optional<OperationError> {
    for (const auto& [path, way] : ways) {
      if (way.end != Way::End::missing || way.link.empty()) continue;
      if (mounted && within(written_in, way.missing)) continue;
      return way_refusal(way, recorded.path);
    }
    return std::nullopt;
  };
  // The file system written is there: the file was moved or removed on it.
  if (mounted) {
    if (auto refused = link_away()) return away(std::move(*refused));
    return {RecordedNow::Gone{}};
  }
  // Another volume in its place (holding files or not), none, or nothing that tells: away while
  // the user still leads there (a link on the way leads where that file system was mounted or
  // into it, or toward that place while it is not there itself; or the agent reads its file at
  // the recorded place) and the way reaches that place.
  const Way& way = ways.back().second;
  const std::string missing = path_text(way.missing);
  const bool linked = std::ranges::any_of(way.led, [&](const std::string& place) {
    const std::string text = path_text(place);
    return within(text, root) || (way.end == Way::End::missing && text == missing &&
                                  within(root, text));
  });
  if (linked || reads_at(reads, recorded)) {
    const auto nearest = nearest_folder(way);
    if (nearest && within(path_text(*nearest), root)) {
      return away(storage_away_error(recorded.path, root));
    }
    if (way.end == Way::End::missing && within(root, missing)) {
      if (auto refused = way_refusal(way, recorded.path)) return away(std::move(*refused));
      return away(storage_away_error(recorded.path, root));
    }
  }
  if (auto refused = link_away()) return away(std::move(*refused));
  // Nothing of the user's leads there any more.
  return {RecordedNow::Gone{}};
}

std::optional<OperationError> records_refusal(const State& state, MarkReader& last,
                                              fs::Os& os) {
  for (const LastAppliedFile& file : last.entry().files) {
    const std::string& path = file.role == "auth" ? state.auth_path : state.path;
    RecordedNow now = recorded_now(file, path, last, os);
    if (auto* refused = std::get_if<RecordedNow::Away>(&now.is)) return std::move(refused->refusal);
  }
  return std::nullopt;
}

std::optional<OperationError> standing_refusal(const State& state, MarkReader* last,
                                               bool cleanup, fs::Os& os,
                                               std::string_view router_base_url) {
  if (auto absolute = absolute_variable(state); !absolute) return std::move(absolute.error());
  // In a clean-up, the agent's own file at a place a record names, which the record finds gone
  // (moved or removed on its own file system, or out of the user's reach), is the record's to
  // drop.
  const auto gone = [&](const std::string& path) {
    if (!cleanup || last == nullptr) return false;
    return std::ranges::any_of(last->entry().files, [&](const LastAppliedFile& file) {
      return reads_at(path, file) &&
             std::holds_alternative<RecordedNow::Gone>(recorded_now(file, path, *last, os).is);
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
    if (auto above = layer_refusal(state.agent, state.reads.above, router_base_url)) return above;
  }
  return last == nullptr ? std::nullopt : records_refusal(state, *last, os);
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
  // the user put in since. Codex's home is judged as one: the auth.json beside it moved with it
  // when it holds a key of ours, whatever the user did to the provider entry (a key of the user's
  // there may be their own sign-in, and stays theirs).
  const std::string config_now = reading("config");
  const bool routed = regular_file(config_now) && (marks.router(config_now, "config") ||
                                                   marks.provider(config_now, "config"));
  const auto moved_with_home = [&](const LastAppliedFile& recorded, const std::string& now) {
    if (home == MarkReader::Copy::yes || (routed && recorded.role == "config")) return true;
    const MarkPlace& key = marks_of(agent).key;
    return routed && recorded.role == key.role && key.role != "config" &&
           marks.key(now, key.role) == true;
  };
  const auto found = [&](std::size_t record, std::string path, WrittenFile::Is is) {
    out.files.push_back(WrittenFile{record, std::move(path), is});
  };
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const LastAppliedFile& recorded = entry.files[i];
    const std::string at = recorded_place(recorded);
    const std::string now = reading(recorded.role);
    RecordedNow where = recorded_now(recorded, now, marks, os);
    if (auto* refused = std::get_if<RecordedNow::Away>(&where.is)) {
      return std::unexpected(std::move(refused->refusal));
    }
    // A file at the recorded place while the written one is gone is another volume's, where
    // nothing of the user's leads any more: not the written one.
    const bool there = still_there(at) && !(std::holds_alternative<RecordedNow::Gone>(where.is) &&
                                            regular_file(at));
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
    if (elsewhere && moved_with_home(recorded, now)) {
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
