// The libFuzzer entry of one target, chosen at build time by QUORLANE_FUZZ_ENTRY.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorlane::fuzz::QUORLANE_FUZZ_ENTRY(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
