// How much slower than a quiet machine the tests allow this one to be: every wait a test bounds
// by wall time is a quiet machine's figure times this factor. ctest passes the factor the build
// was configured with in QUORLANE_TEST_TIME_FACTOR (cmake/Testing.cmake); run by hand, the
// tests take the same default.
export const DEFAULT_TIME_FACTOR = 4;

export function timeFactor(env = process.env) {
  const value = Number(env.QUORLANE_TEST_TIME_FACTOR);
  return Number.isFinite(value) && value > 0 ? value : DEFAULT_TIME_FACTOR;
}

// `quietMs` times the factor.
export function scaled(quietMs, env = process.env) {
  return Math.ceil(quietMs * timeFactor(env));
}
