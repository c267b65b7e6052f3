#pragma once
// Every fuzz target defines the libFuzzer entry point and its seeds. The seeds are
// made in code (small and readable); FuzzReplay.cpp runs a target over them as a plain
// test, and writes them out as the starting corpus for scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
std::vector<std::string> fuzzSeeds();

// n copies of an item, separated by commas (seeds of countless small values).
inline std::string repeated(const std::string& item, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? "," : "") + item;
    return out;
}
