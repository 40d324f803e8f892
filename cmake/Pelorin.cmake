# Helpers shared by every folder's CMakeLists.txt.

# Adds every direct child folder of the current source folder that has a
# CMakeLists.txt, so a new subsystem or backend needs no edit of its parent.
function(pelorin_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# pelorin_add_library(<target> [RECURSE] [EXCLUDE <subfolder>...] [LINKS <libs>...])
# A static library of every .cpp/.c below the current folder (only this folder
# unless RECURSE). Subfolders that are libraries of their own are EXCLUDEd.
function(pelorin_add_library target)
  cmake_parse_arguments(ARG "RECURSE" "" "EXCLUDE;LINKS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  else()
    file(GLOB sources CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${excluded}/")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
endfunction()

# The launcher every test process runs through (tests/support/fence): a
# private environment per test, and nothing the test starts is left running.
function(pelorin_add_test_fence)
  if(TARGET pelorin_test_fence)
    return()
  endif()
  add_executable(pelorin_test_fence ${PROJECT_SOURCE_DIR}/tests/support/fence/test_fence.cpp)
  # Plain: the sanitizers and the fuzzers' coverage are for the tests.
  set_target_properties(pelorin_test_fence PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra" LINK_OPTIONS ""
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()

# pelorin_add_test(<target> [LINKS <libs>...] [LABELS <label>] [TIMEOUT s]
#                  [RESOURCE_LOCK <resource>])
# One GoogleTest executable of every *_test.cpp in the current folder,
# each test registered with CTest. LABELS threads: also run under
# ThreadSanitizer. (One label only: CTest properties cannot carry a list here.)
# RESOURCE_LOCK: tests that take the same resource (an X server's virtual
# terminal, a GNOME desktop, the Avahi namespace) run one at a time.
function(pelorin_add_test target)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABELS;RESOURCE_LOCK" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LINKS} pelorin_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test is a process of its own: as a position-dependent executable it
  # skips the loader's million relative relocations, about a third of a
  # sanitized test's start. (ThreadSanitizer's start gains nothing from it.)
  if(NOT PELORIN_SANITIZE MATCHES "thread")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  # Listing the tests and running each goes through the fence.
  pelorin_add_test_fence()
  add_dependencies(${target} pelorin_test_fence)
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set_property(TARGET ${target} PROPERTY TEST_LAUNCHER $<TARGET_FILE:pelorin_test_fence>)
  else()
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:pelorin_test_fence>)
  endif()
  # The test's waits give up in time to name what they waited for
  # (tests/support/event_wait.h).
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT PELORIN_TEST_TIMEOUT=${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  if(ARG_LABELS STREQUAL "threads")
    set_property(GLOBAL APPEND PROPERTY PELORIN_THREADED_TESTS ${target})
  endif()
endfunction()

# pelorin_add_bench(<target> <source> [LINKS <libs>...])
# A benchmark that links the test fixtures (pelorin_test_support) exists only
# in builds that build the tests.
function(pelorin_add_bench target source)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  if("pelorin_test_support" IN_LIST ARG_LINKS AND NOT TARGET pelorin_test_support)
    return()
  endif()
  add_executable(${target} ${source} ${PROJECT_SOURCE_DIR}/bench/bench_cores.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${target} PRIVATE ${ARG_LINKS} benchmark::benchmark benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY PELORIN_BENCHMARKS ${target})
endfunction()

# Fails the configuration when a GoogleTest program below `dir` would run
# outside the fence: one registered by hand (gtest_discover_tests,
# add_test) instead of through pelorin_add_test would inherit the caller's
# buses, display and folders, and nothing would end what it leaves running.
function(pelorin_check_tests_fenced dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND "GTest::gtest_main" IN_LIST links)
      if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
        get_target_property(launcher ${target} TEST_LAUNCHER)
      else()
        get_target_property(launcher ${target} CROSSCOMPILING_EMULATOR)
      endif()
      if(NOT launcher)
        message(FATAL_ERROR "${target} (${dir}) does not run through the test fence: register it with pelorin_add_test")
      endif()
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    pelorin_check_tests_fenced(${child})
  endforeach()
endfunction()
