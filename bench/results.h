// The headline rows of a benchmark program for the summary table of `make bench`: appended to the
// file named by BENCH_RESULTS_FILE (bench/results.py describes the lines and prints the table);
// nothing when it is unset.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorlane::bench {

inline void append_result_line(const std::string& line) {
  const char* path = std::getenv("BENCH_RESULTS_FILE");
  if (path == nullptr || *path == '\0') return;
  std::FILE* out = std::fopen(path, "a");
  if (out == nullptr) {
    std::perror(path);
    return;
  }
  std::fputs(line.c_str(), out);
  std::fclose(out);
}

// `peer` is the figure measured beside `value` in the same run (NaN when there is none); `target`
// is empty, a bound on value / peer ("ratio <= 1.0") or on the value ("<= 50 ms").
inline void result_row(const std::string& figure, const char* unit, double value, double peer,
                       const std::string& peer_name, const char* target = "") {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%.17g\t%.17g", value, peer);
  append_result_line("row\t" + figure + "\t" + unit + "\t" + numbers + "\t" + peer_name + "\t" +
                     target + "\n");
}

// A line printed under the table, such as the conditions of the run.
inline void result_note(const std::string& text) { append_result_line("note\t" + text + "\n"); }

}  // namespace quorlane::bench
