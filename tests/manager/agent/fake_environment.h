#pragma once

#include <map>
#include <string>
#include <string_view>

#include "manager/agent/paths.h"

namespace quorlane::testing {

// An environment of the test's own: variables from a map, an account home of its choosing, and
// no system folders unless it names some (`root`).
class FakeEnvironment final : public agent::Environment {
 public:
  std::map<std::string, std::string, std::less<>> variables;
  std::string home_from_accounts;
  std::string root;

  std::string variable(std::string_view name) const override {
    const auto it = variables.find(name);
    return it == variables.end() ? std::string() : it->second;
  }
  std::string account_home() const override { return home_from_accounts; }
  std::string system_root() const override { return root; }
};

}  // namespace quorlane::testing
