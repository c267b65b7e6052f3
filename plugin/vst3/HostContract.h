#pragma once
// What the audio component refuses of a host's calls, before anything changes: no
// exception leaves a call of the VST3 interface, a set-up no host can mean is refused,
// and bus arrangements count as accepted only when the processor took them as given.
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <algorithm>

#include "plugin/Latency.h"
#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/ProcessBuffers.h"

namespace VX::vst3 {

// The longest piece of a block rendered at once: what a host's maximum block size
// prepares at the most.
constexpr int32 longestPiece = 16384;

// A call of the VST3 interface: no exception of the framework's or ours leaves it
// (memory that could not be had refuses the call).
template <class F> tresult refusedIfThrown(F&& f) noexcept
{
    try {
        return f();
    } catch (...) {
        return kResultFalse;
    }
}

// A rate no host uses would size buffers beyond any memory; a block of no samples at
// the most is no processing.
inline bool isUsableSetup(const Vst::ProcessSetup& setup) noexcept
{
    return isRunnableSampleRate(setup.sampleRate) && setup.maxSamplesPerBlock > 0;
}

// The set-up the processor is given: longer blocks are rendered in pieces of the longest
// prepared, so nothing is sized by a host's maximum beyond that.
inline Vst::ProcessSetup preparedSetup(const Vst::ProcessSetup& setup) noexcept
{
    Vst::ProcessSetup prepared = setup;
    prepared.maxSamplesPerBlock = std::min(setup.maxSamplesPerBlock, longestPiece);
    return prepared;
}

// One arrangement per bus, as the host was told the buses: anything else is no
// arrangement the plug-in can take as given (the framework would keep the buses it was
// given none for as they are, and say it took them all). kResultOk when the call may go on.
inline tresult checkArrangementCall(const Vst::SpeakerArrangement* ins, int32 numIns,
                                    const Vst::SpeakerArrangement* outs, int32 numOuts, const BusSide& inputs,
                                    const BusSide& outputs) noexcept
{
    if (numIns != static_cast<int32>(inputs.agreed.size()) || numOuts != static_cast<int32>(outputs.agreed.size()))
        return kResultFalse;
    if ((numIns > 0 && ins == nullptr) || (numOuts > 0 && outs == nullptr))
        return kInvalidArgument;
    return kResultOk;
}

// Accepted (`r`) means taken as given; otherwise the host asks what the plug-in has.
inline tresult takenAsGiven(Vst::IAudioProcessor& processor, tresult r, const Vst::SpeakerArrangement* ins,
                            int32 numIns, const Vst::SpeakerArrangement* outs, int32 numOuts)
{
    for (int32 i = 0; r == kResultTrue && i < numIns + numOuts; ++i) {
        const bool input = i < numIns;
        const int32 bus = input ? i : i - numIns;
        Vst::SpeakerArrangement now = 0;
        if (processor.getBusArrangement(input ? Vst::kInput : Vst::kOutput, bus, now) != kResultOk ||
            now != (input ? ins : outs)[bus])
            r = kResultFalse;
    }
    return r;
}

} // namespace VX::vst3
