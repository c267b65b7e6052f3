/*
 * Takes a host's saved state into memory and checks it before the framework's component sees it.
 * readCheckedState reads the stream, has the framing and the processor's part checked, then looks
 * up the bypass in the private tree at the end. restoreChecked later hands those same bytes to the
 * component in a new stream, since the host's has by then been read through.
 */
#include "plugin/vst3/SavedStateStream.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "plugin/SavedState.h"
#include "plugin/StateFraming.h"
#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/MemoryStream.h"

namespace VX::vst3 {

// Appends to out, so the caller passes it empty; after a false return it may hold part of the
// stream.
bool readAll(IBStream& stream, std::vector<std::uint8_t>& out)
{
    if (stream.seek(0, IBStream::kIBSeekSet, nullptr) != kResultTrue)
        return false;
    constexpr int32 chunk = 65536;
    constexpr std::size_t limit = std::size_t{256} << 20; // far above any state of ours
    for (;;) {
        const std::size_t at = out.size();
        out.resize(at + chunk);
        int32 got = 0;
        const tresult r = stream.read(out.data() + at, chunk, &got);
        // The stream's own count is held to the chunk, so the resize below can only shrink the
        // buffer to what was read.
        got = std::clamp<int32>(got, 0, chunk);
        out.resize(at + static_cast<std::size_t>(got));
        // A short read does not end the loop: 150000 bytes arrive as 65536, 65536 and 18928, and
        // the next read of 0 stops it. Bytes that came with a failing read are kept.
        if (r != kResultOk || got == 0)
            break;
        if (out.size() > limit)
            return false;
    }
    return !out.empty();
}

bool savedBypass(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char marker[] = "JUCEPrivateData";
    constexpr std::size_t markerSize = sizeof(marker) - 1;
    if (bytes.size() < markerSize + 8 || std::memcmp(bytes.data() + bytes.size() - markerSize, marker, markerSize) != 0)
        return false;
    // The block ends with the tree, its size in 8 little-endian bytes, and the 15-byte marker. In
    // 1000 bytes with a size of 100, the tree starts at 1000 - 15 - 8 - 100 = 877.
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 8; ++i)
        size |= static_cast<std::uint64_t>(bytes[bytes.size() - markerSize - 8 + i]) << (8 * i);
    // The subtraction cannot wrap, as the length was checked above; adding to size instead could
    // overflow on a huge stored value.
    if (size == 0 || size > bytes.size() - markerSize - 8)
        return false;
    const auto* tree = bytes.data() + bytes.size() - markerSize - 8 - size;
    const auto privateData = juce::ValueTree::readFromData(tree, static_cast<std::size_t>(size));
    return static_cast<bool>(privateData.getProperty("Bypass", false));
}

bool readSavedState(IBStream& stream, std::vector<std::uint8_t>& out)
{
    if (!readAll(stream, out)) {
        std::fprintf(stderr, "Quenvale Zuzuzor: a saved state was refused: it could not be read\n");
        return false;
    }
    const auto check = checkStateFraming(out.data(), out.size());
    if (!check.ok) {
        std::fprintf(stderr, "Quenvale Zuzuzor: a saved state was refused: %s\n", check.reason.c_str());
        return false;
    }
    // The parser takes an int length, so the range is tested before the cast.
    if (check.processorBytes > static_cast<std::size_t>(INT_MAX) ||
        !parseSavedState(out.data(), static_cast<int>(check.processorBytes))) {
        std::fprintf(stderr,
                     "Quenvale Zuzuzor: a saved state was refused: it is no saved state of this plug-in (%zu bytes)\n",
                     out.size());
        return false;
    }
    return true;
}

tresult readCheckedState(IBStream* state, CheckedState& out)
{
    if (state == nullptr)
        return kInvalidArgument;
    if (!readSavedState(*state, out.bytes))
        return kResultFalse;
    out.bypass = savedBypass(out.bytes);
    return kResultOk;
}

tresult restoreChecked(Vst::IComponent& component, std::vector<std::uint8_t> bytes)
{
    auto* copy = new MemoryStream(std::move(bytes));
    const tresult r = component.setState(copy);
    copy->release();
    return r;
}

} // namespace VX::vst3
