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
#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivsthostapplication.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/vst3-replay/HostParameterChanges.h"

namespace qvltest {

class RawHost {
public:
    // How the component and the controller are connected: directly, or through the
    // host, which makes the messages (IHostApplication::createInstance), copies those it
    // made and delivers the copies once both sides are connected (the others dropped),
    // as a host that runs the two apart does; or copies them and delivers them only when
    // asked (deliverMessages), as a proxy that runs late does.
    enum class Messages { direct, copiedByHost, heldByHost };
    // Loads the module (once per process) and creates one instance of the plug-in.
    // The input bus carries `channels` channels (the first speaker bits).
    explicit RawHost(const std::string& bundle, int channels = 2, Messages messages = Messages::direct);
    ~RawHost();
    RawHost(const RawHost&) = delete;
    RawHost& operator=(const RawHost&) = delete;

    // The edit controller's editor view, created as a host does before it shows it
    // (not attached to a window); kept until the host ends. Answers whether one came.
    bool createEditorView();
    // The editor view (created first if need be) attached to the X window `parent`, as a
    // host shows it; false when it refused. closeEditorView() removes and releases it;
    // removeEditorView() removes it from its window and keeps it (to attach it again).
    bool attachEditorView(unsigned long parent);
    void closeEditorView();
    void removeEditorView();
    // The attached editor given a new size by the host (IPlugView::onSize); answers the
    // view's result.
    int resizeEditorView(int width, int height);
    // The frame the editor view is given before it is attached (as hosts give theirs),
    // and taken back from it after it was removed (set before attachEditorView); and
    // the view itself, while there is one.
    void setEditorFrame(Steinberg::IPlugFrame* hosts) { editorFrame = hosts; }
    Steinberg::IPlugView* editorView() const { return view; }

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
    // Minor page faults the block thread took inside each block's process() call (memory
    // the plug-in touched there for the first time since the system handed it out).
    std::vector<int> pageFaultsPerBlock() const;
    // How long each block's process() call took, in microseconds.
    std::vector<int> processMicrosPerBlock() const;
    // The block thread's minor page faults since it started, all of its work counted
    // (the host's between the blocks too), as of its last block.
    long blockThreadFaults() const { return threadFaults.load(); }

    // The host's transport: blocks carry a process context saying whether it plays.
    void setPlaying(bool on) { playing.store(on); }
    // Blocks on the block thread carry signal(frame) on every input channel (frames
    // counted from startBlocks), and their left output is kept for up to `frames` frames
    // (recording() after stopBlocks). Set before startBlocks.
    void feedBlocks(std::function<float(long)> signal, std::size_t frames);
    // The same with signal(channel, frame) on each input channel.
    void feedBlocks(std::function<float(int, long)> signal, std::size_t frames);
    const std::vector<float>& recording() const { return recorded; }
    // Processing set up (activate) and renders made (render) as an offline render:
    // processMode kOffline.
    void setOffline(bool on) { offline = on; }

    // The next block, once it has taken the changes queued for it, waits before its
    // process() call until releaseHeldBlock(). waitHeld answers whether it is held.
    void holdNextBlock();
    bool waitHeld(std::chrono::milliseconds timeout);
    void releaseHeldBlock();

    // setBusArrangements with one arrangement each for the input and output buses
    // given (speaker bits), answering the component's result; and the arrangement the
    // plug-in reports for a bus.
    int setBusArrangements(std::vector<Steinberg::Vst::SpeakerArrangement> ins,
                           std::vector<Steinberg::Vst::SpeakerArrangement> outs);
    Steinberg::Vst::SpeakerArrangement busArrangement(bool input, int bus);

    // The component's setActive alone, setProcessing alone, and setupProcessing alone, from any thread,
    // blocks running or not (a hostile host); answer the component's result.
    int setActiveOnly(bool on);
    int setProcessingOnly(bool on);
    int setupOnly(double sampleRate, int maxBlock);
    int activateBusOnly(bool input, bool on);
    // Blocks on the block thread carry noise on every channel instead of silence, and
    // follow one another with no pause at all.
    void setHostile(bool on) { hostile.store(on); }

    // A host with a pool of processing threads: a block under way on one of them (held
    // inside process(), in the host's parameter changes that the plug-in reads there),
    // the host's main thread calling setActive(true) meanwhile, and the processing thread
    // then calling setProcessing(false), as the VST3 contract allows. Answers whether
    // setProcessing returned while the block and the setActive were still under way,
    // giving up after `patience`; then lets the block go and waits for all three to end.
    // The block thread must not run.
    bool setProcessingReturnsDuringSetActive(std::chrono::milliseconds patience);

    // A block under way on a thread of the host's own, kept inside process() (in the
    // host's parameter changes, which the plug-in reads there) as a host's stalled
    // processing thread keeps it, until endStall(); no block thread may run.
    // stallBlock returns once the block is inside process().
    void stallBlock();
    void endStall();

    // With copied or held messages: the number attributes of the last message of that id
    // the component sent the controller (none when it sent none); and a message of the
    // host's own to the controller.
    std::map<std::string, std::int64_t> messageToController(const std::string& id) const;
    void sendToController(const std::string& id, const std::map<std::string, std::int64_t>& ints);
    // The same towards the component: the last message of that id the controller sent it
    // (delivered or held), and one of the host's own.
    std::map<std::string, std::int64_t> messageToComponent(const std::string& id) const;
    void sendToComponent(const std::string& id, const std::map<std::string, std::int64_t>& ints);
    // With held messages: delivers what the host holds, both ways.
    void deliverMessages();
    // With held messages: drops those of that id the component sent the controller, as
    // a proxy that loses them does.
    void dropHeldMessages(const std::string& id);

    // The block thread runs at a real-time priority (SCHED_FIFO), as a host's audio
    // thread does (set before startBlocks); realTimeBlocksRun answers whether it got it.
    void setRealTimeBlocks(bool on) { realTimeBlocks = on; }
    bool realTimeBlocksRun() const { return realTimeGranted.load(); }
    // Before its next block the block thread calls setActive(false) and setActive(true),
    // as Ardour does after every insert and load (with newRate, setupProcessing at that
    // rate in between); waits for it and answers how long setActive(true) took, in
    // milliseconds.
    double reactivateOnBlockThread(double newRate = 0.0);
    // Before its next block the block thread changes the host's buffer size as Ardour
    // does while it plays: setProcessing(false), setActive(false), setupProcessing at the
    // same rate with the largest block `blockSize`, setActive(true), setProcessing(true);
    // its blocks are of that size from then on. Waits for it and answers how long
    // setupProcessing took, in milliseconds.
    double changeBufferSizeOnBlockThread(int blockSize);
    // The block thread's blocks are of `blockSize` samples from its next block on (as a
    // host's after it set up a new largest block while active).
    void resizeBlocks(int blockSize) { nextBlockSize.store(blockSize); }
    // The frames the block thread has processed (blocks of changing sizes counted whole).
    long frames() const { return framesDone.load(); }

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
    // The heap calls inside the process() calls of the last render.
    std::size_t renderHeapCalls() const { return lastRenderHeapCalls; }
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
    // transport plays, also queued for the next block (which takes its changes as its
    // process call begins, so that it holds the value when it begins after the
    // controller got it).
    void setParameter(const std::string& title, double normalised);
    // Through the edit controller alone, whether the transport plays or not (a host
    // whose automation meanwhile sends its blocks values of its own).
    void setOnControllerOnly(const std::string& title, double normalised);
    double parameter(const std::string& title);
    // The parameters that take steps (their titles and step counts), in the controller's
    // order.
    std::vector<std::pair<std::string, int>> steppedParameters();
    double plainToNormalised(const std::string& title, double plain);

    // The component's saved state; restored into the component and the controller.
    // saveAsHostsDo also asks the controller for its state after the component's, as a
    // host saving a session does.
    std::vector<std::uint8_t> save();
    std::vector<std::uint8_t> saveAsHostsDo();
    bool restore(const std::vector<std::uint8_t>& bytes);

    // Answers the edit controller's restartComponent with a latency change at once, on
    // the thread it comes on (the plug-in's message thread), with setActive(false) and
    // setActive(true), as some hosts re-activate to take a new latency; before each of
    // the first answers it sets up the next of `rates` (so that the latency changes
    // again inside the answer), then it only re-activates. It answers only once the
    // host has set up its processing (activate): the answers' set-ups come after the
    // host's own.
    void reactivateOnLatencyChange(std::vector<double> rates);
    // Waits until n answers have returned, or the timeout passes; answers how many had.
    int waitLatencyAnswers(int n, std::chrono::milliseconds timeout);
    // The plug-in's message thread, at its next latency change (its restartComponent
    // call to the host), waits there until releaseMessageThread(), as it does in a host
    // busy elsewhere; waitMessageThreadHeld answers whether it waits.
    void holdMessageThreadAtLatencyChange();
    bool waitMessageThreadHeld(std::chrono::milliseconds timeout);
    void releaseMessageThread();

    // The edits the plug-in tells the host of (performEdit: parameter title and value),
    // from now on, and those told so far.
    struct Edit {
        std::string title;
        double normalised = 0.0;
    };
    void recordEdits();
    std::vector<Edit> edits() const;
    // Waits until an edit of that title has been told, or the timeout passes; answers
    // whether one was.
    bool waitEdit(const std::string& title, std::chrono::milliseconds timeout);
    // How often the plug-in told the host that parameter values changed (restartComponent
    // with kParamValuesChanged) since recordEdits().
    int valueChangesTold() const;

    // The plain value of a graph parameter ("Volume", "Mode", ...) in a saved state;
    // NaN when it is missing.
    static double savedValue(const std::vector<std::uint8_t>& state, const std::string& name);

    // A host that automates through its blocks alone: the value goes to the next block
    // only, never to the edit controller.
    void automate(const std::string& title, double normalised);
    // Every block on the block thread carries, for each title, a point at its first
    // sample: valueAt(block number), none where that is NaN (set before startBlocks;
    // empty: none).
    void automateEveryBlock(std::vector<std::string> titles, std::function<double(long)> valueAt);
    // The plug-in gets each point of that title on the block thread `late` after it asks
    // for it, as from a host whose processing thread the system takes off the processor
    // while the plug-in reads a block's changes (set before startBlocks).
    void slowPoints(const std::string& title, std::chrono::milliseconds late);
    // The host gives the controller a value and queues it for the next block (as a host
    // that plays does), and that block is held right after taking it, as by holdNextBlock.
    void holdBlockTaking(const std::string& title, double normalised);
    // Lets the held block go on and holds the one after it (waitHeld answers for that
    // one): the first has run to its end by then.
    void passHeldBlockHoldNext();
    // The program chosen as a host's program menu does: through the edit controller's
    // program-change parameter.
    void chooseProgram(int index);

private:
    struct Blocks;
    struct Copying;
    std::unique_ptr<Copying> copying;

    class LatencyAnswer;
    std::unique_ptr<LatencyAnswer> latencyAnswer;
    class MessageHold;
    std::unique_ptr<MessageHold> messageHold;
    class EditLog;
    std::unique_ptr<EditLog> editLog;
    struct Stall;
    std::unique_ptr<Stall> stall;
    Steinberg::Vst::ParamID idOf(const std::string& title);
    void readParameterIds();
    void blockLoop(int blockSize, bool realTime);

    Steinberg::IPluginFactory* factory = nullptr;
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
    Steinberg::IPlugView* view = nullptr;
    Steinberg::IPlugFrame* editorFrame = nullptr;
    bool attached = false;
    std::map<std::string, Steinberg::Vst::ParamID> ids;
    bool active = false;
    int channels = 2;
    double rate = 48000.0;

    std::thread blockThread;
    std::size_t lastRenderHeapCalls = 0;
    std::atomic<bool> running{false};
    std::atomic<long> processed{0};
    std::vector<int> allocations;   // sized before the thread starts
    std::vector<int> pageFaults;    // likewise
    std::vector<int> processMicros; // likewise
    std::atomic<long> threadFaults{0};
    std::atomic<bool> playing{false};
    std::atomic<bool> hostile{false};
    std::mutex changesLock;           // held inside process() only until the plug-in first looks at the changes
    qvlhost::ParamChanges queued;     // for the next block
    qvlhost::ParamChanges delivering; // the block thread's copy

    std::function<float(int, long)> feed;
    std::vector<float> recorded; // sized before the block thread starts
    bool offline = false;

    bool realTimeBlocks = false;
    std::atomic<bool> realTimeGranted{false};
    bool reactivateArmed = false;
    double reactivationMs = -1.0;
    double reactivationRate = 0.0;
    int reactivationBlock = 0; // the buffer-size change's largest block (0: a re-activation)
    std::atomic<int> nextBlockSize{0};
    std::atomic<long> framesDone{0};
    void reactivateIfAsked();
    bool holdTaker = false; // under changesLock: the block taking the queue is held
    std::vector<Steinberg::Vst::ParamID> everyBlockIds;
    std::function<double(long)> everyBlockValue;
    Steinberg::Vst::ParamID slowId = 0;
    std::chrono::milliseconds slowBy{0};

    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool holdArmed = false, held = false;
};

} // namespace qvltest
