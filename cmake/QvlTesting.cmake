# qvl_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [ALLOC_COUNTER] [WHOLE] [SERIAL]
#               [NO_UNITY])
# One GoogleTest executable, registered with CTest test by test; WHOLE registers it
# as one CTest test instead, for suites whose tests share costly set-up (datasets
# loaded and transformed once per process).
# NO_UNITY compiles each source on its own, for sources whose file-local names clash
# in one unity batch (see qvl_unity_build).
# ALLOC_COUNTER links the replaced global allocator of tests/support so that a test
# can count the heap allocations made inside a scope.
include(GoogleTest)
find_package(GTest REQUIRED)
set(QVL_TEST_DISPLAY ":65535" CACHE STRING "DISPLAY for tests that must not reach an X server")

# Where the checkout and the build folder are, looked up when a test or benchmark runs
# (tests/support/BuildPaths.h): absolute paths in compile lines would make every
# compile of a fresh clone elsewhere miss the compiler cache.
add_library(qvl_build_paths STATIC ${PROJECT_SOURCE_DIR}/tests/support/BuildPaths.cpp)
target_include_directories(qvl_build_paths PUBLIC ${PROJECT_SOURCE_DIR})

# qvl_locates_build(TARGET): QVL_SOURCE_DIR and QVL_BINARY_DIR for the target's code.
function(qvl_locates_build target)
  target_link_libraries(${target} PRIVATE qvl_build_paths)
  target_compile_options(${target} PRIVATE -include tests/support/BuildPaths.h)
  target_compile_definitions(${target} PRIVATE
    "QVL_SOURCE_DIR=qvltest::sourceDir()" "QVL_BINARY_DIR=qvltest::binaryDir()")
endfunction()

# qvl_built_file(TARGET NAME FILE): the macro NAME, in the target's code, names FILE (a
# path or generator expression in the build folder) wherever the build folder is.
function(qvl_built_file target name file)
  qvl_locates_build(${target})
  target_compile_definitions(${target} PRIVATE
    "${name}=qvltest::builtPath(\"$<PATH:RELATIVE_PATH,${file},${PROJECT_BINARY_DIR}>\")")
endfunction()

# A test's own code is compiled at -O1 in release builds: it checks results rather
# than making them, and -O3 would spend a quarter more compile time on it. The code
# under test comes from its libraries, built as shipped.
add_library(qvl_test_code INTERFACE)
target_compile_options(qvl_test_code INTERFACE $<$<CONFIG:Release>:-O1>)

function(qvl_add_test name)
  cmake_parse_arguments(ARG "ALLOC_COUNTER;WHOLE;SERIAL;NO_UNITY" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # A test whose sources are still being written is left out of a local build
  # (several people work in one tree); in CI a missing source is an error.
  foreach(src ${ARG_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src} OR NOT ARG_SOURCES)
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "test ${name}: missing source ${src}")
      endif()
      message(WARNING "test ${name} left out: missing source ${src}")
      return()
    endif()
  endforeach()
  foreach(lib ${ARG_LIBS})
    if(NOT TARGET ${lib} AND NOT lib MATCHES "::")
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "test ${name}: no target ${lib}")
      endif()
      message(WARNING "test ${name} left out: no target ${lib}")
      return()
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  if(NOT ARG_NO_UNITY)
    qvl_unity_build(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qvl_common GTest::gtest GTest::gtest_main)
  if(ARG_ALLOC_COUNTER)
    target_link_libraries(${name} PRIVATE qvl_alloc_counter)
  endif()
  # Last, so that its -O1 follows the libraries' -O3.
  target_link_libraries(${name} PRIVATE qvl_test_code)
  qvl_locates_build(${name})
  # With no DISPLAY, JUCE falls back to ":0.0", which may be another test's private
  # Xvfb that goes away mid-run; a display that does not exist keeps tests headless.
  # Tests that need a display start their own and set DISPLAY themselves.
  # SERIAL: tests that drive real windows run alone, away from the load of others.
  set(props ENVIRONMENT "DISPLAY=${QVL_TEST_DISPLAY}")
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # Labels last: only the first of several takes effect in discovered tests.
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props} LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${props} LABELS ${ARG_LABELS})
  endif()
endfunction()

# qvl_uses_built_plugin(TARGET [HOST] [REPLAY] [RAW])
# A test or benchmark that drives the built VST3 bundle (QVL_VST3_PATH): HOST and
# REPLAY add the headless host and the replay host (QVL_HOST_EXE, QVL_REPLAY_EXE) and
# build them first; RAW loads the module in-process on the bare VST3 interfaces (the
# SDK's interface headers and dlopen).
function(qvl_uses_built_plugin target)
  cmake_parse_arguments(ARG "HOST;REPLAY;RAW" "" "" ${ARGN})
  qvl_built_file(${target} QVL_VST3_PATH "${QVL_VST3_BUNDLE}")
  qvl_built_file(${target} QVL_HOST_EXE "${PROJECT_BINARY_DIR}/qvl-host")
  add_dependencies(${target} QuenvaleZuzuzor_VST3)
  # The bundle is whole only with the browser helper copied in: a test built alone
  # would otherwise run whatever helper an earlier build left there.
  if(TARGET QuenvaleZuzuzor_VST3_webview_helper)
    add_dependencies(${target} QuenvaleZuzuzor_VST3_webview_helper)
  endif()
  if(ARG_HOST)
    add_dependencies(${target} qvl-host)
  endif()
  if(ARG_REPLAY)
    qvl_built_file(${target} QVL_REPLAY_EXE "${PROJECT_BINARY_DIR}/qvl-vst3-replay")
    add_dependencies(${target} qvl-vst3-replay)
  endif()
  if(ARG_RAW)
    get_target_property(modules juce::juce_audio_processors INTERFACE_JUCE_MODULE_PATH)
    target_include_directories(${target} PRIVATE ${modules}/juce_audio_processors/format_types/VST3_SDK)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()

# qvl_count_processes_made(target): the program stands in for the C library's calls that
# make processes (ProcessesMade.h), for the modules it loads too: they are exported.
function(qvl_count_processes_made target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/hosts/ProcessesMade.cpp)
  foreach(call fork _Fork vfork clone forkpty daemon system popen posix_spawn posix_spawnp)
    target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=${call}")
  endforeach()
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()
