#pragma once
// The raw host's component handlers (shared by the RawHost sources): the one that
// answers latency changes by re-activating, the one that keeps the plug-in's message
// thread in a latency change, and the one that keeps the edits the plug-in tells of.
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/hosts/RawHost.h"

namespace qvltest {

using namespace Steinberg;

namespace rawhost {

// A component handler of the host's that answers the plug-in's restartComponent alone
// (owned by the host: no reference counting).
class RestartHandler : public Vst::IComponentHandler {
public:
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (FUnknownPrivate::iidEqual(wanted, FUnknown_iid) ||
            FUnknownPrivate::iidEqual(wanted, Vst::IComponentHandler_iid)) {
            *obj = static_cast<Vst::IComponentHandler*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API beginEdit(Vst::ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(Vst::ParamID) override { return kResultOk; }

protected:
    ~RestartHandler() = default;
};

} // namespace rawhost

// The host's component handler in the latency-answering mode.
class RawHost::LatencyAnswer final : public rawhost::RestartHandler {
public:
    LatencyAnswer(RawHost& h, std::vector<double> r) : host(h), rates(std::move(r)) {}
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if ((flags & Vst::kLatencyChanged) == 0)
            return kResultOk;
        std::size_t k = 0;
        {
            // A change told before the host set up its rate (a new component tells one
            // when its buses are first arranged) can reach the plug-in's message thread
            // late: answered then, its set-ups and re-activations would race the host's
            // own, and the rate set last would be whichever came last.
            std::unique_lock<std::mutex> lock(mutex);
            setUpSeen.wait(lock, [&] { return setUp; });
            k = started++;
        }
        host.component->setActive(false);
        if (k < rates.size())
            host.setupOnly(rates[k], 512);
        host.component->setActive(true);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++answered;
        }
        done.notify_all();
        return kResultOk;
    }

    RawHost& host;
    const std::vector<double> rates;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t started = 0;
    int answered = 0;
    std::condition_variable setUpSeen;
    bool setUp = false; // the host has set up its processing

    void hostSetUp()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            setUp = true;
        }
        setUpSeen.notify_all();
    }
};

// The host's component handler that keeps the message thread in a latency change.
class RawHost::MessageHold final : public rawhost::RestartHandler {
public:
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if ((flags & Vst::kLatencyChanged) == 0)
            return kResultOk;
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed)
            return kResultOk;
        armed = false;
        held = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
        return kResultOk;
    }
    void letGo()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            armed = false;
            held = false;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, held = false;
};

// The host's component handler that keeps the edits the plug-in tells it of.
class RawHost::EditLog final : public rawhost::RestartHandler {
public:
    explicit EditLog(const std::map<std::string, Vst::ParamID>& known) : ids(known) {}
    tresult PLUGIN_API restartComponent(int32 flags) override
    {
        if ((flags & Vst::kParamValuesChanged) != 0)
            ++valueChanges;
        return kResultOk;
    }
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue value) override
    {
        std::string title;
        for (const auto& [name, known] : ids)
            if (known == id)
                title = name;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            told.push_back({title, value});
        }
        changed.notify_all();
        return kResultOk;
    }

    const std::map<std::string, Vst::ParamID> ids;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Edit> told;
    std::atomic<int> valueChanges{0};
};

} // namespace qvltest
