// WAV files as the tools read them (tools/common/WavFile.h): whatever their chunks
// claim, the reader stays within the bytes it is given.
#include "tests/fuzz/Fuzz.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tools/common/WavFile.h"

namespace {

// Lowest byte first, whatever the machine's own order: le(48000, 4) gives 80 bb 00 00. With v at
// 64 bits, n may go up to 8.
std::string le(unsigned long long v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

// dataClaim is what the data chunk's header says and dataBytes what really follows, so a seed can
// promise more than it holds.
std::string wav(unsigned tag, int channels, int bits, unsigned dataClaim, int dataBytes, bool extensible = false)
{
    // Multiplying before dividing by 8 keeps small samples from vanishing: 2 channels of 4 bits
    // give a block of 1 byte, where 4 / 8 first would give 0.
    std::string fmt = le(extensible ? 0xFFFE : tag, 2) + le(static_cast<unsigned>(channels), 2) + le(48000, 4) +
                      le(48000u * static_cast<unsigned>(channels * bits / 8), 4) +
                      le(static_cast<unsigned>(channels * bits / 8), 2) + le(static_cast<unsigned>(bits), 2);
    // The extensible form adds 24 bytes to the 16, and the real tag moves into them. The explicit
    // length 14 is needed because the literal contains zero bytes.
    if (extensible)
        fmt += le(22, 2) + le(static_cast<unsigned>(bits), 2) + le(3, 4) + le(tag, 2) +
               std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    std::string body = "WAVEfmt " + le(fmt.size(), 4) + fmt + "data" + le(dataClaim, 4) +
                       std::string(static_cast<std::size_t>(dataBytes), '\x11');
    // The size leaves out "RIFF" and itself: the first seed's is 8 + 4 + 16 + 8 + 64 = 100.
    return "RIFF" + le(body.size(), 4) + body;
}

} // namespace

std::vector<std::string> fuzzSeeds()
{
    return {wav(1, 2, 16, 64, 64),         wav(1, 1, 24, 30, 30),      wav(3, 2, 32, 64, 64),
            wav(3, 2, 64, 0xFFFFFFFF, 64), wav(1, 3, 8, 9, 9, true),   wav(3, 2, 32, 16, 16, true),
            wav(2, 2, 4, 16, 16),          "RIFF\x04\x00\x00\x00WAVE", "RF64\xff\xff\xff\xffWAVE"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const qvltool::MemorySource source(data, size);
    try {
        const auto format = qvltool::readWavFormat(source);
        // The cap is applied in 64 bits, before the cast, so a huge claimed frame count cannot
        // size the buffers.
        const auto frames = static_cast<std::size_t>(std::min<std::uint64_t>(format.frames, 4096));
        std::vector<std::vector<float>> channels(static_cast<std::size_t>(format.channels), std::vector<float>(frames));
        std::vector<float*> pointers;
        // These pointers hold as long as no channel vector is resized.
        for (auto& c : channels)
            pointers.push_back(c.data());
        qvltool::readWavFrames(source, format, 0, frames, pointers.data());
    } catch (const qvltool::WavError&) {
    }
    return 0;
}
