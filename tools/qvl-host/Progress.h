#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qvlhost {

// How far a long run has come, on the standard error stream: one line rewritten in
// place on a terminal, a plain line at every tenth otherwise. Runs of less than half
// a minute of audio say nothing.
class Progress {
public:
    Progress(std::int64_t totalFrames, double sampleRate)
        : total(totalFrames), rate(sampleRate), shown(totalFrames >= (std::int64_t)(30.0 * sampleRate)),
          terminal(isatty(STDERR_FILENO) == 1)
    {
    }
    void at(std::int64_t frames)
    {
        if (!shown || total <= 0)
            return;
        const int percent = (int)std::min<std::int64_t>(100, frames * 100 / total);
        if (terminal ? percent == last : percent / 10 == last / 10)
            return;
        last = percent;
        std::fprintf(stderr, terminal ? "\rrendering: %3d%% (%.0f of %.0f s)" : "rendering: %d%% (%.0f of %.0f s)\n",
                     percent, (double)frames / rate, (double)total / rate);
        std::fflush(stderr);
    }
    ~Progress()
    {
        if (shown && terminal && last >= 0)
            std::fputs("\n", stderr);
    }

private:
    std::int64_t total;
    double rate;
    bool shown, terminal;
    int last = -1;
};

} // namespace qvlhost
