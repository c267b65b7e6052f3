// zita-convolver in vector mode with measured FFTW plans, one partition size (the
// block) so that all the work runs in the calling thread, as the renderer's does.
#pragma once

#include "bench/renderer/BenchScene.h"

#include <zita-convolver.h>

#include <algorithm>

namespace rendererbench {

class ZitaConvolver {
public:
    ZitaConvolver(const Responses& r, int block) : b(block)
    {
        const auto sources = static_cast<unsigned>(r.output.size());
        const unsigned part = static_cast<unsigned>(std::max<int>(block, Convproc::MINPART));
        conv.set_options(Convproc::OPT_VECTOR_MODE | Convproc::OPT_FFTW_MEASURE);
        // every input reaches two of the four outputs
        conv.configure(sources, outputs, static_cast<unsigned>(r.taps), static_cast<unsigned>(block), part, part, 0.5f);
        for (unsigned i = 0; i < sources; ++i)
            for (int e = 0; e < 2; ++e)
                conv.impdata_create(i, static_cast<unsigned>(r.output[i] + e), 1, const_cast<float*>(r.ear[e][i]), 0,
                                    r.taps);
        conv.start_process(0, 0);
        count = sources;
    }
    ~ZitaConvolver()
    {
        conv.stop_process();
        conv.cleanup();
    }
    ZitaConvolver(const ZitaConvolver&) = delete;
    ZitaConvolver& operator=(const ZitaConvolver&) = delete;

    void process(const double* const* in, double* const* out)
    {
        for (unsigned i = 0; i < count; ++i) {
            float* x = conv.inpdata(i);
            for (int j = 0; j < b; ++j)
                x[j] = static_cast<float>(in[i][j]) * 0.5f;
        }
        conv.process(true);
        for (unsigned c = 0; c < outputs; ++c) {
            const float* y = conv.outdata(c);
            for (int j = 0; j < b; ++j)
                out[c][j] = y[j];
        }
    }

private:
    Convproc conv;
    int b;
    unsigned count = 0;
};

} // namespace rendererbench
