/*
 * Holds the usage text and the checks that turn option text into numbers or a UsageError.
 * checkReplayOptions() looks at the option names only; the values are checked when parseNumber()
 * or parseRate() reads them.
 */
#include "tools/vst3-replay/CommandLine.h"

#include "tools/common/Headless.h"

namespace qvlreplay {

using qvltool::Options;
using qvltool::UsageError;

// A const at namespace scope is private to its source file unless declared extern first, so the
// header's declaration is what lets other files link to this text and to signalOptions.
const char* const usage =
    "usage: qvl-vst3-replay PLUGIN.vst3 --profile ardour|reaper|matched|standard --channels N\n"
    "        [--rate R] [--blocks 512|random|random:MAX|441,1000,64] [--seed S]\n"
    "        [--in IN.wav | --signal burst|impulse|noise|silence --channel K|all [--at FRAME] [--seconds S]]\n"
    "        [--out OUT.wav] [--each [--gap S]] [--deliver N] [--state-in F] [--state-out F]\n"
    "        [--restore-each DIR] [--parameters] [--host-name NAME] [--tracker-port P] [--set TITLE=V]...\n"
    "        [--step TITLE=VALUE@FRAME] [--unready] [--prepare-cycles N] [--count-allocations]\n"
    "        [--poison inf|nan|huge [--poison-at FRAME] [--poison-frames N]] [--live-restore FILE]\n"
    "        [--flood programs|automation ...]\n"
    "       qvl-vst3-replay PLUGIN.vst3 --instances N [--channels N] [--state-in F] [--set TITLE=V]...\n"
    "        [--tracker-port P] [--turn V] [--settle S]\n";

// Both bounds are allowed values: with 0 and 1, as --set uses them, "0" and "1" pass and "1.5"
// throws. The message prints the bounds with six decimals, as "between 0.000000 and 1.000000".
double parseNumber(const std::string& text, const std::string& what, double lo, double hi)
{
    const double v = qvltool::parseNumber(text, what);
    if (v < lo || v > hi)
        throw UsageError(what + " must lie between " + std::to_string(lo) + " and " + std::to_string(hi));
    return v;
}

double parseRate(const std::string& text)
{
    // Called for its checks alone, and its result is dropped: text it refuses does not get as far
    // as the range test. The next call reads the same text again for the value to return.
    qvltool::parseRate(text, "--rate");
    return parseNumber(text, "--rate", 8000, 768000);
}

void checkReplayOptions(const Options& o)
{
    // The names here go beyond the usage text, which does not show busy, warmup or block-threads,
    // for example. Switches that the usage shows without a value, such as --each and --parameters,
    // are not in this list.
    qvltool::checkOptions(o, "qvl-vst3-replay",
                          {"profile",
                           "channels",
                           "rate",
                           "blocks",
                           "seed",
                           "in",
                           "signal",
                           "channel",
                           "at",
                           "seconds",
                           "burst-ms",
                           "surplus",
                           "out",
                           "state-in",
                           "state-out",
                           "restore-each",
                           "gap",
                           "max-block",
                           "deliver",
                           "announce",
                           "prepare-cycles",
                           "probe-every",
                           "cycle-max-block",
                           "cycle-threads",
                           "busy",
                           "warmup",
                           "step",
                           "host-name",
                           "tracker-port",
                           "instances",
                           "turn",
                           "settle",
                           "block-threads",
                           "poison",
                           "poison-at",
                           "poison-frames",
                           "live-restore",
                           "flood",
                           "flood-parameter",
                           "flood-interval-us",
                           "flood-seconds",
                           "flood-stall"},
                          {"set"});
}

// The length is part of the header's declaration too, so a new entry changes both. It also needs
// its name in checkReplayOptions().
const char* const signalOptions[5] = {"signal", "channel", "at", "seconds", "burst-ms"};

} // namespace qvlreplay
