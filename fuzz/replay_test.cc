// Feeds every committed corpus file and reproducer through its fuzz target, so that what a
// fuzzer once found stays mended. A broken property or a sanitizer report stops the test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz.h"

namespace quorlane::fuzz {
namespace {

// Runs each fuzz target in a plain gtest process, one test case per row of kTargets. For a row,
// files_in lists the seeds and then the reproducers, bytes_of loads each file whole, and the row's
// function gets the bytes directly. The row's name ties it together: it picks both directories and
// ends the test's name.
struct Target {
  const char* name;  // the directory under fuzz/corpus and fuzz/reproducers
  void (*run)(std::string_view input);
};

// Names the target in test listings.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

// A target missing from this table is not replayed here. Names must be unique and hold only
// letters, digits and underscores, since gtest takes them as parameter names.
constexpr Target kTargets[] = {
    {"json_strict", json_strict},   {"modelconfig", modelconfig},
    {"toml", toml},                 {"jsonc", jsonc},
    {"redaction", redaction},       {"identity_wire", identity_wire},
    {"router_config", router_config}, {"cli_state", cli_state},
    {"httpget_framing", httpget_framing}, {"model_catalog", model_catalog},
    {"usage_body", usage_body},     {"minisign", minisign},
    {"manager_line", manager_line},
    {"workbench_index", workbench_index}, {"workbench_image", workbench_image},
    {"desktop_model_config", desktop_model_config},
    {"workbench_channel", workbench_channel}, {"workbench_reply", workbench_reply},
    {"workbench_stream", workbench_stream},
};

// A missing directory gives an empty list, so a target without reproducers needs no directory for
// them. Subdirectories are not entered.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes runs repeatable.
  std::ranges::sort(out);
  return out;
}

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, CorpusAndReproducers) {
  const std::filesystem::path root = QUORLANE_FUZZ_DIR;
  const std::vector<std::filesystem::path> corpus = files_in(root / "corpus" / GetParam().name);
  // EXPECT rather than ASSERT: the reproducers still run when the seeds are missing.
  EXPECT_FALSE(corpus.empty()) << "no seed corpus for " << GetParam().name;
  std::vector<std::filesystem::path> all = corpus;
  std::ranges::copy(files_in(root / "reproducers" / GetParam().name), std::back_inserter(all));
  for (const std::filesystem::path& file : all) {
    // Set before the run, because a failing target may end the process.
    note_input_name(file.string());
    GetParam().run(bytes_of(file));
  }
  note_input_name({});
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorlane::fuzz
