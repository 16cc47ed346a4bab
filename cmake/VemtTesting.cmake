# One helper per kind of target, so that each new test or benchmark is one line.
#
# vemt_add_test(NAME SOURCES ... [LIBRARIES ...]): a GoogleTest executable registered with CTest.
# vemt_add_benchmark(NAME SOURCES ... [LIBRARIES ...]): a Google Benchmark executable, also
#   registered as a CTest test with a tiny minimum time so that it keeps building and running.
#
# Each framework is looked for only when its kind of target is built.

if(VEMT_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VEMT_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

function(vemt_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VEMT_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared")
endfunction()

function(vemt_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark)
  if(VEMT_BUILD_TESTS)
    add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.001)
    set_tests_properties(${name} PROPERTIES LABELS benchmark
      ENVIRONMENT "VEMT_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared")
  endif()
endfunction()
