find_package(GTest REQUIRED)

# The time factor: how much slower than a quiet machine the tests allow this one to be
# (tests/support/time_factor.h). QUORLANE_TEST_TIME_FACTOR in the environment of the configure
# step (make test configures every time) sets it; the default holds on a machine loaded several
# times over. Every test is told the factor through its environment, and its ctest timeout is a
# quiet machine's figure times the factor.
set(QUORLANE_DEFAULT_TIME_FACTOR 4)
set(QUORLANE_TIME_FACTOR ${QUORLANE_DEFAULT_TIME_FACTOR})
if(DEFINED ENV{QUORLANE_TEST_TIME_FACTOR} AND NOT "$ENV{QUORLANE_TEST_TIME_FACTOR}" STREQUAL "")
  set(QUORLANE_TIME_FACTOR "$ENV{QUORLANE_TEST_TIME_FACTOR}")
endif()
if(NOT QUORLANE_TIME_FACTOR MATCHES "^([0-9]+)(\\.([0-9]*))?$" OR QUORLANE_TIME_FACTOR MATCHES "^0*(\\.0*)?$")
  message(FATAL_ERROR "QUORLANE_TEST_TIME_FACTOR must be a positive number, not '${QUORLANE_TIME_FACTOR}'")
endif()
# Tenths of the factor, for CMake's integer arithmetic (rounded up).
string(REGEX MATCH "^([0-9]+)(\\.([0-9]*))?$" _ "${QUORLANE_TIME_FACTOR}")
set(_tenths "${CMAKE_MATCH_3}0")
string(SUBSTRING "${_tenths}" 0 1 _tenth)
string(SUBSTRING "${_tenths}" 1 -1 _rest)
math(EXPR QUORLANE_TIME_FACTOR_TENTHS "${CMAKE_MATCH_1} * 10 + ${_tenth}")
if(_rest MATCHES "[1-9]")
  math(EXPR QUORLANE_TIME_FACTOR_TENTHS "${QUORLANE_TIME_FACTOR_TENTHS} + 1")
endif()
message(STATUS "Test time factor: ${QUORLANE_TIME_FACTOR}")

# A quiet machine's figure of `seconds`, times the time factor, into `out`.
function(quorlane_scaled_seconds out seconds)
  math(EXPR scaled "(${seconds} * ${QUORLANE_TIME_FACTOR_TENTHS} + 9) / 10")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# quorlane_test_timing(<tests...> SECONDS <n>)
# The tests may take n seconds on a quiet machine: their timeout is n times the time factor, and
# they are told the factor.
function(quorlane_test_timing)
  cmake_parse_arguments(T "" "SECONDS" "" ${ARGN})
  quorlane_scaled_seconds(timeout ${T_SECONDS})
  set_property(TEST ${T_UNPARSED_ARGUMENTS} PROPERTY TIMEOUT ${timeout})
  set_property(TEST ${T_UNPARSED_ARGUMENTS} APPEND PROPERTY ENVIRONMENT
    "QUORLANE_TEST_TIME_FACTOR=${QUORLANE_TIME_FACTOR}")
endfunction()

# quorlane_window_test(<name> COMMAND <target> [args...] LABELS <labels...> SECONDS <n>)
# A test of the real window: the target runs with its own Xvfb screen and D-Bus session
# (scripts/xvfb-session), with UBSan's suppressions for the GTK and WebKit libraries, and may take
# n seconds on a quiet machine.
function(quorlane_window_test name)
  cmake_parse_arguments(T "" "SECONDS" "COMMAND;LABELS" ${ARGN})
  list(POP_FRONT T_COMMAND target)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/xvfb-session $<TARGET_FILE:${target}> ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/tests/platform/gui/ubsan.supp")
  quorlane_test_timing(${name} SECONDS ${T_SECONDS})
endfunction()

# What one GoogleTest case may take on a quiet machine.
set(QUORLANE_UNIT_TEST_SECONDS 60)

# quorlane_test(<name> LABEL <subsystem> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; every test in it is registered with CTest and carries the
# subsystem as its label, so `ctest --test-dir build/test -L router` runs one subsystem.
function(quorlane_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "quorlane_test(${name}) needs a LABEL")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quorlane_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUORLANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  quorlane_scaled_seconds(discovery 30)
  quorlane_scaled_seconds(timeout ${QUORLANE_UNIT_TEST_SECONDS})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT ${discovery}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${timeout}
      ENVIRONMENT "QUORLANE_TEST_TIME_FACTOR=${QUORLANE_TIME_FACTOR}")
endfunction()
