/*
 * Hands out block lengths one at a time, drawn from a seeded generator or cycled from a list.
 */
#pragma once
// The lengths of the blocks the host sends (--blocks).
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace qvlreplay {

struct BlockPlan {
    std::vector<int> fixed; // cycled
    bool random = false;
    int maxBlock = 512;
    std::mt19937 rng;
    std::size_t next = 0;
    int nextSize()
    {
        if (random)
            return std::uniform_int_distribution<int>(1, maxBlock)(rng);
        // The list must not be empty here, or the remainder divides by zero; parseBlocks() refuses
        // an empty one.
        const int n = fixed[next % fixed.size()];
        ++next;
        return n;
    }
    void restart(unsigned seed)
    {
        rng.seed(seed);
        next = 0;
    }
};

BlockPlan parseBlocks(const std::string& text, unsigned seed);

} // namespace qvlreplay
