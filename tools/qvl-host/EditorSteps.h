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

// The spacing and the keys of a "keys:MS:NAME,NAME,..." step's argument.
struct KeySeries {
    int apartMs = 0;
    std::vector<std::string> keys;
};
KeySeries keySeries(const std::string& arg);

// count numbers `minimum` ... 10000 separated by commas; a UsageError naming `what`
// otherwise.
std::vector<int> integers(const std::string& text, size_t count, const char* what, int minimum = 0);

} // namespace qvlhost
