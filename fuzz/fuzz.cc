/*
 * Prints a broken property and its input to stderr and aborts, naming the replayed file first if
 * one was noted beforehand.
 */
#include "fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorlane::fuzz {

namespace {
std::string& input_name() {
  static std::string name;
  return name;
}
}  // namespace

void note_input_name(std::string_view name) { input_name() = name; }

void fail(std::string_view target, std::string_view what, std::string_view input) {
  constexpr std::size_t kShown = 512;
  if (!input_name().empty()) std::fprintf(stderr, "replaying %s\n", input_name().c_str());
  std::fprintf(stderr, "fuzz target %.*s: %.*s\ninput (%zu bytes, hex):", static_cast<int>(target.size()),
               target.data(), static_cast<int>(what.size()), what.data(), input.size());
  // Rows hold 32 bytes and stop at 512: a 600-byte input prints 16 rows, then "...", while the
  // header line still gives the full size.
  for (std::size_t i = 0; i < input.size() && i < kShown; ++i) {
    std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n  " : " ", static_cast<unsigned char>(input[i]));
  }
  std::fprintf(stderr, "%s\n", input.size() > kShown ? "\n  ..." : "");
  std::abort();
}

}  // namespace quorlane::fuzz
