# varnel_add_test(<lib> SOURCES ... [LIBRARIES ...])
# Builds the one test executable of a library, named <lib>_test, linked with
# GoogleMock's main and the shared test support, and registers its tests with CTest.
include(GoogleTest)

set(VARNEL_TEST_ENVIRONMENT "")
if(VARNEL_TSAN)
  set(VARNEL_TEST_ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()
if(VARNEL_SANITIZE)
  set(VARNEL_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
endif()

function(varnel_add_test lib)
  if(NOT VARNEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(target ${lib}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${lib} ${ARG_LIBRARIES} varnel_test_support
                        GTest::gmock_main varnel_options)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS unit ENVIRONMENT "${VARNEL_TEST_ENVIRONMENT}")
endfunction()

# varnel_add_benchmark(<name> SOURCES ... LIBRARIES ...)
# Benchmarks are not part of the default build (the test command does not run
# them): `cmake --build build --target benchmarks` builds them all.
if(VARNEL_BUILD_BENCHMARKS)
  add_custom_target(benchmarks)
endif()
function(varnel_add_benchmark name)
  if(NOT VARNEL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  add_dependencies(benchmarks ${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark varnel_options)
endfunction()
