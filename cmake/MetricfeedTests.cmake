# How tests are registered, all in one place.
#
# Every folder with tests (tests/<package>, tests/e2e, fuzz, bench) keeps its
# registrations in <area>.cmake files beside their sources; the folder's
# CMakeLists.txt includes them all with metricfeed_include_parts(). Each
# registration calls one of the functions below, never add_test itself, so
# labels, timeouts and the port lock are set the same way everywhere.

# Includes every *.cmake file of the current source folder, in name order.
macro(metricfeed_include_parts)
  file(GLOB _metricfeed_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _metricfeed_parts)
  foreach(_metricfeed_part IN LISTS _metricfeed_parts)
    include(${_metricfeed_part})
  endforeach()
endmacro()

# metricfeed_add_gtest(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# One GoogleTest executable, registered with CTest as one test per case.
function(metricfeed_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # gtest_discover_tests flattens a list given as a property value, so a test
  # carries one label: "concurrency" for those that also run under
  # ThreadSanitizer, "unit" for the rest.
  if(T_LABELS)
    list(GET T_LABELS 0 label)
  else()
    set(label unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label})
endfunction()

# metricfeed_add_check(NAME COMMAND cmd ... [LABELS l ...] [TIMEOUT s])
# A test that is one command which must exit with status 0 (default label
# "unit"), run from the top of the source tree.
function(metricfeed_add_check name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# metricfeed_add_e2e(NAME COMMAND cmd ... [LABELS l ...] [TIMEOUT s])
# A whole-process test: it starts the real binary (passed in METRICFEED_BIN) on
# the fixed port 7777, so these tests run one at a time.
function(metricfeed_add_e2e name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    RESOURCE_LOCK port7777
    TIMEOUT ${T_TIMEOUT}
    LABELS "e2e;${T_LABELS}"
    ENVIRONMENT "METRICFEED_BIN=$<TARGET_FILE:metricfeed>;METRICFEED_SANITIZE=${METRICFEED_SANITIZE};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# metricfeed_add_fuzz(NAME SOURCES a.cpp ... LIBS lib ...)
# A fuzz target: a file defining LLVMFuzzerTestOneInput. With GCC builds it is
# linked to a small driver that replays its committed seed corpus
# (fuzz/corpus/<target>/), so CI runs every seed under the sanitizers;
# fuzz/run.sh builds the same target with clang and libFuzzer for real fuzzing.
function(metricfeed_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  metricfeed_add_check(fuzz_replay_${name}
    COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}
    LABELS fuzz)
endfunction()
