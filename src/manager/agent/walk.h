#pragma once
// Walking a path: the one way of following an agent's path, the system's own, name by name as the
// system does when the path is opened, and the lexical cleaning every comparison of paths takes.
// Detection, the write, its preview, the clean-up and the recorded places all take their answer
// from `follow_path`. Nothing here judges what it finds: what stands in the way of an agent is
// `way_refusal`'s (detect.h), which volume a place is on is volume.h's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"

namespace quorlane::agent {

// Where a path leads, followed as the system follows it when the path is opened: name by name,
// every link on the way (a folder's or the file's own, chains included), each link's target read
// from the folder the link really is in (so a ".." in it leads up from there), at most 40 links.
struct Way {
  enum class End {
    file,     // the path leads to `real` (`exists`, or a file still to be created in a folder that is)
    loop,     // the links on the way form a loop, or a chain longer than the system follows
    missing,  // a place on the way that is not there, before the last name
    blocked,     // a name on the way that is no folder
    unexamined,  // a place on the way that cannot be examined (a folder that may not be
                 // searched, a name too long, an I/O error): nothing tells what is there
  };
  End end = End::blocked;
  // file: every link resolved. missing, blocked and unexamined: what was resolved, then the rest
  // as it is spelled, cleaned. loop: the path cleaned.
  std::string real;
  bool exists = false;  // file: something is there (a folder, perhaps: the caller checks)
  // missing: the first place that is not there and the nearest folder that is, links resolved.
  std::string missing;
  std::string nearest;
  // missing, and a file still to be created: the link whose target leads to that place (of links
  // within links, the last taken), named by its real folder and name; empty when no link leads
  // there (a folder simply missing). loop: a link in the loop.
  std::string link;
  // Where each link taken led, in the order taken: the place its target reached, links resolved,
  // or, for one whose target could not be walked to its end, the place that is not there.
  std::vector<std::string> led;
};
// Every place on the way is looked at through `os`, as every look at the agents' files is.
Way follow_path(std::string_view path, fs::Os& os);

// The nearest folder that exists on a way: the file's own folder, or the one before the place
// that is not there. Nothing for a way that cannot be followed.
std::optional<std::string> nearest_folder(const Way& way);

// Lexical cleaning, never touching the file system: repeated separators, "." components and a
// trailing separator vanish; ".." removes the component before it, is dropped at the root, and
// stays at the front of a relative path; the empty text and an empty result give ".". Bytes that
// are not UTF-8 become U+FFFD.
std::string clean_path(std::string_view path);

// Where `path` leads in the sense of `same_file_path`: followed as the system follows it
// (`follow_path`), then cleaned; the part that cannot be followed (a place that is not there,
// links that loop) cleaned as it stands.
std::string located_path(std::string_view path, fs::Os& os);

// Whether two paths name the same file: each with the links among its folders (and its own, when
// it is one) followed, so that a ".." after a linked folder leads up from where the link leads,
// then cleaned; the part of a path that does not exist yet is cleaned as it stands. Two spellings
// of one file match (a home reached through a link); one spelling of two files does not.
bool same_file_path(std::string_view a, std::string_view b, fs::Os& os);

// Adds `path` to `paths` unless one there names the same file (`same_file_path`).
void add_path(std::vector<std::string>& paths, std::string path, fs::Os& os);

// The folder the last name of the absolute `path` is in, as the system follows the path: the text
// before that name, followed (`located_path`), so that a ".." after a linked folder leads up from
// where the link leads, and a link the name itself is stays unfollowed.
std::string located_folder(std::string_view path, fs::Os& os);

// Whether `path` names a regular file itself (not a link to one); false for an empty path.
bool regular_file(std::string_view path, fs::Os& os);

// The folder a cleaned absolute path is in; "/" for the root and a name in it.
std::string parent_of(const std::string& path);

// Whether `path` is `folder` or lies within it (both absolute, cleaned).
bool within(std::string_view path, std::string_view folder);

}  // namespace quorlane::agent
