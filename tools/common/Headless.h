#pragma once
// What the tools' commands that open no window share: they keep away from X displays,
// keep the audio library's device probing quiet, refuse the sample rates the plug-in
// has no datasets for, and name options they do not know.
#include <alsa/asoundlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tools/common/Cli.h"
#include "tools/common/FreeTrackerPort.h"

namespace qvltool {

// The framework inside a tool (and inside the plug-in it loads) opens an X display
// even when nothing is shown: the one DISPLAY names, or ":0.0" without it, which may be
// some other program's server that goes away mid-run and takes this process with it
// ("X connection ... broken"). A command that shows no window names a display that
// cannot exist, whatever DISPLAY says.
inline void keepAwayFromDisplays()
{
    setenv("DISPLAY", ":65535", 1);
    unsetenv("WAYLAND_DISPLAY");
}

namespace headlessdetail {
inline void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
} // namespace headlessdetail

// The framework probes the MIDI sequencer when a plug-in loads; on machines without one
// the audio library prints a line about it on every run. The tools use no audio device.
inline void quietAudioDevices() { snd_lib_error_set_handler(&headlessdetail::quietAlsa); }

// The most input channels the plug-in takes (its input bus: 2 to 32).
constexpr int pluginInputChannels = 32;

// The sample rates the plug-in has datasets for (the build's list).
inline const std::vector<int>& supportedRates()
{
    static const std::vector<int> rates{QVL_DATASET_RATES};
    return rates;
}

inline std::string supportedRatesText()
{
    std::string text;
    const auto& rates = supportedRates();
    for (std::size_t i = 0; i < rates.size(); ++i)
        text += (i == 0 ? "" : i + 1 == rates.size() ? " and " : ", ") + std::to_string(rates[i]);
    return text + " Hz";
}

// A rate the plug-in renders at; anything else would come out silent.
inline void checkSupportedRate(double rate, const std::string& what)
{
    const auto& rates = supportedRates();
    if (std::find(rates.begin(), rates.end(), static_cast<int>(rate)) == rates.end() || rate != std::floor(rate))
        throw UsageError(what + " " + std::to_string(static_cast<long long>(rate)) +
                         " Hz: the plug-in has no head-related impulse responses for it (it runs at " +
                         supportedRatesText() + ")");
}

// Every option given must be one the command knows (a misspelled one would otherwise
// be ignored); those not in repeatable, and every flag, may be given once.
inline void checkOptions(const Options& o, const std::string& command, const std::vector<std::string>& known,
                         const std::vector<std::string>& repeatable = {})
{
    std::set<std::string> seen;
    for (const auto& [name, value] : o.named) {
        const bool isKnown = std::find(known.begin(), known.end(), name) != known.end() ||
                             std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
        if (!isKnown)
            throw UsageError("unknown option --" + name + " for " + command);
        if (!seen.insert(name).second && std::find(repeatable.begin(), repeatable.end(), name) == repeatable.end())
            throw UsageError("option --" + name + " given twice");
    }
    for (const auto& flag : o.flags)
        if (std::count(o.flags.begin(), o.flags.end(), flag) > 1)
            throw UsageError("option --" + flag + " given twice");
}

} // namespace qvltool
