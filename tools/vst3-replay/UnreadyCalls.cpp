/*
 * Calls process() at four stages of the plug-in's life and returns a JSON array with one entry for
 * each. One lambda does every call: it refills the outputs with a marker value, processes a block
 * of noise and counts what became of the marker. The session must come in arranged but not yet
 * activated, since the setup and activation happen here between the calls.
 */
#include "tools/vst3-replay/UnreadyCalls.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvlreplay {

using namespace Steinberg;

nlohmann::json runUnready(Session& session, double rate, int maxBlock)
{
    // Also keeps the block within the maxBlock announced to setupProcessing.
    const int n = std::min(maxBlock, 256);
    const int outs = std::max(session.scannedOutputs, 2);
    // The input buffer has a channel even when none is delivered; oneBusBlock still gets the true
    // count.
    juce::AudioBuffer<float> in(std::max(session.delivered, 1), n), out(outs, n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < in.getNumChannels(); ++c)
        for (int i = 0; i < n; ++i)
            in.setSample(c, i, noise(rng));
    auto processPrefilled = [&](const std::string& phase) {
        for (int c = 0; c < outs; ++c)
            juce::FloatVectorOperations::fill(out.getWritePointer(c), 7.0f, n);
        Vst::AudioBusBuffers inBus, outBus;
        std::vector<float*> inPtrs(in.getArrayOfWritePointers(), in.getArrayOfWritePointers() + in.getNumChannels());
        std::vector<float*> outPtrs(out.getArrayOfWritePointers(), out.getArrayOfWritePointers() + outs);
        Vst::ProcessData data = oneBusBlock(inBus, inPtrs, session.delivered, outBus, outPtrs, n);
        // The result is recorded, not checked, so a plug-in that refuses the call still gets its
        // samples counted.
        const tresult r = session.processor->process(data);
        int untouched = 0, nonSilent = 0;
        for (int c = 0; c < outs; ++c)
            for (int i = 0; i < n; ++i) {
                const float v = out.getSample(c, i);
                // 7.0 is exact in a float and lies outside the input noise's range. Samples 7.0,
                // 0.0 and 0.5 give one untouched and one non-silent.
                if (v == 7.0f)
                    ++untouched;
                else if (v != 0.0f)
                    ++nonSilent;
            }
        return nlohmann::json{
            {"phase", phase}, {"result", r}, {"untouchedSamples", untouched}, {"nonSilentSamples", nonSilent}};
    };
    nlohmann::json phases = nlohmann::json::array();
    phases.push_back(processPrefilled("beforeSetup"));
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxBlock, rate};
    // A refusal here ends the run by exception, and the phases gathered so far are not returned.
    if (session.processor->setupProcessing(setup) != kResultOk)
        throw std::runtime_error("setupProcessing failed");
    phases.push_back(processPrefilled("beforeActive"));
    session.component->activateBus(Vst::kAudio, Vst::kInput, 0, true);
    session.component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
    if (session.component->setActive(true) != kResultOk)
        throw std::runtime_error("setActive failed");
    session.processor->setProcessing(true);
    phases.push_back(processPrefilled("active"));
    // Stopping mirrors the start: processing goes off before the component is deactivated.
    session.processor->setProcessing(false);
    session.component->setActive(false);
    phases.push_back(processPrefilled("afterDeactivate"));
    return phases;
}

} // namespace qvlreplay
