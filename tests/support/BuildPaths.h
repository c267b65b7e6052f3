#pragma once
// Where the checkout and the build folder are, found when a test or benchmark runs:
// the build folder is the nearest folder above the running program that holds
// CMakeCache.txt, and the checkout is the source folder that cache names. Compile lines
// carry no absolute paths, so that a fresh clone elsewhere hits the compiler cache.
// Programs built with qvl_locates_build get this header included first; the macros
// QVL_SOURCE_DIR, QVL_BINARY_DIR (and those that name built files, such as
// QVL_VST3_PATH) call these functions.
namespace qvltest {

const char* sourceDir();
const char* binaryDir();
// A file of the build folder, by its path inside it.
const char* builtPath(const char* inBuildFolder);

} // namespace qvltest
