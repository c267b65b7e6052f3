// Head-related impulse-response datasets (".bino") through the reader.
#include "tests/fuzz/Fuzz.h"

#include <cmath>
#include <istream>

#include "castor/hrirtools.h"

namespace {

void put(std::string& s, const void* p, std::size_t n) { s.append(static_cast<const char*>(p), n); }

// A small valid dataset: one direction straight ahead, every grid cell pointing to it.
std::string oneDirection(float sample, std::uint32_t trailing)
{
    std::string s;
    // The last three counts must agree with the data behind them: 1 direction, 4 samples per ear
    // and 65160 cells of four bytes. The whole seed takes 16 + 8 + 32 + 260640 + 4 = 260700 bytes.
    const std::uint32_t header[4] = {48000, 1, 4, 65160};
    put(s, header, sizeof header);
    const float angles[2] = {0.0f, 0.0f};
    put(s, angles, sizeof angles);
    for (int ear = 0; ear < 2; ++ear)
        for (int t = 0; t < 4; ++t) {
            const float v = t == 0 ? sample : 0.1f;
            put(s, &v, 4);
        }
    // Zero in each cell is index 0, the one direction there is.
    s.append(65160 * 4, '\0');
    put(s, &trailing, 4);
    return s;
}

} // namespace

std::vector<std::string> fuzzSeeds()
{
    // The last seed turns each header field into 0x01010101, with no data behind it.
    return {oneDirection(1.0f, 0), oneDirection(0.5f, 1), oneDirection(std::nanf(""), 0), std::string(16, '\1')};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    castor::membuf buffer(reinterpret_cast<const char*>(data), size);
    std::istream in(&buffer);
    castor::hrirtools<float> set(in);
    // Only an accepted set is checked: a NaN that reaches the left ear's values of such a set
    // traps.
    if (set.status == 1) {
        for (const float v : set.left.values)
            if (!std::isfinite(v))
                __builtin_trap();
        set.lookup(0.3f, 0.1f);
    }
    return 0;
}
