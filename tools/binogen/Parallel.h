// Runs fn(begin, end) over chunks of 0 ... count - 1 on all cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace binogen {

// Threads draw the next chunk from a shared counter, so faster ones take more; 100 items in chunks
// of 64 give 0-64 and 64-100. The caller works too, and returns after all have joined.
template <class Fn> void parallelChunks(std::size_t count, std::size_t chunk, Fn&& fn)
{
    const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(chunk)) < count;)
            fn(i, std::min(count, i + chunk));
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (auto& th : pool)
        th.join();
}

} // namespace binogen
