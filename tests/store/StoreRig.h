/*
 * Drives a store through an engine and keeps what it sends out for tests to read. StoreRig owns
 * the engine, gives it a StoreHost and moves time on block by block with run(). Input takes two
 * roads: contour() and mode() call the store at once, while listin(), number() and bang() queue
 * events that reach it through the host's message methods when the engine runs. The store answers
 * through the StoreReceivers calls, which append to one log in order of arrival; lists() and
 * gains() return filtered copies of it.
 */
#pragma once
// STORE on a real engine: a small host patcher holds it as its only child, runs
// its life cycle the way the top level does, forwards messages to it and records
// every list and room gain it delivers. Blocks are 10 ms at 48000 Hz.

#include "patcher/store/ListStore.h"
#include "runtime/EngineCore.h"
#include "runtime/Events.h"

#include <array>
#include <cstring>
#include <vector>

namespace storetest {

using namespace GRAPH;

// One delivery to a receiver; fixed storage so that recording never allocates.
struct Delivery {
    // Only the pointer is kept, so a name must outlive the log; the host passes string literals,
    // which do.
    const char* receiver = "";
    double time = 0.0;
    std::size_t count = 0;
    std::array<double, 48> items{};

    std::vector<double> values() const { return std::vector<double>(items.begin(), items.begin() + count); }
    // Compares the text, since equal literals need not share an address.
    bool is(const char* name) const { return std::strcmp(receiver, name) == 0; }
};

class StoreHost final : public PatcherInterfaceImpl, public StoreReceivers {
public:
    StoreHost()
    {
        store.setReceivers(this);
        // clear() keeps this capacity, so push_back allocates nothing until more than 16384
        // deliveries have gathered since the last one.
        log.reserve(16384);
    }

    using PatcherInterfaceImpl::initialize;
    void initialize() override
    {
        // The child gets its engine and parent first, so that the steps after this can reach both.
        store.setEngineAndPatcher(getEngine(), this);
        store.initialize();
        store.initializeObjects();
        store.startup();
    }
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override
    {
        // Stored before the child is prepared, so that a query it makes back to its parent gets
        // the new values.
        _sampleRate = sampleRate;
        _maxBlockSize = maxBlockSize;
        store.prepareToProcess(sampleRate, maxBlockSize, force);
    }
    void process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames) override
    {
        // Set before the child runs: getPatcherTime() then answers with the block's time, not with
        // that of the last message.
        time = getEngine()->getCurrentTime();
        store.process(nullptr, 0, nullptr, 0, frames);
    }
    double getSampleRate() const override { return _sampleRate; }
    Index getMaxBlockSize() const override { return _maxBlockSize; }
    MillisecondTime getPatcherTime() const override { return time; }

    void processNumMessage(MessageTag tag, MessageTag id, MillisecondTime t, number v) override
    {
        time = t;
        store.processNumMessage(tag, id, t, v);
    }
    void processListMessage(MessageTag tag, MessageTag id, MillisecondTime t, const list& l) override
    {
        time = t;
        store.processListMessage(tag, id, t, l);
    }
    void processBangMessage(MessageTag tag, MessageTag id, MillisecondTime t) override
    {
        time = t;
        store.processBangMessage(tag, id, t);
    }

    // StoreReceivers: every call is recorded.
    void store_eq_distribute(MillisecondTime t, const list& l) override { record("eq", t, l); }
    void externaliser_list_set(MillisecondTime t, const list& l) override { record("externaliser", t, l); }
    void limiter_list_set(MillisecondTime t, const list& l) override { record("limiter", t, l); }
    void post_gain_list_set(MillisecondTime t, const list& l) override { record("postGain", t, l); }
    void delay_wrapper_list_set(MillisecondTime t, const list& l) override { record("feedbackDelay", t, l); }
    void early_mix_list_set(MillisecondTime t, const list& l) override { record("earlyMix", t, l); }
    void filterstage_control_list_set(MillisecondTime t, const list& l) override { record("contourFilter", t, l); }
    void early_filter_list_set(MillisecondTime t, const list& l) override { record("earlyFilter", t, l); }
    void late_output_list_set(MillisecondTime t, const list& l) override { record("lateOutput", t, l); }
    void late_levels_list_set(MillisecondTime t, const list& l) override { record("lateLevels", t, l); }
    void add_room_elevations_set(MillisecondTime t, const list& l) override { record("elevations", t, l); }
    void room_gain_out(MillisecondTime t, double gain) override
    {
        // A gain is logged as a list of one item, which keeps its place among the lists in the
        // same log.
        Delivery d;
        d.receiver = "roomGain";
        d.time = t;
        d.count = 1;
        d.items[0] = gain;
        log.push_back(d);
    }

    Subpatcher_3392 store;
    std::vector<Delivery> log;
    MillisecondTime time = 0.0;

private:
    void record(const char* receiver, MillisecondTime t, const list& l)
    {
        Delivery d;
        d.receiver = receiver;
        d.time = t;
        // Items past the 48th are dropped: a list of 60 is logged with a count of 48.
        d.count = std::min<std::size_t>(l.size(), d.items.size());
        for (std::size_t i = 0; i < d.count; ++i)
            d.items[i] = l[i];
        log.push_back(d);
    }

    double _sampleRate = 0.0;
    Index _maxBlockSize = 0;
};

class StoreRig {
public:
    static constexpr double kRate = 48000.0;
    static constexpr Index kBlock = 480; // 10 ms

    StoreRig() : host(new StoreHost)
    {
        // The engine takes the patcher here; host stays behind as a plain pointer, good only while
        // the engine holds it.
        engine.setPatcher(PatcherPtr(host));
        engine.prepareToProcess(kRate, kBlock);
    }

    double now() { return engine.getCurrentTime(); }
    void run(int blocks = 1)
    {
        for (int b = 0; b < blocks; ++b)
            engine.process(nullptr, 0, nullptr, 0, kBlock);
    }
    // Runs whole blocks until at least ms have passed.
    void runMs(double ms)
    {
        // With a clock that moves 10 ms a block (480 / 48000 s), runMs(25) runs 3 blocks and so
        // does runMs(30); the 1e-9 keeps a rounding error just under the end from adding a fourth.
        const double end = now() + ms;
        while (now() < end - 1e-9)
            run();
    }

    // The top level's inputs, at the engine's current time.
    void contour(double v)
    {
        // A direct call passes by the message methods that set the host's time, so it is set here.
        host->time = now();
        host->store.contour_in_set(v);
    }
    void mode(double v)
    {
        host->time = now();
        host->store.mode_in_set(v);
    }

    // Engine messages, delivered with the next block.
    void listin(const char* object, list values)
    {
        engine.scheduleEvent(
            MessageEvent(hashString("listin"), hashString(object), now(), new list(std::move(values))));
    }
    void number(const char* tag, const char* object, double v)
    {
        engine.scheduleEvent(MessageEvent(hashString(tag), hashString(object), now(), v));
    }
    void bang(const char* tag, const char* object)
    {
        engine.scheduleEvent(MessageEvent::bang(hashString(tag), hashString(object), now()));
    }

    // The deliveries since the last clear, without (or only) the room gains.
    std::vector<Delivery> lists() const
    {
        // Copies, in order of arrival, so they outlast a later clear().
        std::vector<Delivery> out;
        for (const Delivery& d : host->log)
            if (!d.is("roomGain"))
                out.push_back(d);
        return out;
    }
    std::vector<Delivery> gains() const
    {
        std::vector<Delivery> out;
        for (const Delivery& d : host->log)
            if (d.is("roomGain"))
                out.push_back(d);
        return out;
    }
    void clear() { host->log.clear(); }

    EngineCore engine;
    StoreHost* host;
};

} // namespace storetest
