#pragma once
// POST with a standalone clock, driven the way the top level drives it: the
// start-up, then the settings lists of the list store for a "Mode" value.

#include <algorithm>
#include <cmath>
#include <vector>

#include "patcher/post/ClockQueue.h"
#include "patcher/post/PostSection.h"
#include "tests/post/PostFixtures.h"

namespace posttest {

struct PostRig {
    GRAPH::post::ClockQueue clock;
    GRAPH::post::Subpatcher_3391 post;
    double rate;
    std::int64_t block;
    double now = 0.0;

    explicit PostRig(double r = 48000.0, std::int64_t b = 512) : rate(r), block(b)
    {
        post.initialize(&clock);
        post.objects_init([] { return 99.0; });
        post.prepareToProcess(rate, block, false);
        post.startup();
    }

    // What the list store sends for a "Mode" value, and the parameters' start values.
    void applyStoredSettings(double mode, double contour = 3.0, double volumeDb = 0.0, double limiter = 1.0)
    {
        post.modeValueSet(now, mode);
        for (const BandList& b : storedBandLists(mode))
            post.eqSettingsBroadcast(now, view(withId(b.bandId, b.list)));
        post.externaliser_settings_set(now, view(mode == 0 ? externaliserMusic : externaliserMovie));
        post.limiter_settings_set(now, view(limiterList));
        post.post_mode_gain_set(now, view(modeGainList));
        post.limiterValueSet(now, limiter);
        post.volumeSet(now, volumeDb);
        post.contourDelivered(now, contour);
        post.delay_wrapper_list_set(now, view(delayLists[static_cast<std::size_t>(contour)]));
    }

    // Runs the four inputs (any may be empty: a null input) into the three outputs.
    void run(const std::vector<double>* in[4], std::size_t total, std::vector<double> out[3],
             std::int64_t blockSize = 0)
    {
        const std::int64_t b = blockSize > 0 ? blockSize : block;
        for (int k = 0; k < 3; ++k)
            out[k].assign(total, 0.0);
        for (std::size_t i = 0; i < total; i += static_cast<std::size_t>(b)) {
            const auto n = std::min<std::int64_t>(b, static_cast<std::int64_t>(total - i));
            const double ms = static_cast<double>(n) * 1000.0 / rate;
            clock.setCurrentTime(now);
            clock.runDue(now + ms);
            const double* ins[4];
            for (int k = 0; k < 4; ++k)
                ins[k] = (in[k] && !in[k]->empty()) ? in[k]->data() + i : nullptr;
            double* outs[3] = {out[0].data() + i, out[1].data() + i, out[2].data() + i};
            post.process(ins, 4, outs, 3, n);
            now += ms;
        }
        clock.setCurrentTime(now);
    }

    void idle(double ms)
    {
        const auto total = static_cast<std::size_t>(std::ceil(ms * rate / 1000.0));
        std::vector<double> out[3];
        const std::vector<double>* in[4] = {nullptr, nullptr, nullptr, nullptr};
        run(in, total, out);
    }
};

} // namespace posttest
