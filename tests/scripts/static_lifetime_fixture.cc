// The statics static_lifetime.py must name, each destroyed at exit, and those it must not: a
// static made with never_destroyed, and statics whose type has no destructor. Compiled as src/ is
// (static_lifetime_test.py reads the object); never linked.

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/never_destroyed.h"

namespace quorlane::fixture {

namespace {

struct Switch {
  std::vector<std::string> member;
  std::string_view value;
};
struct Plain {
  std::string_view name;
  int value;
};

// Destroyed at exit.
const std::string kText = "a text longer than the string's own buffer";
const Switch kSwitches[] = {{{"env", "NAME"}, "on"}, {{"other"}, ""}};

// Never destroyed.
constexpr std::string_view kView = "view";
constexpr Plain kPlain[] = {{"plain", 1}};
std::mutex guard;
const auto& kKept = never_destroyed(std::vector<std::string>{"kept", "for good"});
const auto& kKeptSwitches = never_destroyed(std::to_array<Switch>({{{"env", "NAME"}, "on"}}));

}  // namespace

struct Holder {
  static const std::string name;  // destroyed at exit
};
const std::string Holder::name = "holder";

const std::map<int, std::string>& table() {
  static const std::map<int, std::string> t = {{1, "one"}};  // destroyed at exit
  return t;
}

template <class T>
const T& empty() {
  static const T value{};  // destroyed at exit, as instantiated below
  return value;
}

const std::string& kept_text() {
  static const std::string& text = never_destroyed<std::string>(kView);
  return text;
}

std::size_t use() {
  const std::lock_guard lock(guard);
  return kText.size() + kSwitches[0].member.size() + kPlain[0].name.size() + kKept.size() +
         kKeptSwitches.size() + Holder::name.size() + table().size() + empty<std::string>().size() +
         empty<std::vector<int>>().size() + kept_text().size();
}

}  // namespace quorlane::fixture
