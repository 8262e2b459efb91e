#pragma once
// A static that a thread may still reach at exit is never destroyed. The process's static
// destructors run while threads may still be at work: a detached session of the in-process
// manager, a router start given up on, a record written to the log. A static such a thread reads
// whose type has a destructor (texts, lists, maps, JSON schemas, compiled patterns, tables of
// structs holding them) is made with `never_destroyed`, which keeps the value in storage that
// nothing gives back, so it stays whole until the process is gone:
//
//   const json::Schema<Limits>& limits_schema() {
//     static const auto& s = never_destroyed(json::Schema<Limits>("Limits", {...}));
//     return s;
//   }
//   const auto& kMember = never_destroyed(std::vector<std::string>{"env", "NAME"});
//   const auto& kNames = never_destroyed<std::vector<std::string>>({"a", "b"});
//   Global& global = never_destroyed<Global>();  // made in place: a type that cannot be moved
//
// A static whose type has no destructor to run (a string_view, an array of them, a number, a
// pointer) needs none of this; such a table is often simpler as one. tests/scripts'
// static_lifetime check names every static of src/ that is still destroyed at exit.

#include <type_traits>
#include <utility>

namespace quorlane {

// `value`, moved into storage that is never given back.
template <class T>
  requires(!std::is_reference_v<T>)
T& never_destroyed(T&& value) {
  return *new T(std::move(value));
}

// A T made from `args` in storage that is never given back.
template <class T, class... Args>
T& never_destroyed(Args&&... args) {
  return *new T(std::forward<Args>(args)...);
}

}  // namespace quorlane
