/*
 * Turns a path into the place it leads to on disk, and rests the comparison of paths on that
 * answer. The walk keeps a queue of names still to come and `real`, the place reached so far with
 * its links resolved. A link puts its target's names at the front of the queue, so links within
 * links need no recursion. Two paths count as the same file when their resolved and cleaned texts
 * are equal; nothing is cached, so a later comparison looks at the disk again.
 */
#include "manager/agent/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>

#include "common/utf8.h"

namespace quorlane::agent {

namespace {

// As many links as the system follows on one path before it calls it a loop.
constexpr int kMaxLinks = 40;

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  // The root already ends in a separator: "/" and "etc" give "/etc", not "//etc".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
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
    // Inserted as one block, so a target "x/y" met before "b" leaves x, y, b in walking order.
    names.insert(names.begin(), parts.begin(), parts.end());
  } else {
    names.insert(names.end(), parts.begin(), parts.end());
  }
}

}  // namespace

std::string parent_of(const std::string& path) {
  const auto at = path.rfind('/');
  if (at == std::string::npos || at == 0) return "/";
  return path.substr(0, at);
}

bool within(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  // The separator after the folder keeps "/home/ab" out of "/home/a"; the root ends in its own,
  // hence the case above.
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() &&
                            path[folder.size()] == '/');
}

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
  // Innermost link last. For "/a/b" with a linked to "/x/y", a is taken while one name (b) is
  // left; the queue becomes x, y, b, and after y one name is left again, so "/x/y" goes into
  // `led`.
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
    // Links walked to their end are left before the next name is taken, so the absent place lies
    // within the target of each link still here.
    if (!taken.empty()) out.link = taken.back().link;
    for (std::size_t i = 0; i < taken.size(); ++i) out.led.push_back(place);
  };
  while (!names.empty()) {
    while (!taken.empty() && names.size() <= taken.back().until) leave();
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // `real` is a resolved folder here, so cutting its last name gives the true parent.
      real = parent_of(real);
      continue;
    }
    const std::string at = joined(real, name);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // Read at once, since later calls may overwrite errno.
      const int error = errno;
      const bool absent = error == ENOENT;
      if (absent && names.empty()) {  // a file still to be created, in a folder that is
        out.end = Way::End::file;
        out.real = at;
        unfinished(at);
        return out;
      }
      out.end = absent                ? Way::End::missing
                : error == ENOTDIR ? Way::End::blocked
                                   : Way::End::unexamined;
      out.real = rest(at);
      if (out.end == Way::End::missing) {
        out.missing = at;
        out.nearest = real;
        unfinished(at);
      }
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk: the 41st link ends it, even in a chain that would have ended
      // by itself.
      if (++links > kMaxLinks) {
        out.end = Way::End::loop;
        out.link = at;
        out.real = clean_path(given);
        return out;
      }
      std::error_code error;
      const std::filesystem::path target = std::filesystem::read_symlink(at, error);
      if (error || target.empty()) {
        out.end = Way::End::unexamined;
        out.real = rest(at);
        return out;
      }
      // The count is taken before the target's names are queued; otherwise the link would be left
      // at once.
      taken.push_back(Taken{at, names.size()});
      push_names(names, target.native(), true);
      // A relative target goes on from `real`, still the folder holding the link, as the link's
      // own name is not added to it.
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

std::optional<std::string> nearest_folder(const Way& way) {
  if (way.end == Way::End::file) return parent_of(way.real);
  if (way.end == Way::End::missing) return way.nearest;
  return std::nullopt;
}

std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return utf8::lossy(out);
}

std::string located_path(std::string_view path) {
  // Walked, an empty path would come out as the current folder.
  if (path.empty()) return clean_path(path);
  const Way way = follow_path(path);
  if (way.end == Way::End::loop) return clean_path(path);
  return clean_path(way.real);
}

bool same_file_path(std::string_view a, std::string_view b) {
  return located_path(a) == located_path(b);
}

void add_path(std::vector<std::string>& paths, std::string path) {
  // The spelling added first stays; a later one leading to the same place is dropped.
  if (std::ranges::none_of(paths, [&](const std::string& p) { return same_file_path(p, path); })) {
    paths.push_back(std::move(path));
  }
}

std::string located_folder(std::string_view path) {
  const std::size_t at = path.rfind('/');
  return located_path(at == std::string_view::npos || at == 0 ? std::string_view("/") : path.substr(0, at));
}

bool regular_file(std::string_view path) {
  struct stat st {};
  // The copy gives lstat a terminated string, which a string_view does not promise.
  return !path.empty() && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace quorlane::agent
