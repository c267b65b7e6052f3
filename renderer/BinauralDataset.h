// One head-related dataset with the forward spectra of both ears of every measured
// direction at one transform size, immutable once built and shared between all
// renderers that use it. Responses are kept in parts of one partition each
// (uniform partitions), each part transformed at twice the partition, so that the
// transform and the memory stay the same however long the renderer's block is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Where a renderer finds its datasets: the start of the named dataset's bytes (its
// .bino form) with their count, or null and 0 when there is none. The plug-in passes
// the module's embedded resources (BinaryData::getNamedResource); the bytes are read
// in place and must stay valid while any dataset made from them is alive.
using DatasetLookup = const char* (*)(const char* name, int& size);

class BinauralDataset {
public:
    // The longest partition that lengthens no response: shorter ones cost less per
    // sample in the transforms, longer ones less in the products with the parts.
    static constexpr int maxPartition = 128;

    // How a renderer with frames of blockSize samples transforms responses of taps.
    struct Layout {
        int fftSize = 0;    // transform size
        int partLength = 0; // taps per part
        int parts = 0;      // parts per response
        // false: the directions alone, no spectra (re() must not be called): for a
        // renderer that takes whole blocks only, which never reads the partitions'.
        bool spectra = true;
        bool operator<(const Layout& o) const
        {
            return fftSize != o.fftSize         ? fftSize < o.fftSize
                   : partLength != o.partLength ? partLength < o.partLength
                   : parts != o.parts           ? parts < o.parts
                                                : spectra < o.spectra;
        }
    };
    // Partition P = the largest power of two that divides half the block, at most
    // maxPartition, or longer while the parts still cover the same number of taps
    // (the spectra's memory stays the same, the products per sample fall); parts of
    // P taps, transform 2P.
    static Layout layoutFor(int blockSize, int taps);
    // The layout for calls of whole blocks on the block's boundaries: there the
    // second half of a frame has arrived when its block starts, so a partition can be
    // the whole block. Taken where it saves at least 40 % of the products per sample
    // (responses longer than layoutFor's parts cover in one) and the block is a
    // power of two of at most maxBlockPartition; otherwise the same as layoutFor.
    static constexpr int maxBlockPartition = 4 * maxPartition;
    static Layout blockLayoutFor(int blockSize, int taps);

    // The shared copy of the dataset in these bytes in this layout, loaded and
    // transformed when no renderer holds it. Null when there are no bytes; a dataset
    // that fails its checks gives an object with status 0.
    static std::shared_ptr<const BinauralDataset> acquire(const std::string& name, std::span<const char> bytes,
                                                          const Layout& layout);

    // The same for several layouts of one dataset: its responses are read once for all
    // the layouts no renderer holds. One result per layout, in their order. The
    // transforms run on at most `threads` threads (0: as many as the process's cores).
    static std::vector<std::shared_ptr<const BinauralDataset>> acquire(const std::string& name,
                                                                       std::span<const char> bytes,
                                                                       std::span<const Layout> layouts,
                                                                       unsigned threads = 0);

    // The shared copy in this layout when a renderer holds one, else null (nothing is
    // read or transformed).
    static std::shared_ptr<const BinauralDataset> find(std::span<const char> bytes, const Layout& layout);

    // Reads and transforms without sharing.
    static std::shared_ptr<const BinauralDataset> load(const std::string& name, std::span<const char> bytes,
                                                       const Layout& layout);
    // How many datasets have been read and transformed so far in this process.
    static std::uint64_t loadCount() noexcept;

    // The tap count in a dataset's header, 0 when there is none.
    static int tapsOf(std::span<const char> bytes);

    std::uint8_t status = 0; // 1: read and verified
    std::string name;
    std::uint32_t frequency = 0;
    int directions = 0;
    int taps = 0;
    Layout layout;
    int bins = 0;   // layout.fftSize / 2 + 1
    int stride = 0; // bins rounded up to whole 16-byte rows

    // The measured direction of a grid cell; -1 for a cell outside the grid.
    int directionOfCell(std::uint64_t cell) const
    {
        return cell < table.size() ? table[static_cast<std::size_t>(cell)] : -1;
    }

    // Spectrum of part p of direction d's response for ear 0 (left) or 1 (right):
    // real parts, followed by the imaginary parts at re + stride.
    const float* re(int d, int ear, int p) const
    {
        const std::size_t row =
            (static_cast<std::size_t>(d) * 2 + static_cast<std::size_t>(ear)) * static_cast<std::size_t>(layout.parts) +
            static_cast<std::size_t>(p);
        return spectra.get() + row * 2 * static_cast<std::size_t>(stride);
    }

private:
    struct Responses;
    // The transformed spectra of responses already read, one dataset per layout (in
    // their order), from one pass over the responses.
    static std::vector<std::shared_ptr<const BinauralDataset>>
    transform(const std::string& name, const Responses& responses, std::span<const Layout> layouts, unsigned threads);
    // The spectra's memory: a mapping of its own (bytes long) where the system has them,
    // so that the advice to back it with huge pages stays on it and never on heap memory
    // other allocations take once it is freed; otherwise the heap (bytes 0).
    struct FreeAligned {
        std::size_t bytes; // value-initialised (0) with the pointer
        void operator()(float* p) const noexcept;
    };
    // Room for `bytes` (whole huge pages) starting on a huge page.
    static std::unique_ptr<float[], FreeAligned> hugePageBlock(std::size_t bytes);
    std::vector<std::int32_t> table;
    std::unique_ptr<float[], FreeAligned> spectra;
};
