#pragma once
// The editor's steps (--steps) as the command line gives them.
#include <cstddef>
#include <string>
#include <vector>

namespace qvlhost {

// The steps of "a;b;c" (empty ones left out).
std::vector<std::string> splitSteps(const std::string& text);

// Every step one the session can run, checked before the window opens (a wrong one
// would otherwise end the session only when its turn came).
void checkSteps(const std::vector<std::string>& steps);

// count numbers 0 ... 10000 separated by commas; a UsageError naming `what` otherwise.
std::vector<int> integers(const std::string& text, size_t count, const char* what);

} // namespace qvlhost
