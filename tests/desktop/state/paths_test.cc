#include "desktop/state/paths.h"

#include <gtest/gtest.h>

#include <map>

namespace quorlane::desktop::paths {
namespace {

Environment env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Paths, DataDirectoryFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> data_dir;  // nothing: INVALID_PATH
  };
  const Case cases[] = {
      {{{"QUORLANE_DESKTOP_DATA_DIR", "/srv/q"}, {"HOME", "/home/u"}}, "/srv/q"},
      {{{"QUORLANE_DESKTOP_DATA_DIR", "/srv/q"}}, "/srv/q"},
      {{{"QUORLANE_DESKTOP_DATA_DIR", ""}, {"HOME", "/home/u"}}, std::nullopt},
      {{{"QUORLANE_DESKTOP_DATA_DIR", "data"}, {"HOME", "/home/u"}}, std::nullopt},
      {{{"QUORLANE_DESKTOP_DATA_DIR", "~/x"}, {"HOME", "/home/u"}}, std::nullopt},
      {{{"QUORLANE_DESKTOP_DATA_DIR", " /x"}, {"HOME", "/home/u"}}, std::nullopt},
      {{{"QUORLANE_DESKTOP_DATA_DIR", "/x "}, {"HOME", "/home/u"}}, std::nullopt},
      {{{"QUORLANE_DESKTOP_DATA_DIR", "/x\u00a0"}, {"HOME", "/home/u"}}, std::nullopt},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/com.halverine.quorlane"},
      {{{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.halverine.quorlane"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.halverine.quorlane"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.halverine.quorlane"},
      {{{"HOME", ""}}, std::nullopt},
      {{{"HOME", "home/u"}}, std::nullopt},
      {{{"HOME", "/home/u "}}, std::nullopt},
      {{}, std::nullopt},
      {{{"XDG_DATA_HOME", "relative"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto paths = resolve(env_of(c.env));
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=\"" + v + "\" ";
    if (!c.data_dir) {
      ASSERT_FALSE(paths) << label;
      EXPECT_EQ(paths.error().code(), "INVALID_PATH") << label;
      EXPECT_EQ(paths.error().message(), "user data directory is unavailable");
      continue;
    }
    ASSERT_TRUE(paths) << label;
    EXPECT_EQ(paths->data_dir, *c.data_dir) << label;
    EXPECT_EQ(paths->log_directory, *c.data_dir + "/quorlane-logs") << label;
    EXPECT_EQ(paths->credentials_path, *c.data_dir + "/credentials.json") << label;
    EXPECT_TRUE(paths->can_prepare_for_uninstall);
  }
}

TEST(Paths, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto paths = resolve(env_of({{"QUORLANE_DESKTOP_DATA_DIR", "/d\xff"}}));
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->data_dir, "/d\uFFFD");
  EXPECT_EQ(desktop_state_path("/d"), "/d/desktop-state.json");
  EXPECT_EQ(last_diagnostics_path("/d"), "/d/last-diagnostics.json");
}

TEST(Paths, ConfigurationDirectory) {
  EXPECT_EQ(*app_config_dir(env_of({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}})),
            "/cfg/com.quorlane.desktop");
  EXPECT_EQ(*app_config_dir(env_of({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}})),
            "/h/.config/com.quorlane.desktop");
  EXPECT_EQ(*config_home(env_of({{"HOME", "/h"}})), "/h/.config");
  EXPECT_FALSE(config_home(env_of({})));
}

}  // namespace
}  // namespace quorlane::desktop::paths
