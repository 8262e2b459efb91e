#pragma once
// How much slower than a quiet machine the tests allow this one to be. Every wait a test bounds
// by wall time (an elapsed-time check, a poll's limit, a child's deadline) is a quiet machine's
// figure times this factor, so a machine shared with other work runs the same tests to the same
// verdicts, only later. QUORLANE_TEST_TIME_FACTOR sets it (a positive number); ctest passes the
// value the build was configured with, and the default holds on a machine loaded several times
// over. A test never asserts that something is fast: speed is measured by make bench.

#include <chrono>

namespace quorlane::testing {

// QUORLANE_TEST_TIME_FACTOR when it is a positive number, else the build's default
// (cmake/Testing.cmake).
double time_factor();

// `quiet` times the factor.
std::chrono::milliseconds scaled(std::chrono::milliseconds quiet);

}  // namespace quorlane::testing
