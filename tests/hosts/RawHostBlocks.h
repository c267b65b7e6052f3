#pragma once
// What a block hands the plug-in (shared by the RawHost sources): its buffers and
// process data, the changes queued for it, and the changes that keep a block inside
// process() until the host lets it go.
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/hosts/RawHost.h"

namespace qvltest {

using namespace Steinberg;

namespace rawhost {

// A change at the first sample of the block that takes the queue.
inline void addPointAtStart(qvlhost::ParamChanges& changes, Vst::ParamID id, double normalised)
{
    int32 index = 0;
    if (auto* queue = changes.addParameterData(id, index))
        queue->addPoint(0, normalised, index);
}

// A block's parameter changes that keep the block inside process() from the plug-in's
// first look at them until let go.
class HeldChanges final : public qvlhost::Lent<Vst::IParameterChanges> {
public:
    int32 PLUGIN_API getParameterCount() override
    {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return 0;
    }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32) override { return nullptr; }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID&, int32&) override { return nullptr; }
    void waitInside()
    {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [this] { return inside; });
    }
    void letGo()
    {
        const std::lock_guard<std::mutex> lock(m);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable changed;
    bool inside = false, released = false;
};

} // namespace rawhost

// One bus in, one stereo bus out, blockSize samples a channel: the buffers and the
// process data a block hands the plug-in (32-bit samples, real time, a context).
struct RawHost::Blocks {
    Blocks(int channels, int blockSize, double rate)
        : in(static_cast<std::size_t>(channels * blockSize), 0.0f), out(2 * static_cast<std::size_t>(blockSize), 0.0f)
    {
        for (int c = 0; c < channels; ++c)
            inPtrs.push_back(in.data() + c * blockSize);
        outPtrs[0] = out.data();
        outPtrs[1] = out.data() + blockSize;
        inBus.numChannels = channels;
        outBus.numChannels = 2;
        inBus.silenceFlags = outBus.silenceFlags = 0;
        inBus.channelBuffers32 = inPtrs.data();
        outBus.channelBuffers32 = outPtrs;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
        context.sampleRate = rate;
        data.processContext = &context;
    }
    std::vector<float> in, out;
    std::vector<Vst::Sample32*> inPtrs;
    Vst::Sample32* outPtrs[2] = {};
    Vst::AudioBusBuffers inBus, outBus;
    Vst::ProcessContext context{};
    Vst::ProcessData data;
};

struct RawHost::Stall {
    rawhost::HeldChanges inside;
    std::thread thread;
};

} // namespace qvltest
