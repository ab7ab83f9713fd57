# kesl_add_tests(<library> <dir>): one GoogleTest executable per test_*.cpp in <dir>
function(kesl_add_tests lib dir)
  if(NOT KESL_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  # Test helpers shared by the family's tests, compiled once.
  set(support_lib)
  if(support_sources)
    set(support_lib ${lib}_test_support)
    add_library(${support_lib} STATIC ${support_sources})
    target_include_directories(${support_lib} PUBLIC ${dir} ${PROJECT_SOURCE_DIR}/platform/tests)
    target_link_libraries(${support_lib} PUBLIC ${lib} GTest::gmock GTest::gtest Threads::Threads)
    target_compile_definitions(${support_lib} PUBLIC
      KESL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KESL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(kesl_test_unit_sanitize)
  if(KESL_SANITIZE)
    set(kesl_test_unit_sanitize -fno-sanitize=undefined,float-cast-overflow)
  endif()
  if(support_lib)
    target_compile_options(${support_lib} PRIVATE ${kesl_test_unit_sanitize})
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${src})
    # Shared test helpers (log capture, scratch folders) live with the platform tests.
    target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/platform/tests)
    # Tests capture log lines through spdlog sinks.
    target_link_libraries(${target} PRIVATE ${support_lib} ${lib} spdlog::spdlog GTest::gmock GTest::gtest_main
                          Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      KESL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KESL_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    # The test unit itself unoptimised: optimising its large assertion-heavy functions under the
    # sanitizers costs about 30% of its compile time; the code under test keeps the build type's level.
    # Likewise UBSan's checks of the test unit's own code cost about 40% of its compile time; the
    # code under test keeps them, the unit keeps ASan.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0> ${kesl_test_unit_sanitize})
    # Station clusters run on a shared clock many times faster than real time: a stall of the
    # machine is that many times longer for them, so they take turns, in two chains of about
    # equal length (the split group cases are one, the other clusters the second): two clusters
    # at most run at once. Each chain is about as long as the rest of a ctest run: a high cost
    # starts them first.
    set(lock)
    file(READ ${src} text)
    if(name STREQUAL "test_coordination_group_split_cluster")
      set(lock RESOURCE_LOCK fast_clock_cluster_split COST 1000)
    elseif(text MATCHES "CoordinationCluster")
      set(lock RESOURCE_LOCK fast_clock_cluster COST 1000)
    elseif(name MATCHES "_random_sessions$")
      # The random sessions' shards are the longest entries after them
      set(lock COST 500)
    elseif(name MATCHES "^test_service_")
      # Then the cases that run the service's binary (tens of seconds each), ahead of the short
      # units: begun last, they would be a run's tail (ctest knows no times on a fresh clone)
      set(lock COST 100)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "KESL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${lock})
  endforeach()
endfunction()

# kesl_add_benchmarks(<library> <dir>): one Google Benchmark executable per bench_*.cpp
function(kesl_add_benchmarks lib dir)
  if(NOT KESL_BENCH)
    return()
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${dir}/bench_*.cpp)
  foreach(src IN LISTS bench_sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${lib}_${name} ${src})
    target_link_libraries(${lib}_${name} PRIVATE ${lib} benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()

# kesl_add_fuzzers(<library> <dir>): one libFuzzer executable per fuzz_*.cpp in <dir>, all
# under the target "fuzzers"
# With KESL_FUZZ_REPLAY instead (the sanitizer test tree), each target is built with the
# compiler of the tree and a main of its own that runs the inputs named on its command line
# once (platform/fuzz/replay_main.cpp): the regressions without a clang build of the libraries.
function(kesl_add_fuzzers lib dir)
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${dir}/fuzz_*.cpp)
  if(NOT KESL_FUZZ)
    if(NOT KESL_FUZZ_REPLAY)
      return()
    endif()
    if(NOT TARGET fuzz_replays)
      add_custom_target(fuzz_replays ALL)
    endif()
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(name ${src} NAME_WE)
      set(target ${lib}_${name})
      add_executable(${target} ${src} ${PROJECT_SOURCE_DIR}/platform/fuzz/replay_main.cpp)
      target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/platform/fuzz)
      target_link_libraries(${target} PRIVATE ${lib} spdlog::spdlog Threads::Threads)
      target_compile_definitions(${target} PRIVATE KESL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      add_dependencies(fuzz_replays ${target})
    endforeach()
    return()
  endif()
  foreach(src IN LISTS fuzz_sources)
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} EXCLUDE_FROM_ALL ${src})
    target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/platform/fuzz)
    target_link_libraries(${target} PRIVATE ${lib} spdlog::spdlog Threads::Threads)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${target} PRIVATE KESL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(fuzzers ${target})
  endforeach()
endfunction()

# kesl_library(<name> <dirs...>): a library over every .cpp/.c under the given source dirs
function(kesl_glob_sources out)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
