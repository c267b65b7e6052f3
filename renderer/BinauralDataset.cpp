#include "renderer/BinauralDataset.h"

#include "castor/hrirtools.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#endif

namespace {

constexpr std::size_t rowAlignment = 16;          // bytes: rows of whole SIMD vectors
constexpr std::size_t hugePage = 2 * 1024 * 1024; // bytes

// Shared datasets by (their bytes, layout). The registry holds them weakly: the
// last renderer that lets go of a dataset frees it.
struct Registry {
    using Key = std::tuple<const char*, std::size_t, BinauralDataset::Layout>;
    std::mutex mutex;
    std::map<Key, std::weak_ptr<const BinauralDataset>> entries;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// The cores this process may run on (a host or a user may have narrowed them): more
// threads than that only take turns, and take them from the host's own threads too.
unsigned usableCores()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::thread::hardware_concurrency();
}

} // namespace

void BinauralDataset::FreeAligned::operator()(float* p) const noexcept
{
#if defined(__linux__)
    if (bytes > 0) {
        munmap(p, bytes);
        return;
    }
#endif
    std::free(p);
}

// A mapping of its own on Linux. The C library takes an aligned block this size from
// its heap once its mapping threshold has grown, and the huge page advice stayed on
// that part of the heap after the block was freed: what was allocated there later (the
// buffers an audio thread works in) took page faults in its blocks when the freed
// memory around it was given back to the system.
std::unique_ptr<float[], BinauralDataset::FreeAligned> BinauralDataset::hugePageBlock(std::size_t bytes)
{
#if defined(__linux__)
    void* mapped = mmap(nullptr, bytes + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + hugePage - 1) / hugePage * hugePage;
    if (aligned > start)
        munmap(mapped, aligned - start);
    if (const std::size_t tail = start + bytes + hugePage - (aligned + bytes); tail > 0)
        munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    auto* block = reinterpret_cast<float*>(aligned);
#if defined(MADV_HUGEPAGE)
    madvise(block, bytes, MADV_HUGEPAGE);
#endif
    return std::unique_ptr<float[], BinauralDataset::FreeAligned>(block, FreeAligned{bytes});
#else
    auto* block = static_cast<float*>(std::aligned_alloc(hugePage, bytes));
    if (block == nullptr)
        throw std::bad_alloc();
    return std::unique_ptr<float[], BinauralDataset::FreeAligned>(block, FreeAligned{});
#endif
}

BinauralDataset::Layout BinauralDataset::layoutFor(int blockSize, int taps)
{
    const int hop = std::max(1, blockSize / 2);
    int partition = 1;
    while (partition < maxPartition && hop % (2 * partition) == 0)
        partition *= 2;
    const int length = std::max(1, taps);
    auto covered = [&](int p) { return (length + p - 1) / p * p; };
    while (partition >= maxPartition && hop % (2 * partition) == 0 && covered(2 * partition) == covered(partition))
        partition *= 2;
    return Layout{2 * partition, partition, (length + partition - 1) / partition};
}

BinauralDataset::Layout BinauralDataset::blockLayoutFor(int blockSize, int taps)
{
    const Layout any = layoutFor(blockSize, taps);
    if (blockSize <= any.partLength || blockSize > maxBlockPartition || (blockSize & (blockSize - 1)) != 0)
        return any; // (the transform takes powers of two)
    const int length = std::max(1, taps);
    const int parts = (length + blockSize - 1) / blockSize;
    // products per sample: parts (P + 1) / P
    const double block = static_cast<double>(parts) * (blockSize + 1) / blockSize;
    const double small = static_cast<double>(any.parts) * (any.partLength + 1) / any.partLength;
    // the transforms of twice the partition eat part of a smaller saving
    if (block > 0.6 * small)
        return any;
    return Layout{2 * blockSize, blockSize, parts};
}

int BinauralDataset::tapsOf(std::span<const char> bytes)
{
    if (bytes.data() == nullptr || bytes.size() < 16)
        return 0;
    std::int32_t taps = 0;
    std::memcpy(&taps, bytes.data() + 8, sizeof taps);
    return taps > 0 ? taps : 0;
}

namespace {
std::atomic<std::uint64_t> datasetsLoaded{0};
}

std::uint64_t BinauralDataset::loadCount() noexcept { return datasetsLoaded.load(std::memory_order_relaxed); }

// A dataset's responses as read from its bytes (status 0: they failed the checks),
// read where they are: each is only read once per layout, and a copy would cost fresh
// memory as large as the responses.
struct BinauralDataset::Responses {
    castor::hrirtools<float> set;
    explicit Responses(std::span<const char> bytes) { set.readbinInPlace(bytes.data(), bytes.size()); }
};

std::shared_ptr<const BinauralDataset> BinauralDataset::load(const std::string& name, std::span<const char> bytes,
                                                             const Layout& layout)
{
    if (bytes.data() == nullptr || bytes.empty())
        return nullptr;
    return transform(name, Responses(bytes), std::span<const Layout>(&layout, 1), 0).front();
}

std::vector<std::shared_ptr<const BinauralDataset>> BinauralDataset::transform(const std::string& name,
                                                                               const Responses& responses,
                                                                               std::span<const Layout> layouts,
                                                                               unsigned threadLimit)
{
    const castor::hrirtools<float>& set = responses.set;
    std::vector<std::shared_ptr<const BinauralDataset>> results;
    std::vector<std::shared_ptr<BinauralDataset>> built; // those that pass the checks, in their order
    for (const Layout& layout : layouts) {
        const int fftSize = layout.fftSize;
        datasetsLoaded.fetch_add(1, std::memory_order_relaxed);
        auto out = std::make_shared<BinauralDataset>();
        out->name = name;
        results.push_back(out);
        const std::uint64_t covered =
            static_cast<std::uint64_t>(layout.partLength) * static_cast<std::uint64_t>(layout.parts);
        if (set.status == 0 || fftSize < 2 || (fftSize & (fftSize - 1)) != 0 || layout.partLength < 1 ||
            layout.partLength > fftSize || set.responseCols() > covered)
            continue; // status 0: not usable

        out->frequency = set.frequency;
        out->directions = static_cast<int>(set.responseRows());
        out->taps = static_cast<int>(set.responseCols());
        out->layout = layout;
        out->bins = fftSize / 2 + 1;
        const int perRow = static_cast<int>(rowAlignment / sizeof(float));
        out->stride = (out->bins + perRow - 1) / perRow * perRow;
        out->table = set.table.values;
        if (!layout.spectra) {
            out->status = 1; // the directions are all it holds
            continue;
        }

        const std::size_t floats = static_cast<std::size_t>(out->directions) * 4 *
                                   static_cast<std::size_t>(layout.parts) * static_cast<std::size_t>(out->stride);
        // Whole huge pages where the system offers them: far fewer page faults while the
        // spectra are written, and fewer TLB misses while blocks read them.
        const std::size_t blockBytes = (floats * sizeof(float) + hugePage - 1) / hugePage * hugePage;
        out->spectra = hugePageBlock(blockBytes); // every value is written below, by the threads that use its pages
        built.push_back(std::move(out));
    }
    if (built.empty())
        return results;

    // Forward spectra of every response in every layout, spread over the cores (each with
    // its own plans). Each response is read once for all the layouts: reading one (its
    // samples gathered from their stored order and scaled) costs as much as the
    // transforms of a short layout.
    const int directions = built.front()->directions;
    const int taps = built.front()->taps;
    const unsigned threads = std::clamp(threadLimit > 0 ? std::min(threadLimit, usableCores()) : usableCores(), 1u, 8u);
    auto work = [&](int first, int last) {
        struct Plan {
            BinauralDataset& out;
            kiss_fftr_cfg plan;
            std::vector<float> time;
            std::vector<kiss_fft_cpx> bins;
        };
        std::vector<Plan> plans;
        plans.reserve(built.size());
        for (const auto& out : built)
            plans.push_back(Plan{*out, kiss_fftr_alloc(out->layout.fftSize, 0, nullptr, nullptr),
                                 std::vector<float>(static_cast<std::size_t>(out->layout.fftSize), 0.0f),
                                 std::vector<kiss_fft_cpx>(static_cast<std::size_t>(out->bins))});
        std::vector<float> row(static_cast<std::size_t>(taps));
        const float* response = row.data();
        for (int d = first; d < last; ++d) {
            for (int ear = 0; ear < 2; ++ear) {
                set.response(ear, static_cast<std::uint64_t>(d), row.data());
                for (Plan& plan : plans) {
                    BinauralDataset& out = plan.out;
                    const Layout& layout = out.layout;
                    for (int p = 0; p < layout.parts; ++p) {
                        const int start = p * layout.partLength;
                        const int count = std::min(layout.partLength, taps - start);
                        std::fill(plan.time.begin(), plan.time.end(), 0.0f);
                        std::copy_n(response + start, count, plan.time.begin());
                        kiss_fftr(plan.plan, plan.time.data(), plan.bins.data());
                        float* re = const_cast<float*>(out.re(d, ear, p));
                        float* im = re + out.stride;
                        for (int k = 0; k < out.bins; ++k) {
                            re[k] = plan.bins[static_cast<std::size_t>(k)].r;
                            im[k] = plan.bins[static_cast<std::size_t>(k)].i;
                        }
                        std::fill(re + out.bins, re + out.stride, 0.0f);
                        std::fill(im + out.bins, im + out.stride, 0.0f);
                    }
                }
            }
        }
        for (Plan& plan : plans)
            kiss_fftr_free(plan.plan);
    };
    std::vector<std::thread> pool;
    const int chunk = (directions + static_cast<int>(threads) - 1) / static_cast<int>(threads);
    for (unsigned t = 1; t < threads; ++t) {
        const int first = static_cast<int>(t) * chunk;
        if (first < directions)
            pool.emplace_back(work, first, std::min(directions, first + chunk));
    }
    work(0, std::min(directions, chunk));
    for (auto& th : pool)
        th.join();

    for (const auto& out : built)
        out->status = 1;
    return results;
}

std::shared_ptr<const BinauralDataset> BinauralDataset::acquire(const std::string& name, std::span<const char> bytes,
                                                                const Layout& layout)
{
    return acquire(name, bytes, std::span<const Layout>(&layout, 1), 0).front();
}

std::vector<std::shared_ptr<const BinauralDataset>> BinauralDataset::acquire(const std::string& name,
                                                                             std::span<const char> bytes,
                                                                             std::span<const Layout> layouts,
                                                                             unsigned threads)
{
    std::vector<std::shared_ptr<const BinauralDataset>> out(layouts.size());
    if (bytes.data() == nullptr || bytes.empty())
        return out;
    Registry& r = registry();
    auto keyOf = [&](const Layout& layout) { return Registry::Key{bytes.data(), bytes.size(), layout}; };
    bool missing = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        std::erase_if(r.entries, [](const auto& e) { return e.second.expired(); });
        for (std::size_t i = 0; i < layouts.size(); ++i) {
            if (auto it = r.entries.find(keyOf(layouts[i])); it != r.entries.end())
                out[i] = it->second.lock();
            missing = missing || !out[i];
        }
    }
    if (!missing)
        return out;
    // Read and transformed without the registry held: another thread may take what is
    // there meanwhile, or build another dataset. Should the same one have been built
    // meanwhile, that copy is kept and this one let go.
    std::vector<Layout> wanted;
    for (std::size_t i = 0; i < layouts.size(); ++i)
        if (!out[i])
            wanted.push_back(layouts[i]);
    const auto made = transform(name, Responses(bytes), wanted, threads);
    for (std::size_t i = 0, k = 0; i < layouts.size(); ++i)
        if (!out[i])
            out[i] = made[k++];
    std::lock_guard<std::mutex> lock(r.mutex);
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        auto& entry = r.entries[keyOf(layouts[i])];
        if (auto alive = entry.lock())
            out[i] = std::move(alive);
        else
            entry = out[i];
    }
    return out;
}

std::shared_ptr<const BinauralDataset> BinauralDataset::find(std::span<const char> bytes, const Layout& layout)
{
    if (bytes.data() == nullptr || bytes.empty())
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(Registry::Key{bytes.data(), bytes.size(), layout});
    return it != r.entries.end() ? it->second.lock() : nullptr;
}
