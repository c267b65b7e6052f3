#pragma once
// One instance of the plug-in as the host holds it: the module loaded, the component
// and its processor made, initialised and scanned; arranged, activated and given
// blocks as the profile's host does.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/vst3-replay/BlockPlan.h"
#include "tools/vst3-replay/HostApplication.h"
#include "tools/vst3-replay/HostileModes.h"
#include "tools/vst3-replay/InterfaceRef.h"
#include "tools/vst3-replay/Profile.h"
#include "tools/vst3-replay/ThreadAllocations.h"

namespace qvlreplay {

struct Module {
    void* handle = nullptr;
    using ExitFn = bool (*)();
    ExitFn exitFn = nullptr;
    ~Module()
    {
        if (exitFn)
            exitFn();
        // The module stays mapped: some frameworks leave threads behind that would
        // crash if their code went away before the process ends.
    }
};

// One block of n samples on one input and one output bus (32-bit samples, real time).
Steinberg::Vst::ProcessData oneBusBlock(Steinberg::Vst::AudioBusBuffers& in,
                                        std::vector<Steinberg::Vst::Sample32*>& inPtrs, int numIn,
                                        Steinberg::Vst::AudioBusBuffers& out,
                                        std::vector<Steinberg::Vst::Sample32*>& outPtrs, int n);

class Session {
public:
    // The module loaded, its audio component made and initialised, its buses scanned.
    Session(const std::string& bundle, Profile prof);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The profile's arrangement for n channels (true: accepted); deliverOverride: the
    // channel buffers process() gets, when not the profile's.
    bool arrange(int n, int deliverOverride = -1);
    // The component's state, through its setState (stateResult: its answer) and getState.
    void restoreState(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> saveState();
    // hostBlockLimit: the longest block the host will send (0: the announced maximum).
    void activate(double rate, int maxBlock, int hostBlockLimit = 0);
    void deactivate();

    // Renders the whole input; the output holds the first two plug-in outputs.
    void render(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, BlockPlan& plan,
                bool noisySurplus);

    Profile profile;
    HostApplication host;
    Module module;
    Ref<Steinberg::IPluginFactory> factory;
    Ref<Steinberg::Vst::IComponent> component;
    Ref<Steinberg::Vst::IAudioProcessor> processor;
    bool initialised = false, active = false, accepted = false;
    int scannedInputs = 0, scannedOutputs = 0, channels = 0, delivered = 0, agreedInputs = 0, maxSamples = 0;
    Steinberg::Vst::SpeakerArrangement arrangement = 0;
    int latencyAfterActivate = 0, latencyAtEnd = 0, blocks = 0, failedBlocks = 0;
    Steinberg::tresult stateResult = Steinberg::kNotInitialized;
    // The longest block render() sends (the announced maximum unless told otherwise).
    int bufferFrames = 0;

    // Optional: called before each block of render() (parameter changes and the like),
    // and a tally of the processing thread's allocations per block.
    struct BlockHooks {
        virtual ~BlockHooks() = default;
        virtual void beforeProcess(Steinberg::Vst::ProcessData& data, int blockIndex) = 0;
        virtual void afterProcess(int blockIndex, const qvlreplay::AllocationCount& count) = 0;
    };
    BlockHooks* hooks = nullptr;
    bool countAllocations = false;
    qvlreplay::BlockThreads* blockThreads = nullptr; // counted blocks on several threads

    Steinberg::tresult processProbed(Steinberg::Vst::ProcessData& data);

private:
    std::vector<Steinberg::Vst::Sample32*> inPtrs, outPtrs;
    juce::AudioBuffer<float> surplus, hostOut;
};

} // namespace qvlreplay
