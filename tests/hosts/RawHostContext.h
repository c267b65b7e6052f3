/*
 * Numbers travel between the two halves of the plug-in by copy. A sender passes a HostMessage to a
 * Point, whose notify queues a copy and notes its integers; nothing reaches the other side until
 * deliver hands the queue, in order, to the connection point in `to`. So `to` has to be set before
 * queued messages are delivered. Messages are reference counted and delete themselves, while a
 * Point ignores counting and lives as long as the Copying that holds it.
 */
#pragma once
// The raw host's side of the messages between the component and the controller: the
// messages it makes and the connection that copies them (shared by the RawHost sources),
// and the helpers that take and give back the plug-in's interfaces.
#include <pluginterfaces/vst/ivstmessage.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/hosts/RawHost.h"

namespace qvltest {

using namespace Steinberg;

namespace rawhost {

// A message the host makes for a plug-in: its id and number attributes, which the host
// can copy (it knows its own messages only).
class HostMessage final : public Vst::IMessage, public Vst::IAttributeList {
public:
    // Both bases derive from FUnknown, so each answer needs its own cast: the two interface
    // pointers differ. FUnknown is answered through IMessage, which gives the object one identity.
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        *obj = nullptr;
        if (FUnknownPrivate::iidEqual(wanted, FUnknown_iid) || FUnknownPrivate::iidEqual(wanted, Vst::IMessage_iid))
            *obj = static_cast<Vst::IMessage*>(this);
        else if (FUnknownPrivate::iidEqual(wanted, Vst::IAttributeList_iid))
            *obj = static_cast<Vst::IAttributeList*>(this);
        else
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return ++refs; }
    uint32 PLUGIN_API release() override
    {
        // The count is kept in a local because the object may be gone afterwards: only the call
        // that reaches 0 deletes, and refs is not read again.
        const uint32 left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    FIDString PLUGIN_API getMessageID() override { return id.c_str(); }
    void PLUGIN_API setMessageID(FIDString to) override { id = to != nullptr ? to : ""; }
    // No reference is added, so the caller has none to release; the list lives as long as the
    // message.
    Vst::IAttributeList* PLUGIN_API getAttributes() override { return this; }
    tresult PLUGIN_API setInt(AttrID name, int64 value) override { return put(ints, name, value); }
    tresult PLUGIN_API getInt(AttrID name, int64& value) override { return get(ints, name, value); }
    tresult PLUGIN_API setFloat(AttrID name, double value) override { return put(floats, name, value); }
    tresult PLUGIN_API getFloat(AttrID name, double& value) override { return get(floats, name, value); }
    // Strings and binary data are refused, which leaves notify just the id and the two number maps
    // to copy.
    tresult PLUGIN_API setString(AttrID, const Vst::TChar*) override { return kResultFalse; }
    tresult PLUGIN_API getString(AttrID, Vst::TChar*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API setBinary(AttrID, const void*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API getBinary(AttrID, const void*&, uint32&) override { return kResultFalse; }

    std::string id;
    std::map<std::string, std::int64_t> ints;
    std::map<std::string, double> floats;

private:
    template <class Map, class T> static tresult put(Map& values, AttrID name, T value)
    {
        values[name] = value;
        return kResultOk;
    }
    // A missing name gives kResultFalse and leaves the caller's value untouched. A name set as an
    // integer is missing among the floats.
    template <class Map, class T> static tresult get(const Map& values, AttrID name, T& value)
    {
        const auto it = values.find(name);
        if (it == values.end())
            return kResultFalse;
        value = it->second;
        return kResultTrue;
    }
    ~HostMessage() = default;
    // Starts at 1: the maker owns that first reference and has to release it.
    std::atomic<uint32> refs{1};
};

// A pointer returned here carries a reference, given back through drop. T must be the interface
// that iid names, as the void pointer is cast unchecked.
template <class T> T* query(FUnknown* o, const TUID iid)
{
    void* out = nullptr;
    return o != nullptr && o->queryInterface(iid, &out) == kResultOk ? static_cast<T*>(out) : nullptr;
}

template <class T> void drop(T*& p)
{
    if (p != nullptr)
        p->release();
    p = nullptr;
}

} // namespace rawhost

// The host's ends of a connection that copies the messages it made and delivers the
// copies once both sides are connected (and drops what it cannot copy).
struct RawHost::Copying {
    class Point final : public Vst::IConnectionPoint {
    public:
        ~Point()
        {
            for (auto* message : queue)
                message->release();
        }
        tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
        {
            *obj = nullptr;
            if (!FUnknownPrivate::iidEqual(wanted, FUnknown_iid) &&
                !FUnknownPrivate::iidEqual(wanted, Vst::IConnectionPoint_iid))
                return kNoInterface;
            *obj = static_cast<Vst::IConnectionPoint*>(this);
            return kResultOk;
        }
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }
        tresult PLUGIN_API connect(Vst::IConnectionPoint*) override { return kResultOk; }
        tresult PLUGIN_API disconnect(Vst::IConnectionPoint*) override { return kResultOk; }
        tresult PLUGIN_API notify(Vst::IMessage* message) override
        {
            auto* mine = dynamic_cast<rawhost::HostMessage*>(message);
            if (mine == nullptr)
                return kResultFalse;
            // The copy's first reference belongs to the queue; the sender's message stays its own
            // to change or release.
            auto* copy = new rawhost::HostMessage();
            copy->id = mine->id;
            copy->ints = mine->ints;
            copy->floats = mine->floats;
            queue.push_back(copy);
            sent[copy->id] = copy->ints;
            return kResultOk;
        }
        void deliver()
        {
            for (auto* message : queue) {
                to->notify(message);
                // Gives up the queue's reference; a receiver that added its own keeps the message
                // alive.
                message->release();
            }
            queue.clear();
        }
        void drop(const std::string& id)
        {
            // Slots are nulled here and erased after the loop, since erasing inside it would
            // invalidate its iterators. The rest keep their order, and `sent` still holds the
            // dropped message's integers.
            for (auto*& message : queue)
                if (message->id == id) {
                    message->release();
                    message = nullptr;
                }
            queue.erase(std::remove(queue.begin(), queue.end(), nullptr), queue.end());
        }
        std::map<std::string, std::int64_t> last(const std::string& id) const
        {
            const auto it = sent.find(id);
            return it != sent.end() ? it->second : std::map<std::string, std::int64_t>{};
        }
        Vst::IConnectionPoint* to = nullptr;
        std::vector<rawhost::HostMessage*> queue;
        std::map<std::string, std::map<std::string, std::int64_t>> sent; // the last of each id
    };
    Point toController, toComponent;
};

} // namespace qvltest
