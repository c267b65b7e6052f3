#pragma once
// The built VST3 loaded into the test process and driven on the bare VST3 interfaces,
// as a host does: the audio component and the edit controller, connected; parameters
// set through the controller on the calling thread; blocks processed on a thread of
// their own, which counts its heap allocations per block. While its transport plays,
// the host also hands every change to the next block (as VST3 hosts do: the framework's
// controller then leaves it to the block), and the blocks say that it plays.
// It can also hold a block right after it has taken the host's changes (a host thread
// then races that block deterministically), render offline on the calling thread with
// parameter points at given frames (automation), and switch the component's activation
// from any thread while blocks run (as a hostile host does).
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

    // Blocks on the block thread until stopBlocks(); `blocks()` counts them. With
    // realTime, one block every blockSize / rate seconds, as a sound card asks for them;
    // otherwise back to back, half a millisecond apart.
    void startBlocks(int blockSize = 256, bool realTime = false);
    void stopBlocks();
    // Waits until at least n more blocks have been processed.
    void waitBlocks(int n);
    long blocks() const { return processed.load(); }
    // Heap allocations the block thread made in each block processed so far.
    std::vector<int> allocationsPerBlock() const;

    // The host's transport: blocks carry a process context saying whether it plays.
    void setPlaying(bool on) { playing.store(on); }

    // The next block, once it has taken the changes queued for it, waits before its
    // process() call until releaseHeldBlock(). waitHeld answers whether it is held.
    void holdNextBlock();
    bool waitHeld(std::chrono::milliseconds timeout);
    void releaseHeldBlock();

    // The component's setActive alone, and setupProcessing alone, from any thread,
    // blocks running or not (a hostile host); answer the component's result.
    int setActiveOnly(bool on);
    int setupOnly(double sampleRate, int maxBlock);
    // Blocks on the block thread carry noise on every channel instead of silence, and
    // follow one another with no pause at all.
    void setHostile(bool on) { hostile.store(on); }

    // Renders on the calling thread (no block thread may run): the input's channels
    // (as many as the bus has, each of the same length) in blocks of blockSize, with
    // each point handed to the block that holds its frame, at its offset there (as
    // automation is). Answers the two output channels.
    struct Point {
        std::string title;
        long frame = 0;
        double normalised = 0.0;
    };
    std::vector<std::vector<float>> render(const std::vector<std::vector<float>>& input, int blockSize,
                                           const std::vector<Point>& points = {});
    int latency();

    // Processes `count` blocks of blockSize on the calling thread (no block thread may
    // run), back to back, and answers for each the heap calls inside its process() call
    // and the events the module's engines took from their queues and handed to their
    // schedules meanwhile (their work on changes a host made).
    struct BlockCost {
        int heapCalls = 0;
        std::uint64_t eventWork = 0;
    };
    std::vector<BlockCost> costOfBlocks(int count, int blockSize);
    // A count the loaded module keeps ("eventWork", "lostXConnections"); throws when
    // the module keeps none.
    static std::uint64_t moduleCount(const char* what);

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
    struct Blocks;
    Steinberg::Vst::ParamID idOf(const std::string& title);
    void blockLoop(int blockSize, bool realTime);

    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
    std::map<std::string, Steinberg::Vst::ParamID> ids;
    bool active = false;
    int channels = 2;
    double rate = 48000.0;

    std::thread blockThread;
    std::atomic<bool> running{false};
    std::atomic<long> processed{0};
    std::vector<int> allocations; // sized before the thread starts
    std::atomic<bool> playing{false};
    std::atomic<bool> hostile{false};
    std::mutex changesLock;           // host side only: never held inside process()
    qvlhost::ParamChanges queued;     // for the next block
    qvlhost::ParamChanges delivering; // the block thread's copy

    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool holdArmed = false, held = false;
};

} // namespace qvltest
