/*
 * Checks that an instant is written as RFC 3339 text in UTC with a chosen number of fraction
 * digits, and read back as whole seconds plus the fraction's digits.
 */
#include "common/time.h"

#include <gtest/gtest.h>

namespace quorlane::time {
namespace {

TEST(Rfc3339, FormatsAtEachPrecisionAndReadsBack) {
  using namespace std::chrono;
  const auto at = sys_days{2026y / December / 12} + 14h + 3min + 9s + 123456789ns;
  EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(at)), "2026-12-12T14:03:09Z");
  EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(at), 3),
            "2026-12-12T14:03:09.123Z");
  EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(at), 9),
            "2026-12-12T14:03:09.123456789Z");
  // Nanoseconds count forward from the second, also before 1970: -1 s + 0.5 s is half a second
  // before the epoch.
  EXPECT_EQ(format_rfc3339(-1, 500'000'000, 3), "1969-12-31T23:59:59.500Z");

  // 15:03:09 at +01:00 is 14:03:09 UTC, the same second as above; the fraction 1230 loses its
  // trailing zero.
  auto read = parse_rfc3339("2026-12-12T15:03:09.1230+01:00");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seconds, duration_cast<seconds>(at.time_since_epoch()).count());
  EXPECT_EQ(read->fraction, "123");
}

TEST(Rfc3339, RefusesWhatIsNotAnInstant) {
  for (const char* text : {"", "2026-02-30T00:00:00Z", "2026-12-12T24:00:00Z", "2026-12-12T23:59:60Z",
                           "2026-12-12 23:59:59Z", "2026-12-12T23:59:59", "2026-12-12T23:59:59.Z",
                           "2026-12-12T23:59:59+0100", "2026-12-12T23:59:59Zx"}) {
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace quorlane::time
