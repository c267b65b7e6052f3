#pragma once
// The set-up the audio component last had taken by the processor, and what a new one
// asks: a whole preparation, or (another largest block at the same rate, for real-time
// processing after real-time processing) only what depends on the largest block made
// anew, the engine going on as it is.
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include "plugin/vst3/Forwarding.h"

namespace VX::vst3 {

struct ProcessingSetUp {
    int32 maxSamples = 0;
    double rate = 0.0;    // the rate setupProcessing gave
    bool usable = false;  // setupProcessing gave a rate and a block length
    bool offline = false; // ... for offline processing

    // A host changing its buffer size, while it plays or between setActive(false) and
    // setActive(true): `prepared` (the host's `setup` as the processor is given it)
    // changes only the largest block. Any other set-up prepares whole, so that an
    // offline render is the same whatever came before it.
    bool changesOnlyLargestBlock(const Vst::ProcessSetup& setup, const Vst::ProcessSetup& prepared) const noexcept
    {
        return usable && setup.processMode != Vst::kOffline && !offline && setup.sampleRate == rate &&
               prepared.maxSamplesPerBlock != maxSamples;
    }

    // The processor took `prepared` for the host's `setup`.
    void take(const Vst::ProcessSetup& setup, const Vst::ProcessSetup& prepared) noexcept
    {
        maxSamples = prepared.maxSamplesPerBlock;
        rate = setup.sampleRate;
        offline = setup.processMode == Vst::kOffline;
        usable = setup.sampleRate > 0 && maxSamples > 0;
    }
};

} // namespace VX::vst3
