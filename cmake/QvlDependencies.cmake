# Every dependency comes from Debian's packages; nothing is vendored.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)
find_package(PkgConfig REQUIRED)

# concurrentqueue and readerwriterqueue are header-only:
# #include <concurrentqueue/concurrentqueue.h>, <readerwriterqueue/readerwriterqueue.h>.
find_path(CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue/concurrentqueue.h REQUIRED)
find_path(READERWRITERQUEUE_INCLUDE_DIR readerwriterqueue/readerwriterqueue.h REQUIRED)
add_library(qvl_queues INTERFACE)
target_include_directories(qvl_queues SYSTEM INTERFACE
  ${CONCURRENTQUEUE_INCLUDE_DIR} ${READERWRITERQUEUE_INCLUDE_DIR})

# Common settings for the project's own targets: the source root is the include root,
# and one warning set for every target of ours (libraries, plug-in, tools, tests and
# benchmarks), so that a header meets the same warnings wherever it is included.
# Third-party headers are system headers, whose warnings are not ours to fix: the
# imported targets' folders (GoogleTest, kissfft, nlohmann_json ...) are already, JUCE's
# modules and the VST3 SDK inside them are named as such below.
# QVL_WERROR turns the warnings into errors; the test command builds with it.
option(QVL_WERROR "Warnings in the project's own code are errors" OFF)
add_library(qvl_common INTERFACE)
target_include_directories(qvl_common INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(qvl_common INTERFACE
  -Wall -Wextra -Wshadow -Wredundant-decls -Wsign-conversion -Woverloaded-virtual -Wno-unused-parameter
  $<$<BOOL:${QVL_WERROR}>:-Werror>)
target_link_libraries(qvl_common INTERFACE Threads::Threads)

if(QVL_WITH_JUCE)
  find_package(JUCE 7.0.5 CONFIG REQUIRED)
  include(QvlJuce)
  # A folder named both with -I and -isystem is searched as a system folder.
  target_compile_options(qvl_common INTERFACE
    "SHELL:-isystem ${JUCE_MODULES_DIR}"
    "SHELL:-isystem ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK")
endif()

# qvl_unity_build(target): the target's units are compiled in batches of eight,
# one compiler run each (a unity build): most of a unit's compile time is the
# headers it shares with its neighbours (JUCE's modules, GoogleTest, the engine),
# parsed once per batch instead of once per unit. A unit that cannot share a batch
# (a clashing name at file scope) is marked SKIP_UNITY_BUILD_INCLUSION; JUCE's own
# module units, which set switches before their headers, always stay alone.
# QVL_UNITY_BUILD=OFF compiles every unit on its own.
option(QVL_UNITY_BUILD "Compile each target's units in batches" ON)
function(qvl_unity_build target)
  if(NOT QVL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(JUCE_MODULES_DIR)
    get_target_property(dir ${target} SOURCE_DIR)
    file(GLOB module_units ${JUCE_MODULES_DIR}/*/*.cpp)
    set_source_files_properties(${module_units} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# qvl_add_library(NAME DIRS dir... [LIBS lib...])
# A static library of every .cpp directly inside the given folders (a folder's
# sources may grow without edits here); an interface library while it has none.
function(qvl_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(srcs)
  foreach(d ${ARG_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.S)
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC qvl_common ${ARG_LIBS})
    qvl_unity_build(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qvl_common ${ARG_LIBS})
  endif()
endfunction()
