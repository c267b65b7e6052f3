#pragma once
// Sample blocks of one length in one allocation, for the room's kernels that read
// and write many blocks side by side: every block starts on a 64-byte line (a
// full vector of the widest path never straddles two lines), and each starts one
// line further into its 4096-byte page than the one before, so that blocks written
// together never share the low address bits a load is matched on against earlier
// stores.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace GRAPH {

class AlignedBlocks {
public:
    // count blocks of at least frames samples, all 0 (allocates; never on the audio
    // thread). Keeps the blocks as they are when they are large enough already.
    void resize(std::size_t count, std::size_t frames)
    {
        if (count == _count && frames <= _frames)
            return;
        constexpr std::size_t line = 64 / sizeof(double);
        _stride = (frames + line - 1) / line * line + line;
        _memory.assign(count * _stride + line, 0.0);
        const auto address = reinterpret_cast<std::uintptr_t>(_memory.data());
        _offset = ((64 - address % 64) % 64) / sizeof(double);
        _count = count;
        _frames = frames;
    }
    double* operator[](std::size_t k) noexcept { return _memory.data() + _offset + k * _stride; }
    const double* operator[](std::size_t k) const noexcept { return _memory.data() + _offset + k * _stride; }
    std::size_t count() const noexcept { return _count; }
    std::size_t frames() const noexcept { return _frames; }

private:
    std::vector<double> _memory;
    std::size_t _stride = 0, _offset = 0, _count = 0, _frames = 0;
};

} // namespace GRAPH
