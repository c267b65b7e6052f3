/*
 * Keeps call durations in a fixed ring of atomics that several threads may fill while others read.
 * A shared counter gives each noted call its number, which picks the slot; lookups go by that
 * number and fail when the slot holds another one. Only the file writer takes a lock, which covers
 * its own progress and not the ring.
 */
#include "plugin/ActivationRecord.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace VX::activations {
namespace {

struct Slot {
    // The + 1 leaves 0 free to mean empty or being filled, since call 0 is stored as 1.
    std::atomic<std::uint64_t> call{0};  // the call's number + 1 once its value is in
    std::atomic<std::uint64_t> value{0}; // microseconds << 1 | elsewhere
};

std::array<Slot, kept> ring;
std::atomic<std::uint64_t> calls{0};

// Call k's packed value, or false when its slot holds another call by now.
bool read(std::uint64_t k, std::uint64_t& packed) noexcept
{
    // Calls 44 and 300 share slot 44, so the stored number has to be compared, here and once more
    // after the value is loaded.
    const Slot& slot = ring[k % kept];
    if (slot.call.load(std::memory_order_acquire) != k + 1)
        return false;
    packed = slot.value.load(std::memory_order_relaxed);
    return slot.call.load(std::memory_order_acquire) == k + 1;
}

} // namespace

void note(std::uint64_t microseconds, bool elsewhere) noexcept
{
    const std::uint64_t k = calls.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = ring[k % kept];
    // 0 equals no k + 1, so a reader that sees it gives the slot up.
    slot.call.store(0, std::memory_order_release);
    // 1500 microseconds elsewhere pack to 3001; readers undo this with >> 1 and & 1.
    slot.value.store(microseconds << 1 | (elsewhere ? 1u : 0u), std::memory_order_relaxed);
    // Stored last, with release: a reader whose acquire load sees k + 1 also sees the value stored
    // before it.
    slot.call.store(k + 1, std::memory_order_release);
}

bool count(std::string_view name, std::uint64_t& value) noexcept
{
    if (name == "activations") {
        value = calls.load(std::memory_order_acquire);
        return true;
    }
    for (const std::string_view prefix : {std::string_view("activationUs"), std::string_view("activationElsewhere")}) {
        if (name.substr(0, prefix.size()) != prefix)
            continue;
        const std::string_view digits = name.substr(prefix.size());
        std::uint64_t k = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
        // The whole remainder must be a number: a bare prefix, trailing characters or an
        // overflowing number make the name unknown and leave value untouched.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
            return false;
        std::uint64_t packed = 0;
        value = !read(k, packed) ? 0 : prefix == "activationUs" ? packed >> 1 : packed & 1u;
        return true;
    }
    return false;
}

void writeNew() noexcept
{
    const char* path = std::getenv("QVL_ACTIVATION_RECORD");
    if (path == nullptr || *path == 0)
        return;
    static std::mutex writing;
    static std::uint64_t written = 0;
    const std::lock_guard<std::mutex> lock(writing);
    const std::uint64_t now = calls.load(std::memory_order_acquire);
    if (now == written)
        return;
    std::FILE* file = std::fopen(path, "a");
    if (file == nullptr)
        return;
    // With written at 10 and now at 300 this starts at 44, the oldest call the ring can still
    // hold. The comparison keeps the unsigned subtraction from wrapping while now is below kept.
    for (std::uint64_t k = std::max(written, now > kept ? now - kept : 0); k < now; ++k) {
        std::uint64_t packed = 0;
        if (read(k, packed))
            std::fprintf(file, "setActive(true) %llu us %s\n", static_cast<unsigned long long>(packed >> 1),
                         (packed & 1u) != 0 ? "elsewhere" : "creating thread");
    }
    std::fclose(file);
    // Reached only once the file was opened, so a failed open leaves these calls to the next
    // attempt.
    written = now;
}

} // namespace VX::activations
