#include "manager/agent/located.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ranges>
#include <utility>

#include "manager/agent/detect.h"
#include "manager/agent/marks.h"
#include "manager/agent/paths.h"
#include "manager/agent/reads.h"
#include "manager/agent/recovery.h"
#include "manager/agent/volume.h"
#include "manager/agent/walk.h"

namespace quorlane::agent {

namespace {

RecordedNow away(OperationError refusal) { return {RecordedNow::Away{std::move(refusal)}}; }

RecordedNow gone(RecordedNow::Gone::Why why) { return {RecordedNow::Gone{why}}; }

// The ways to a recorded file, each followed once: the place it is looked for (`written`), then
// the recorded path through the user's links as they are now (`now`; the same way when the two
// are one).
struct Ways {
  std::vector<std::pair<std::string, Way>> all;
  const Way& written() const { return all.front().second; }
  const Way& now() const { return all.back().second; }
};

Ways ways_to(const LastAppliedFile& recorded, fs::Os& os) {
  const std::string at = recorded_place(recorded, os);
  Ways ways{{{at, follow_path(at, os)}}};
  if (at != recorded.path) ways.all.emplace_back(recorded.path, follow_path(recorded.path, os));
  return ways;
}

// What is at the place written, on a volume nothing tells from the one written, mounted at `place`
// (or beneath a folder bound there that the record does not tell of, showing `shows`): the file
// found there, if any, and what the system reports of that mount now.
RecordedNow untold(const LastAppliedFile& recorded, const Way& written, MarkReader& last,
                   const std::string& place, fs::Os& os, std::string shows = {}) {
  UntoldFile asked{recorded.path, place, UntoldFile::Is::missing, mount_seen(place, os),
                   std::move(shows)};
  if (written.end == Way::End::file && written.exists) {
    const secret::Bytes* bytes = last.content(written.real);
    asked.is = bytes != nullptr && as_written(last.signer(), recorded, bytes->view())
                   ? UntoldFile::Is::as_written
                   : UntoldFile::Is::changed;
  }
  OperationError refusal = untold_refusal(asked);
  return {RecordedNow::Untold{clean_path(written.real), std::move(asked.place), asked.is,
                              std::move(asked.seen), std::move(asked.shows), std::move(refusal)}};
}

// Whether the record tells the mounts there were on the way when the write wrote: a build that
// noted neither the mount written nor its source found the file system's top where the device
// number changes, above every folder of it bound over another, so that such a bind made at the
// write and one made since look the same in its record.
bool tells_mounts(const Storage& storage) {
  const std::optional<VolumeIdentity>& noted = storage.identity;
  return noted && (!noted->mount.empty() || !noted->source.empty());
}

// A volume mounted on the very way written, within the file system written (a vault over the
// folder written, or another folder of the same file system bound over it, no link changed): what
// is found there is that volume's, and the written file, if still there, lies beneath it. A folder
// bound onto itself shows the very folder written: it is the same place. The innermost mount that
// covers is named. Where none does, the innermost folder that nothing tells is a mount, or that is
// a folder of the file system written bound there while the record does not tell the mounts of
// the write (`tells_mounts`), is asked about.
std::optional<RecordedNow> covering(const LastAppliedFile& recorded, const Way& written,
                                    MarkReader& last, fs::Os& os) {
  const Storage& storage = *recorded.storage;
  const auto nearest = nearest_folder(written);
  if (!nearest || !within(clean_path(recorded_place(recorded, os)), *nearest)) return std::nullopt;
  const auto written_on = [&](const std::string& folder) {
    struct stat st {};
    return os.stat(folder.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) ==
                                                    storage.device;
  };
  std::optional<std::pair<std::string, bool>> asked_at;  // the folder, and whether it is bound
  for (std::string at = path_text(*nearest); at != storage.root && at != "/" &&
                                             within(at, storage.root);
       at = parent_of(at)) {
    const Answer over = mount_point(at, os);
    if (over == Answer::yes && (tells_mounts(storage) || !written_on(at))) {
      return away(pair_error(std::string(kStorageCovered), recorded.path, at, kCoveredStorageRule));
    }
    if (over != Answer::no && !asked_at) asked_at.emplace(at, over == Answer::yes);
  }
  if (!asked_at) return std::nullopt;
  const auto& [at, bound] = *asked_at;
  return untold(recorded, written, last, at, os, bound ? mount_shows(at, os) : std::string());
}

// A link on the way that leads to nothing is the user's to remove, unless it leads to the folder
// the file was written in (or one above it), removed on the file system written (`mounted`).
std::optional<OperationError> link_away(const Ways& ways, const LastAppliedFile& recorded,
                                        bool mounted) {
  const std::string written_in = clean_path(recorded.written_at.value_or(recorded.path));
  for (const auto& [path, way] : ways.all) {
    if (way.end != Way::End::missing || way.link.empty()) continue;
    if (mounted && within(written_in, way.missing)) continue;
    return way_refusal(way, recorded.path);
  }
  return std::nullopt;
}

// Whether the user still leads to where the file system written (mounted at `root`) was: a link
// on the way leads there or into it, or toward that place while it is not there itself; or the
// agent reads its file at the recorded place (`reads`).
bool led_there(const Way& way, const std::string& root, const std::string& reads,
               const LastAppliedFile& recorded, fs::Os& os) {
  const std::string missing = path_text(way.missing);
  return reads_at(reads, recorded, os) ||
         std::ranges::any_of(way.led, [&](const std::string& place) {
           const std::string text = path_text(place);
           return within(text, root) ||
                  (way.end == Way::End::missing && text == missing && within(root, text));
         });
}

// A file not at the place of a record written before the file system was recorded: away while a
// link on the way to it, or on the way to the agent's own file (`reads`), leads to nothing.
RecordedNow without_storage(Ways ways, const std::string& reads, fs::Os& os) {
  if (!reads.empty()) ways.all.emplace_back(reads, follow_path(reads, os));
  for (const auto& [path, way] : ways.all) {
    if (auto refused = way_refusal(way, path)) return away(std::move(*refused));
  }
  return gone(RecordedNow::Gone::Why::removed);
}

// Whether the folder at `folder` is the one the recorded file was written in, by the identity the
// record keeps: yes; no (another folder, or none there); or nothing tells (it cannot be examined).
// The same volume may come back under another device number: the same inode on the volume
// written, mounted where it was, is that folder.
Answer written_folder_at(const std::string& folder, const LastAppliedFile& recorded, fs::Os& os) {
  const FolderIdentity& written = *recorded.folder;
  struct stat st {};
  if (os.stat(folder.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? Answer::no : Answer::untold;
  }
  if (!S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != written.inode) {
    return Answer::no;
  }
  if (static_cast<std::uint64_t>(st.st_dev) == written.device) return Answer::yes;
  const std::optional<Storage>& storage = recorded.storage;
  struct stat top {};
  const bool renumbered = storage && storage->identity &&
                          os.stat(storage->root.c_str(), &top) == 0 && top.st_dev == st.st_dev &&
                          mounted_where_it_was(*storage, os) == Answer::yes;
  return renumbered ? Answer::yes : Answer::no;
}

// Where the folder a recorded file was written in is now, by the identity the record keeps: at
// the recorded place (or nothing tells otherwise, or the record keeps no identity); in the folder
// of one of `sought`, the agent's files as it or one of its sessions names them; or neither.
struct WrittenFolder {
  enum class Is { in_place, elsewhere, unreached };
  Is is = Is::in_place;
  std::string folder = {};
};

WrittenFolder written_folder_now(const LastAppliedFile& recorded,
                                 std::span<const std::string> sought, fs::Os& os) {
  if (!recorded.folder) return {};
  const std::string place = located_folder(recorded_place(recorded, os), os);
  if (written_folder_at(place, recorded, os) != Answer::no) return {};
  for (const std::string& path : sought) {
    std::string folder = located_folder(path, os);
    if (written_folder_at(folder, recorded, os) == Answer::yes) {
      return {WrittenFolder::Is::elsewhere, std::move(folder)};
    }
  }
  return {WrittenFolder::Is::unreached};
}

// Where a written folder moved since is looked for: where the agent's files lead, as this
// application's environment names them, then as its running sessions name them.
std::vector<std::string> sought_places(const CurrentFiles& current, std::span<const std::string> sessions) {
  std::vector<std::string> sought;
  for (const auto& [role, path] : current) sought.push_back(path);
  sought.insert(sought.end(), sessions.begin(), sessions.end());
  return sought;
}

}  // namespace

OperationError untold_refusal(const UntoldFile& asked) {
  if (!asked.shows.empty()) {
    return pair_error(std::string(kMountUntold), asked.path, asked.place, kIdentifiableMountRule);
  }
  return pair_error(std::string(kStorageUntold), asked.path, asked.place,
                    kIdentifiableStorageRule);
}

std::string_view untold_name(UntoldFile::Is is) {
  switch (is) {
    case UntoldFile::Is::as_written: return "as_written";
    case UntoldFile::Is::changed: return "changed";
    case UntoldFile::Is::missing: break;
  }
  return "missing";
}

RecordedNow recorded_now(const LastAppliedFile& recorded, const std::string& reads,
                         MarkReader& last, fs::Os& os) {
  // The way: links that loop out of reach; a place that cannot be examined is no evidence that
  // the file is gone (the clean-up refuses it where it cannot read it).
  const Ways ways = ways_to(recorded, os);
  for (const auto& [path, way] : ways.all) {
    if (way.end == Way::End::loop) return away(link_loop_error(recorded.path));
  }
  const Way& written = ways.written();
  if (written.end == Way::End::unexamined) return {RecordedNow::There{clean_path(written.real)}};
  const bool found = written.end == Way::End::file && written.exists;
  // A record of a build that kept no identity of the file system takes a file found at its
  // place for the written one, as that build did; one that kept only the device number is judged
  // by it below.
  if (!recorded.storage || !recorded.storage->identity) {
    if (found) return {RecordedNow::There{clean_path(written.real)}};
    if (!recorded.storage) return without_storage(ways, reads, os);
  }
  // What covers it.
  if (auto covered = covering(recorded, written, last, os)) return std::move(*covered);
  // The volume at the place written.
  const std::string& root = recorded.storage->root;
  const Answer same = mounted_where_it_was(*recorded.storage, os);
  if (same == Answer::yes) {
    // The file there is the written one; missing, it was moved or removed on the file system
    // written, unless a link on the way leads to nothing.
    if (found) return {RecordedNow::There{clean_path(written.real)}};
    if (auto refused = link_away(ways, recorded, true)) return away(std::move(*refused));
    return gone(RecordedNow::Gone::Why::removed);
  }
  // Another volume in its place (holding files or not), none, or one nothing tells from it
  // (`mount_point`: a volume is mounted there): out of reach while the user still leads there and
  // the way reaches that place.
  const bool untold_there = same == Answer::untold && mount_point(root, os) != Answer::no;
  const auto storage_away = [&] {
    if (untold_there) return untold(recorded, written, last, root, os);
    return away(pair_error(std::string(kStorageAway), recorded.path, root, kMountedStorageRule));
  };
  const Way& way = ways.now();
  if (led_there(way, root, reads, recorded, os)) {
    const auto nearest = nearest_folder(way);
    if (nearest && within(path_text(*nearest), root)) return storage_away();
    if (way.end == Way::End::missing && within(root, path_text(way.missing))) {
      if (auto refused = way_refusal(way, recorded.path)) return away(std::move(*refused));
      return storage_away();
    }
  }
  if (auto refused = link_away(ways, recorded, false)) return away(std::move(*refused));
  // Nothing of the user's leads there any more.
  return gone(RecordedNow::Gone::Why::unreached);
}

bool folder_left_its_place(const LastAppliedFile& recorded, fs::Os& os) {
  return recorded.folder &&
         written_folder_at(located_folder(recorded_place(recorded, os), os), recorded, os) == Answer::no;
}

bool reads_at(const std::string& path, const LastAppliedFile& recorded, fs::Os& os) {
  if (path.empty()) return false;
  const std::string spelled = clean_path(path);
  const std::string led = located_path(path, os);
  for (const std::string* place :
       {&recorded.path, recorded.written_at ? &*recorded.written_at : nullptr}) {
    if (place != nullptr && (clean_path(*place) == spelled || clean_path(*place) == led)) {
      return true;
    }
  }
  return false;
}

std::optional<OperationError> records_refusal(const State& state, MarkReader& last,
                                              fs::Os& os, bool cleanup) {
  for (const LastAppliedFile& file : last.entry().files) {
    const std::string& path = file.role == "auth" ? state.auth_path : state.path;
    RecordedNow now = recorded_now(file, path, last, os);
    if (auto* refused = std::get_if<RecordedNow::Away>(&now.is)) return std::move(refused->refusal);
    if (auto* untold = std::get_if<RecordedNow::Untold>(&now.is); untold && !cleanup) {
      return std::move(untold->refusal);
    }
  }
  return std::nullopt;
}

std::optional<OperationError> standing_refusal(const State& state, MarkReader* last,
                                               bool cleanup, fs::Os& os,
                                               std::string_view router_base_url) {
  // In a clean-up, the agent's own file at a place a record names, which the record finds gone
  // (moved or removed on its own file system, or out of the user's reach), is the record's to
  // drop.
  const auto gone = [&](const std::string& path) {
    if (!cleanup || last == nullptr) return false;
    return std::ranges::any_of(last->entry().files, [&](const LastAppliedFile& file) {
      return reads_at(path, file, os) &&
             std::holds_alternative<RecordedNow::Gone>(recorded_now(file, path, *last, os).is);
    });
  };
  if (auto own = own_refusal(state, os, gone)) return own;
  // An administrator's layer that sends the agent elsewhere leaves a write nothing to do; the
  // clean-up still takes out what an earlier write left.
  if (!cleanup) {
    if (auto above = layer_refusal(state.agent, state.reads.above, router_base_url, os)) return above;
    if (auto own = own_switch_refusal(state, os)) return own;
  }
  return last == nullptr ? std::nullopt : records_refusal(state, *last, os, cleanup);
}

std::expected<WrittenNow, OperationError> written_files_now(const modelconfig::TokenSigner& signer,
                                                            Agent agent,
                                                            const LastAppliedAgent& entry,
                                                            const CurrentFiles& current,
                                                            std::span<const std::string> merged,
                                                            fs::Os& os,
                                                            std::span<const std::string> sessions) {
  WrittenNow out;
  MarkReader marks(signer, agent, entry, os);
  const Answer home = marks.copy_of_write(current);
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
  const bool routed = regular_file(config_now, os) && (marks.router(config_now, "config") ||
                                                   marks.provider(config_now, "config"));
  const auto moved_with_home = [&](const LastAppliedFile& recorded, const std::string& now) {
    if (home == Answer::yes || (routed && recorded.role == "config")) return true;
    const MarkPlace& key = marks_of(agent).key;
    return routed && recorded.role == key.role && key.role != "config" &&
           marks.key(now, key.role) == Answer::yes;
  };
  const auto found = [&](std::size_t record, std::string path, WrittenFile::Is is) {
    out.files.push_back(WrittenFile{record, std::move(path), is});
  };
  const std::vector<std::string> sought = sought_places(current, sessions);
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const LastAppliedFile& recorded = entry.files[i];
    const std::string at = recorded_place(recorded, os);
    const std::string now = reading(recorded.role);
    RecordedNow where = recorded_now(recorded, now, marks, os);
    if (auto* refused = std::get_if<RecordedNow::Away>(&where.is)) {
      return std::unexpected(std::move(refused->refusal));
    }
    // On a volume nothing tells from the one written: the clean-up asks, and takes what is there
    // for the written file once approved.
    const bool asked_about = std::holds_alternative<RecordedNow::Untold>(where.is);
    if (auto* asked = std::get_if<RecordedNow::Untold>(&where.is)) {
      out.untold.push_back(
          UntoldFile{recorded.path, asked->place, asked->is, asked->seen, asked->shows});
      if (asked->is == UntoldFile::Is::missing) {
        // Removed on the volume the user says is the one written.
        where = gone(RecordedNow::Gone::Why::removed);
      } else {
        where = {RecordedNow::There{asked->path}};
      }
    }
    if (const auto* away = std::get_if<RecordedNow::Gone>(&where.is);
        away != nullptr && away->why == RecordedNow::Gone::Why::unreached) {
      out.unreached.push_back(LeftFile{recorded.path, marks_left_in(agent, recorded.role)});
    }
    // On the volume written, at its place or gone from it: the folder it was written in, by its
    // identity, unless the file at the recorded place carries the write (the folder made anew with
    // the written files in it, a backup put back). Moved where this application's environment
    // leads, the agent's file there is judged below as every moved file is; where only a running
    // session of the agent leads, the file there is the written one. Found nowhere, and no file
    // where the agent reads carrying the write, whatever is at the recorded place now is another's,
    // and the record of the file stays.
    const auto* at_place = std::get_if<RecordedNow::There>(&where.is);
    const auto* gone_from = std::get_if<RecordedNow::Gone>(&where.is);
    const bool on_volume_written =
        at_place != nullptr || (gone_from != nullptr && gone_from->why == RecordedNow::Gone::Why::removed);
    if (!asked_about && on_volume_written &&
        !(at_place != nullptr && regular_file(at_place->path, os) &&
          marks.carries_any(recorded, at_place->path))) {
      const WrittenFolder folder = written_folder_now(recorded, sought, os);
      // A copy of the folder named by this application's environment (a restored backup, moved
      // there) carries the write as a moved file does: judged below.
      const bool carried_where_read = regular_file(now, os) && !same_file_path(now, at, os) &&
                                      moved_with_home(recorded, now);
      if (folder.is == WrittenFolder::Is::unreached && !carried_where_read) {
        out.moved_away.push_back(LeftFile{recorded.path, marks_left_in(agent, recorded.role)});
        continue;
      }
      if (folder.is == WrittenFolder::Is::elsewhere &&
          !(regular_file(now, os) && same_file_path(located_folder(now, os), folder.folder, os))) {
        const std::string there =
            path_text(std::filesystem::path(folder.folder) / std::filesystem::path(at).filename());
        found(i, there, regular_file(there, os) ? WrittenFile::Is::moved : WrittenFile::Is::nowhere);
        continue;
      }
    }
    const auto* found_at = std::get_if<RecordedNow::There>(&where.is);
    // Where the recorded place leads now.
    const std::string led = found_at != nullptr ? found_at->path : located_path(at, os);
    // The recorded place itself, examined once. It holds the written file where the answer finds
    // it there and it is no link (a link in its place is judged below); a file there while the
    // written one is gone is another volume's, where nothing of the user's leads any more. A
    // place that cannot be examined is taken for the written file.
    struct stat place {};
    const bool examined = os.lstat(at.c_str(), &place) == 0;
    const int unexamined = examined ? 0 : errno;
    const bool there = examined ? found_at != nullptr && S_ISREG(place.st_mode)
                                : unexamined != ENOENT && unexamined != ENOTDIR;
    // A link in the recorded place that leads to the file the agent reads leaves that file at the
    // recorded place.
    const bool elsewhere = regular_file(now, os) && !(there && located_path(now, os) == led);
    if (there) {
      if (!elsewhere || home != Answer::yes) {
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
    if (examined && S_ISLNK(place.st_mode)) {
      // The file the write wrote, moved and linked back, where the agent does not read it now.
      CurrentFiles linked = current;
      linked.insert_or_assign(recorded.role, led);
      if (regular_file(led, os) && marks.copy_of_write(linked) == Answer::yes) {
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
      return file.is != WrittenFile::Is::nowhere && same_file_path(file.path, path, os);
    });
  };
  // The other files the agent merges its configuration from: a copy of the written one among
  // them (judged with the agent's file of the other role, Codex's auth.json) is cleaned too.
  const LastAppliedFile* config = record_of(entry, "config");
  std::vector<std::pair<std::string, std::string>> reads;  // role, path: the configuration first
  for (const auto& [role, path] : current | std::views::reverse) reads.emplace_back(role, path);
  for (const std::string& other : merged) {
    reads.emplace_back("config", other);
    if (config == nullptr || !regular_file(other, os) || planned(other)) continue;
    CurrentFiles with = current;
    with.insert_or_assign("config", other);
    if (marks.copy_of_write(with) == Answer::yes) {
      found(static_cast<std::size_t>(config - entry.files.data()), other, WrittenFile::Is::copy);
    }
  }
  // The copies the agent made itself of the written file (where it was written, and where the
  // agent reads it now): a copy of what a write wrote is cleaned too; one holding a mark alone is
  // named.
  std::vector<std::string> made;
  if (config != nullptr) {
    for (const std::string& of : {recorded_place(*config, os), reading("config")}) {
      for (std::string& copy : copies_made_by(agent, of)) {
        if (std::ranges::find(made, copy) == made.end()) made.push_back(std::move(copy));
      }
    }
  }
  for (const std::string& copy : made) {
    if (!regular_file(copy, os) || planned(copy)) continue;
    CurrentFiles with = current;
    with.insert_or_assign("config", copy);
    if (marks.copy_of_write(with) == Answer::yes) {
      found(static_cast<std::size_t>(config - entry.files.data()), copy, WrittenFile::Is::copy);
    } else {
      reads.emplace_back("config", copy);
    }
  }
  // Every other file the agent reads that holds a mark of this system's is left as it is, named.
  // A key the record cannot tell counts where the home it is in points at the router.
  for (const auto& [role, path] : reads) {
    if (!regular_file(path, os) || planned(path) ||
        std::ranges::find(out.left, path, &LeftFile::path) != out.left.end()) {
      continue;
    }
    std::vector<Mark> holds = marks.held(path, role);
    if (home == Answer::untold && role == marks_of(agent).key.role &&
        std::ranges::find(holds, Mark::key) == holds.end() &&
        marks.key(path, role) == Answer::untold) {
      holds.push_back(Mark::key);
      std::ranges::sort(holds);
    }
    if (!holds.empty()) out.left.push_back(LeftFile{path, std::move(holds)});
  }
  return out;
}

WrittenNow earlier_files_now(Agent agent, const LastAppliedAgent& earlier, const CurrentFiles& current,
                              std::span<const std::string> sessions, fs::Os& os) {
  WrittenNow out;
  const std::vector<std::string> sought = sought_places(current, sessions);
  for (std::size_t i = 0; i < earlier.files.size(); ++i) {
    const LastAppliedFile& recorded = earlier.files[i];
    const std::string at = recorded_place(recorded, os);
    std::optional<std::string> folder;
    if (!recorded.folder) {
      // Kept only with its folder's identity; without it nothing tells the folder.
    } else if (const std::string place = located_folder(at, os);
               written_folder_at(place, recorded, os) == Answer::yes) {
      folder = place;
    } else {
      for (const std::string& path : sought) {
        std::string there = located_folder(path, os);
        if (written_folder_at(there, recorded, os) == Answer::yes) {
          folder = std::move(there);
          break;
        }
      }
    }
    if (!folder) {
      out.moved_away.push_back(LeftFile{recorded.path, marks_left_in(agent, recorded.role)});
      continue;
    }
    // In the written folder, wherever it is now; a file gone from it leaves nothing to clean.
    const std::string there = path_text(std::filesystem::path(*folder) / std::filesystem::path(at).filename());
    if (regular_file(there, os)) {
      out.files.push_back(WrittenFile{i, there, same_file_path(there, at, os) ? WrittenFile::Is::recorded
                                                                               : WrittenFile::Is::moved});
    }
  }
  return out;
}

}  // namespace quorlane::agent
