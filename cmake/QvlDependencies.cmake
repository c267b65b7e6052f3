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

# Common settings for the project's own targets: the source root is the include root.
add_library(qvl_common INTERFACE)
target_include_directories(qvl_common INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(qvl_common INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(qvl_common INTERFACE Threads::Threads)

if(QVL_WITH_JUCE)
  find_package(JUCE 7.0.5 CONFIG REQUIRED)
  include(QvlJuce)
endif()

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
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qvl_common ${ARG_LIBS})
  endif()
endfunction()
