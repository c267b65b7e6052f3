// How the renderer bench measures: CPU per audio second of a run of blocks, and the
// memory of prepared renderers.
#pragma once

#include "bench/renderer/BenchScene.h"

#include <functional>
#include <utility>
#include <vector>

namespace rendererbench {

// Every output's block.
struct Io {
    explicit Io(int block) : out(outputs, std::vector<double>(static_cast<std::size_t>(block)))
    {
        for (auto& o : out)
            op.push_back(o.data());
    }
    std::vector<std::vector<double>> out;
    std::vector<double*> op;
};

// CPU seconds per audio second of `blocks` blocks of `step` (not inlined: an
// instruction-counting profiler can collect exactly its calls).
double timeRun(const std::function<void()>& step, int blocks, double audioSeconds);
// Resident growth of preparing one renderer, then a second one, in a fresh child
// process (MB each).
std::pair<double, double> prepareMemory(int rate, int block);

} // namespace rendererbench
