find_package(GTest REQUIRED)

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
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${T_LABEL})
endfunction()
