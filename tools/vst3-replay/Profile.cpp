/*
 * Turns a profile name into the settings of one simulated host, and a channel count into the
 * speaker arrangement that host would propose. The arrangement lookup tries the profile's tables
 * first and falls back to a plain mask of the lowest n speaker bits.
 */
#include "tools/vst3-replay/Profile.h"

#include "tools/common/Cli.h"

namespace qvlreplay {

using namespace Steinberg;

using qvltool::UsageError;

Profile profileNamed(const std::string& n)
{
    if (n == "ardour")
        return {"ardour", "Ardour", true, false};
    if (n == "reaper")
        return {"reaper", "REAPER", false, false};
    if (n == "matched")
        return {"matched", "qvl-vst3-replay", false, true};
    if (n == "standard")
        return {"standard", "Nuendo", false, false, true};
    throw UsageError("--profile must be ardour, reaper, matched or standard");
}

Vst::SpeakerArrangement layoutArrangement(int n)
{
    using namespace Vst::SpeakerArr;
    switch (n) {
    case 2: return kStereo;
    case 3: return k30Cine;
    case 4: return k40Music;
    case 5: return k50;
    case 6: return k51;
    case 7: return k70Music;
    case 8: return k71Music;
    case 9: return k50_4;
    case 10: return k71_2;
    case 11: return k70_4;
    case 12: return k71_4;
    case 13: return k90_4;
    case 14: return k91_4;
    case 15: return k90_6;
    case 16: return k91_6;
    case 24: return k222;
    default: return 0;
    }
}

Vst::SpeakerArrangement firstBits(int n)
{
    // A 64-bit value cannot be shifted by 64, so n of 64 or more takes all bits directly. For n =
    // 6 the result is (1 << 6) - 1 = 63.
    return n >= 64 ? ~Vst::SpeakerArrangement{0} : (Vst::SpeakerArrangement{1} << n) - 1;
}

Vst::SpeakerArrangement arrangementFor(const Profile& p, int n)
{
    // A count with no table entry yields 0 and falls through: 17 channels under "matched" get
    // firstBits(17).
    if (p.layoutArrangements)
        if (const auto a = layoutArrangement(n))
            return a;
    if (p.standardArrangements) {
        using namespace Vst::SpeakerArr;
        switch (n) {
        case 2: return kStereo;
        case 6: return k51;
        case 8: return k71Music;
        case 10: return k71_2;
        case 12: return k71_4;
        case 14: return k71_6;
        case 16: return k91_6;
        default: break;
        }
    }
    return firstBits(n);
}

} // namespace qvlreplay
