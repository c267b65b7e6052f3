// The raw host's block thread and the parameter changes its blocks hand the plug-in:
// the blocks' loop, held, stalled and re-activated blocks, and automation.
#include "tests/hosts/RawHostBlocks.h"

#include <sys/resource.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "tests/support/AllocCounter.h"

namespace qvltest {

using rawhost::addPointAtStart;
using rawhost::HeldChanges;

// Starts from a stopped thread, since stopBlocks joins any earlier one before the logs are reset.
// The logs get their full size of 1 << 20 (1048576) entries here, so the block thread writes into
// them without allocating. stopBlocks also disarms holdNextBlock, so a hold has to be armed after
// this call.
void RawHost::startBlocks(int blockSize, bool realTime)
{
    stopBlocks();
    allocations.assign(1 << 20, 0);
    pageFaults.assign(1 << 20, 0);
    processMicros.assign(1 << 20, 0);
    processed = 0;
    running = true;
    blockThread = std::thread([this, blockSize, realTime] { blockLoop(blockSize, realTime); });
}

// running goes false before releaseHeldBlock takes holdLock. A thread waiting on holdChanged
// therefore either sees running false when it tests its condition or is already asleep and gets
// the notification. A held block still goes through process() before its loop ends. With no thread
// running the call does no harm, so startBlocks can begin with it.
void RawHost::stopBlocks()
{
    running = false;
    releaseHeldBlock();
    holdChanged.notify_all();
    if (blockThread.joinable())
        blockThread.join();
}

// Arms a hold for the next block that reaches the hold point in blockLoop. That block clears the
// flag, so one call holds one block; waitHeld tells when it has got there.
void RawHost::holdNextBlock()
{
    const std::lock_guard<std::mutex> lock(holdLock);
    holdArmed = true;
}

// Returns false when no block was held within the timeout. A block that is already held satisfies
// the condition at once.
bool RawHost::waitHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(holdLock);
    return holdChanged.wait_for(lock, timeout, [this] { return held; });
}

// Also disarms a hold that no block has reached yet, so a block arriving just after this call is
// not caught by it.
void RawHost::releaseHeldBlock()
{
    {
        const std::lock_guard<std::mutex> lock(holdLock);
        holdArmed = false;
        held = false;
    }
    holdChanged.notify_all();
}

// Gives the same mono signal to each input channel by ignoring the channel argument.
void RawHost::feedBlocks(std::function<float(long)> signal, std::size_t frames)
{
    feedBlocks([signal = std::move(signal)](int, long frame) { return signal(frame); }, frames);
}

// The block thread reads feed and writes recorded without a lock, so call this while no blocks
// run. The frames argument sets how much of the first output channel is kept; blocks beyond it
// still run.
void RawHost::feedBlocks(std::function<float(int, long)> signal, std::size_t frames)
{
    feed = std::move(signal);
    recorded.assign(frames, 0.0f);
}

// Counts from the blocks finished at the time of the call: with 10 done and n = 3 it returns once
// 13 are done, and a block already under way counts as the first. It also returns when running
// goes false, so the caller can't take the count for granted. A held block finishes nothing until
// it is let go.
void RawHost::waitBlocks(int n)
{
    const long until = processed.load() + n;
    while (processed.load() < until && running.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Each entry is the number of allocations and frees together in one process() call. blockLoop
// raises processed after filling a block's entries, so those below the count are complete; the
// minimum covers runs longer than the log.
std::vector<int> RawHost::allocationsPerBlock() const
{
    const long blocks = std::min(processed.load(), static_cast<long>(allocations.size()));
    return std::vector<int>(allocations.begin(), allocations.begin() + blocks);
}

std::vector<int> RawHost::pageFaultsPerBlock() const
{
    const long blocks = std::min(processed.load(), static_cast<long>(pageFaults.size()));
    return std::vector<int>(pageFaults.begin(), pageFaults.begin() + blocks);
}

std::vector<int> RawHost::processMicrosPerBlock() const
{
    const long blocks = std::min(processed.load(), static_cast<long>(processMicros.size()));
    return std::vector<int>(processMicros.begin(), processMicros.begin() + blocks);
}

namespace {
// Counts the calling thread's page faults that needed no disk access, since the thread began.
// blockLoop takes the difference of two calls on its own thread to get one block's share.
long threadMinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// A block's parameter changes whose points of one parameter come late.
class SlowChanges final : public qvlhost::Lent<Vst::IParameterChanges> {
public:
    // Wraps the changes c for one block; both c and the wrapper must outlive the process() call
    // that reads them.
    SlowChanges(Vst::IParameterChanges& c, Vst::ParamID id, std::chrono::milliseconds late) : changes(c), slow(id, late)
    {
    }
    int32 PLUGIN_API getParameterCount() override { return changes.getParameterCount(); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        // A single wrapper queue is enough because one parameter is slowed. It is pointed at the
        // real queue before it is returned, and the other parameters' queues go through untouched.
        Vst::IParamValueQueue* queue = changes.getParameterData(index);
        if (queue == nullptr || queue->getParameterId() != slow.id)
            return queue;
        slow.queue = queue;
        return &slow;
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        return changes.addParameterData(id, index);
    }

private:
    struct Queue final : qvlhost::Lent<Vst::IParamValueQueue> {
        Queue(Vst::ParamID i, std::chrono::milliseconds l) : id(i), late(l) {}
        Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        int32 PLUGIN_API getPointCount() override { return queue->getPointCount(); }
        tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override
        {
            // The delay applies to each point read: three points at 5 ms each keep the plug-in
            // waiting at least 15 ms inside process().
            std::this_thread::sleep_for(late);
            return queue->getPoint(index, offset, value);
        }
        tresult PLUGIN_API addPoint(int32 offset, Vst::ParamValue value, int32& index) override
        {
            return queue->addPoint(offset, value, index);
        }
        const Vst::ParamID id;
        const std::chrono::milliseconds late;
        Vst::IParamValueQueue* queue = nullptr;
    };
    Vst::IParameterChanges& changes;
    Queue slow;
};
} // namespace

namespace {

// A block's parameter changes that let the host give its controller values again once
// the plug-in first looks at them (inside its process call).
class FirstLook final : public qvlhost::Lent<Vst::IParameterChanges> {
public:
    // Holds a reference to the block's own lock, so blockLoop can tell afterwards whether the
    // plug-in has looked.
    FirstLook(Vst::IParameterChanges& c, std::unique_lock<std::mutex>& l) : changes(c), taking(l) {}
    int32 PLUGIN_API getParameterCount() override
    {
        looked();
        return changes.getParameterCount();
    }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        looked();
        return changes.getParameterData(index);
    }
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override
    {
        looked();
        return changes.addParameterData(id, index);
    }

private:
    void looked() noexcept
    {
        // Later looks find the lock already given up, as does the first look of a block that was
        // held. Without this test a second unlock would throw, which ends the program in a
        // noexcept function.
        if (taking.owns_lock())
            taking.unlock();
    }
    Vst::IParameterChanges& changes;
    std::unique_lock<std::mutex>& taking;
};

} // namespace

// Hands the request to the block thread and waits for it. Returns the milliseconds setActive(true)
// took, or -1.0 if the blocks stop first or none are running. A newRate of 0 re-activates without
// a new setup. While a block is held the request waits until it is let go.
double RawHost::reactivateOnBlockThread(double newRate)
{
    std::unique_lock<std::mutex> lock(holdLock);
    reactivateArmed = true;
    reactivationRate = newRate;
    reactivationBlock = 0;
    reactivationMs = -1.0;
    holdChanged.wait(lock, [this] { return !reactivateArmed || !running.load(); });
    return reactivationMs;
}

// Uses the same request as reactivateOnBlockThread, but a positive reactivationBlock selects the
// other branch, so blockSize must be above 0. The time returned is that of the setup call, not of
// the activation.
double RawHost::changeBufferSizeOnBlockThread(int blockSize)
{
    std::unique_lock<std::mutex> lock(holdLock);
    reactivateArmed = true;
    reactivationRate = 0.0;
    reactivationBlock = blockSize;
    reactivationMs = -1.0;
    holdChanged.wait(lock, [this] { return !reactivateArmed || !running.load(); });
    return reactivationMs;
}

// Runs on the block thread between two process() calls. The request is copied under holdLock and
// carried out without it, so the plug-in's calls don't keep other threads off the hold flags.
void RawHost::reactivateIfAsked()
{
    double newRate = 0.0;
    int newBlock = 0;
    {
        const std::lock_guard<std::mutex> lock(holdLock);
        if (!reactivateArmed)
            return;
        newRate = reactivationRate;
        newBlock = reactivationBlock;
    }
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    double ms = 0.0;
    // VST 3 allows a new processing setup only while the component is inactive, so the setup sits
    // between setActive(false) and setActive(true). The new size goes into nextBlockSize, which
    // blockLoop reads right after this method returns, so the same block already runs with it.
    if (newBlock > 0) {
        processor->setProcessing(false);
        component->setActive(false);
        const auto start = std::chrono::steady_clock::now();
        setupOnly(rate, newBlock);
        ms = since(start);
        component->setActive(true);
        processor->setProcessing(true);
        nextBlockSize.store(newBlock);
    } else {
        component->setActive(false);
        if (newRate > 0.0)
            setupOnly(newRate, 512);
        const auto start = std::chrono::steady_clock::now();
        component->setActive(true);
        ms = since(start);
    }
    {
        // The time is written before the flag is cleared, under the one lock, so the waiting
        // caller can't wake to the old -1.0 of a finished request.
        const std::lock_guard<std::mutex> lock(holdLock);
        reactivationMs = ms;
        reactivateArmed = false;
    }
    holdChanged.notify_all();
}

void RawHost::blockLoop(int blockSize, bool realTime)
{
    // The thread raises its own priority. Where the system refuses, realTimeGranted is false and
    // the blocks run on at normal priority.
    if (realTimeBlocks) {
        sched_param param{};
        param.sched_priority = 40;
        realTimeGranted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    // Time one block lasts: 480 samples at a rate of 48000 give 10 ms.
    const auto periodOf = [this](int size) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(size / rate));
    };
    auto period = periodOf(blockSize);
    auto due = std::chrono::steady_clock::now();
    auto blocks = std::make_unique<Blocks>(channels, blockSize, rate);
    nextBlockSize.store(0);
    framesDone.store(0);
    long frame = 0;
    std::uint32_t noise = 1;
    while (running.load()) {
        auto* b = blocks.get();
        b->context.state = playing.load() ? Vst::ProcessContext::kPlaying : 0;
        bool holdThis = false;
        // The block's changes are taken as its process call begins: the host gives its
        // controller no value in between (setParameter waits), unless the block is held.
        std::unique_lock<std::mutex> taking(changesLock);
        delivering = queued;
        queued.clear();
        // The hold request is taken under the same lock as the queue, so the block that
        // holdBlockTaking stops is the one carrying its point. Swapping with false clears the
        // request.
        std::swap(holdThis, holdTaker);
        {
            // Held right after taking its changes, when asked to.
            std::unique_lock<std::mutex> lock(holdLock);
            if (holdArmed || holdThis) {
                // Gives changesLock back before waiting; otherwise automate and holdBlockTaking
                // would hang for as long as the block is held.
                taking.unlock();
                holdArmed = false;
                held = true;
                holdChanged.notify_all();
                holdChanged.wait(lock, [this] { return !held || !running.load(); });
            }
        }
        reactivateIfAsked();
        // exchange consumes the request, so it is applied once. The transport position and state
        // are carried over before the old buffers are destroyed, and b must then point at the new
        // ones.
        if (const int size = nextBlockSize.exchange(0); size > 0 && size != blockSize) {
            auto resized = std::make_unique<Blocks>(channels, size, rate);
            resized->context.projectTimeSamples = b->context.projectTimeSamples;
            resized->context.state = b->context.state;
            blocks = std::move(resized);
            b = blocks.get();
            blockSize = size;
            period = periodOf(size);
        }
        auto& data = b->data;
        // The function gets the number of blocks finished so far, 0 for the first, and a NaN means
        // no change in this block. These points are added after the queued ones.
        for (const auto id : everyBlockIds)
            if (const double v = everyBlockValue(processed.load()); !std::isnan(v))
                addPointAtStart(delivering, id, v);
        SlowChanges slowChanges(delivering, slowId, slowBy);
        // The plug-in's reads pass through FirstLook, then through SlowChanges if a delay is set,
        // to the block's own list. The wrappers live for one pass of the loop, so the pointer is
        // set anew for each block.
        FirstLook look(slowBy.count() > 0 ? static_cast<Vst::IParameterChanges&>(slowChanges) : delivering, taking);
        data.inputParameterChanges = &look;
        // Fills the input with noise that is the same in each run, as the seed starts at 1. A
        // feed, when set, overwrites it below.
        if (hostile.load())
            for (auto& v : b->in) {
                noise = noise * 1664525u + 1013904223u;
                // The upper 24 bits, divided by 2^24 and shifted, give values from -0.5 up to but
                // not including 0.5. The first noise value, 1015568748, shifts down to 3967065 and
                // gives about -0.264.
                v = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
            }
        const long firstFrame = frame;
        if (feed)
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < blockSize; ++i)
                    b->in[static_cast<std::size_t>(c * blockSize + i)] = feed(c, firstFrame + i);
        int count = 0;
        const long faultsBefore = threadMinorFaults();
        const auto began = std::chrono::steady_clock::now();
        {
            // The scope surrounds process() alone, so the host's own allocations for the block are
            // not counted.
            AllocationScope scope;
            processor->process(data);
            count = static_cast<int>(scope.count() + scope.freeCount());
        }
        const auto took = std::chrono::steady_clock::now() - began;
        // A plug-in that did not look at its changes leaves the lock held; without this it would
        // stay locked through the sleep below.
        if (taking.owns_lock())
            taking.unlock();
        const long faultsAfter = threadMinorFaults();
        const long faults = faultsAfter - faultsBefore;
        threadFaults.store(faultsAfter);
        // Keeps the first output channel, which fills the first blockSize samples of out, and
        // stops at the end of recorded.
        for (int i = 0; i < blockSize && static_cast<std::size_t>(firstFrame + i) < recorded.size(); ++i)
            recorded[static_cast<std::size_t>(firstFrame + i)] = b->out[static_cast<std::size_t>(i)];
        const long k = processed.load();
        if (k < static_cast<long>(allocations.size())) {
            allocations[static_cast<std::size_t>(k)] = count;
            pageFaults[static_cast<std::size_t>(k)] = static_cast<int>(faults);
            processMicros[static_cast<std::size_t>(k)] =
                static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        }
        frame += blockSize;
        framesDone.store(frame);
        processed.store(k + 1);
        if (playing.load())
            b->context.projectTimeSamples += blockSize;
        // With a 10 ms period, a block due at 100 ms that ends at 117 ms moves due to 117, not
        // 110, and the next one to 127.
        if (realTime) {
            // A block that came late is not made up for with others run back to back:
            // an audio device plays on from the moment the host is ready again.
            due = std::max(due + period, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(due);
        } else if (!hostile.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
}

namespace {

// Set once by one thread, awaited by another.
class Event {
public:
    // done stays set, so a wait that starts later returns at once. Notifying under the lock keeps
    // a waiter from returning before notify_all has finished.
    void set()
    {
        const std::lock_guard<std::mutex> lock(m);
        done = true;
        changed.notify_all();
    }
    bool wait(std::chrono::milliseconds patience)
    {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, patience, [this] { return done; });
    }
    bool isSet()
    {
        const std::lock_guard<std::mutex> lock(m);
        return done;
    }

private:
    std::mutex m;
    std::condition_variable changed;
    bool done = false;
};

} // namespace

// Puts a process() call on a thread of its own and returns once the plug-in has asked for its
// parameter count, where it stays until endStall. A plug-in that does not ask keeps this waiting.
// End one stall before starting another, as replacing a Stall whose thread is unjoined ends the
// program.
void RawHost::stallBlock()
{
    stall = std::make_unique<Stall>();
    stall->thread = std::thread([this] {
        Blocks b(channels, 256, rate);
        b.data.inputParameterChanges = &stall->inside;
        processor->process(b.data);
    });
    stall->inside.waitInside();
}

void RawHost::endStall()
{
    if (stall == nullptr)
        return;
    // The thread uses inside until process() returns, so it is let go, then joined, and only then
    // destroyed.
    stall->inside.letGo();
    stall->thread.join();
    stall.reset();
}

// Keeps one thread inside process(), starts setActive(true) on a second and setProcessing(false)
// on a third. True means setProcessing returned within patience while setActive had not; a
// setActive that finished first gives false as well.
bool RawHost::setProcessingReturnsDuringSetActive(std::chrono::milliseconds patience)
{
    HeldChanges insideBlock;
    Event activating, activated, stopped;
    std::thread pool([&] {
        Blocks b(channels, 256, rate);
        b.data.inputParameterChanges = &insideBlock;
        processor->process(b.data);
    });
    insideBlock.waitInside();
    std::thread main([&] {
        activating.set();
        component->setActive(true);
        activated.set();
    });
    activating.wait(std::chrono::hours(1));
    std::thread processing([&] {
        processor->setProcessing(false);
        stopped.set();
    });
    const bool returned = stopped.wait(patience);
    // Read before the held block is let go, since setActive may finish as soon as that block
    // leaves process().
    const bool whileUnderWay = returned && !activated.isSet();
    insideBlock.letGo();
    pool.join();
    main.join();
    processing.join();
    return whileUnderWay;
}

// Queues a point for the next block that takes the queue. The controller is not told, unlike in
// holdBlockTaking.
void RawHost::automate(const std::string& title, double normalised)
{
    const auto id = idOf(title);
    const std::lock_guard<std::mutex> lock(changesLock);
    addPointAtStart(queued, id, normalised);
}

// The block thread reads these members without a lock, so set them while no blocks run. An empty
// list of titles turns the automation off.
void RawHost::automateEveryBlock(std::vector<std::string> titles, std::function<double(long)> valueAt)
{
    everyBlockIds.clear();
    for (const auto& t : titles)
        everyBlockIds.push_back(idOf(t));
    everyBlockValue = std::move(valueAt);
}

// A delay of 0 turns the slowing off. Like the automation above, set it while no blocks run.
void RawHost::slowPoints(const std::string& title, std::chrono::milliseconds late)
{
    slowId = idOf(title);
    slowBy = late;
}

// The point and the hold request go in under one lock, so no block can take one without the other.
// The lock is dropped before the controller is called, so the block may already be held by then;
// waitHeld tells when it is.
void RawHost::holdBlockTaking(const std::string& title, double normalised)
{
    const auto id = idOf(title);
    {
        const std::lock_guard<std::mutex> lock(changesLock);
        addPointAtStart(queued, id, normalised);
        holdTaker = true;
    }
    controller->setParamNormalized(id, normalised);
}

// Both flags change under one lock, so the next block can't slip past unheld, and a waitHeld that
// follows waits for that next block, not the one just let go.
void RawHost::passHeldBlockHoldNext()
{
    {
        const std::lock_guard<std::mutex> lock(holdLock);
        held = false;
        holdArmed = true;
    }
    holdChanged.notify_all();
}

} // namespace qvltest
