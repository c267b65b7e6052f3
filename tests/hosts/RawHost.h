#pragma once
// The built VST3 loaded into the test process and driven on the bare VST3 interfaces,
// as a host does: the audio component and the edit controller, connected; parameters
// set through the controller on the calling thread; blocks processed on a thread of
// their own, which counts its heap allocations per block. While its transport plays,
// the host also hands every change to the next block (as VST3 hosts do: the framework's
// controller then leaves it to the block), and the blocks say that it plays.
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/vst3-replay/HostParameterChanges.h"

namespace qvltest {

class RawHost {
public:
    // Loads the module (once per process) and creates one instance of the plug-in.
    // The input bus carries `channels` channels (the first speaker bits).
    explicit RawHost(const std::string& bundle, int channels = 2);
    ~RawHost();
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    // setupProcessing, buses, setActive(true), setProcessing(true); no block yet.
    void activate(double rate = 48000.0, int maxBlock = 512);
    // Stops the block thread if it runs, then setProcessing(false), setActive(false).
    void deactivate();

    // Blocks on the block thread until stopBlocks(); `blocks()` counts them.
    void startBlocks(int blockSize = 256);
    void stopBlocks();
    // Waits until at least n more blocks have been processed.
    void waitBlocks(int n);
    long blocks() const { return processed.load(); }
    // Heap allocations the block thread made in each block processed so far.
    std::vector<int> allocationsPerBlock() const;

    // The host's transport: blocks carry a process context saying whether it plays.
    void setPlaying(bool on) { playing.store(on); }

    // Parameters by title, through the edit controller (normalised 0..1); while the
    // transport plays, also queued for the next block.
    void setParameter(const std::string& title, double normalised);
    double parameter(const std::string& title);
    double plainToNormalised(const std::string& title, double plain);

    // The component's saved state; restored into the component and the controller.
    std::vector<std::uint8_t> save();
    bool restore(const std::vector<std::uint8_t>& bytes);

    // The plain value of a graph parameter ("Volume", "Mode", ...) in a saved state;
    // NaN when it is missing.
    static double savedValue(const std::vector<std::uint8_t>& state, const std::string& name);

private:
    Steinberg::Vst::ParamID idOf(const std::string& title);
    void blockLoop(int blockSize);

    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
    std::map<std::string, Steinberg::Vst::ParamID> ids;
    bool active = false;
    int channels = 2;

    std::thread blockThread;
    std::atomic<bool> running{false};
    std::atomic<long> processed{0};
    std::vector<int> allocations; // sized before the thread starts
    std::atomic<bool> playing{false};
    std::mutex changesLock;           // host side only: never held inside process()
    qvlhost::ParamChanges queued;     // for the next block
    qvlhost::ParamChanges delivering; // the block thread's copy
};

} // namespace qvltest
