#include "plugin/vst3/ValueLink.h"

#include <pluginterfaces/vst/ivstattributes.h>
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "plugin/vst3/Forwarding.h"

namespace VX::vst3 {
namespace {

constexpr const char* messageId = "QVL value link";
constexpr const char* cellAttribute = "cell";
constexpr const char* moduleAttribute = "module";

// This module in this process: a number drawn when it is loaded, which a message from
// another process or another copy of the module does not carry.
std::int64_t thisModule()
{
    static const std::int64_t drawn = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(),
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
        std::mt19937_64 draw(seed);
        return static_cast<std::int64_t>(draw() >> 1) | 1;
    }();
    return drawn;
}

std::mutex liveLock;
std::vector<ValueLinkCell*> live;
std::int64_t lastNumber = 0; // under liveLock

// The message the module makes when the host makes none: the two numbers, reference
// counted (a host may keep it to deliver later).
class OwnMessage final : public Vst::IMessage, public Vst::IAttributeList {
public:
    OwnMessage(std::int64_t m, std::int64_t c) : module(m), cell(c) {}

    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        *obj = nullptr;
        if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, Vst::IMessage_iid))
            *obj = static_cast<Vst::IMessage*>(this);
        else if (sameIid(wanted, Vst::IAttributeList_iid))
            *obj = static_cast<Vst::IAttributeList*>(this);
        else
            return kNoInterface;
        addRef();
        return kResultOk;
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    FIDString PLUGIN_API getMessageID() override { return messageId; }
    void PLUGIN_API setMessageID(FIDString) override {}
    Vst::IAttributeList* PLUGIN_API getAttributes() override { return this; }

    tresult PLUGIN_API setInt(AttrID, int64) override { return kResultFalse; }
    tresult PLUGIN_API getInt(AttrID name, int64& value) override
    {
        if (name != nullptr && std::strcmp(name, cellAttribute) == 0)
            value = cell;
        else if (name != nullptr && std::strcmp(name, moduleAttribute) == 0)
            value = module;
        else
            return kResultFalse;
        return kResultTrue;
    }
    tresult PLUGIN_API setFloat(AttrID, double) override { return kResultFalse; }
    tresult PLUGIN_API getFloat(AttrID, double&) override { return kResultFalse; }
    tresult PLUGIN_API setString(AttrID, const Vst::TChar*) override { return kResultFalse; }
    tresult PLUGIN_API getString(AttrID, Vst::TChar*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API setBinary(AttrID, const void*, uint32) override { return kResultFalse; }
    tresult PLUGIN_API getBinary(AttrID, const void*&, uint32&) override { return kResultFalse; }

private:
    friend class VX::vst3::RefCount;
    ~OwnMessage() = default;
    RefCount refs;
    const std::int64_t module, cell;
};

// The host's message for the link (null when the host makes none or it takes no numbers).
Vst::IMessage* hostMessage(FUnknown* hostContext, const ValueLinkCell& cell)
{
    auto* application = queryFrom<Vst::IHostApplication>(hostContext, Vst::IHostApplication_iid);
    if (application == nullptr)
        return nullptr;
    void* made = nullptr;
    TUID iid;
    std::memcpy(iid, Vst::IMessage_iid, sizeof(TUID));
    const bool ok = application->createInstance(iid, iid, &made) == kResultOk && made != nullptr;
    application->release();
    if (!ok)
        return nullptr;
    auto* message = static_cast<Vst::IMessage*>(made);
    message->setMessageID(messageId);
    auto* attributes = message->getAttributes();
    if (attributes == nullptr || attributes->setInt(cellAttribute, cell.number) != kResultOk ||
        attributes->setInt(moduleAttribute, thisModule()) != kResultOk) {
        message->release();
        return nullptr;
    }
    return message;
}

} // namespace

ValueLinkCell* ValueLinkCell::make()
{
    const std::lock_guard<std::mutex> lock(liveLock);
    auto* cell = new ValueLinkCell(++lastNumber);
    live.push_back(cell);
    return cell;
}

ValueLinkCell* ValueLinkCell::find(std::int64_t module, std::int64_t number)
{
    if (module != thisModule())
        return nullptr;
    const std::lock_guard<std::mutex> lock(liveLock);
    for (auto* cell : live)
        if (cell->number == number) {
            cell->addRef();
            return cell;
        }
    return nullptr;
}

void ValueLinkCell::retire()
{
    frontFacing.store(nullptr, std::memory_order_release);
    const std::lock_guard<std::mutex> lock(liveLock);
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

void sendValueLink(Vst::IConnectionPoint& other, FUnknown* hostContext, const ValueLinkCell& cell)
{
    Vst::IMessage* message = hostMessage(hostContext, cell);
    if (message == nullptr)
        message = new OwnMessage(thisModule(), cell.number);
    other.notify(message);
    message->release();
}

ValueLinkEnd::~ValueLinkEnd()
{
    if (cell != nullptr)
        cell->release();
}

bool ValueLinkEnd::take(Vst::IMessage* message)
{
    if (message == nullptr || message->getMessageID() == nullptr ||
        std::strcmp(message->getMessageID(), messageId) != 0)
        return false;
    auto* attributes = message->getAttributes();
    int64 module = 0, number = 0;
    if (attributes == nullptr || attributes->getInt(moduleAttribute, module) != kResultTrue ||
        attributes->getInt(cellAttribute, number) != kResultTrue)
        return true;
    if (ValueLinkCell* named = ValueLinkCell::find(module, number)) {
        if (cell != nullptr)
            cell->release();
        cell = named;
    }
    return true;
}

void ValueLinkEnd::tell(Vst::IEditController& controller, Vst::ParamID id, double value)
{
    if (cell == nullptr)
        return;
    FrontFacingProcessor* processor = cell->frontFacing.load(std::memory_order_acquire);
    if (processor == nullptr)
        return;
    // The parameters in the framework's order, the processor's first (known once the
    // framework's controller has met its processor).
    if (static_cast<int32>(ids.size()) != controller.getParameterCount()) {
        ids.clear();
        for (int32 k = 0, n = controller.getParameterCount(); k < n; ++k) {
            Vst::ParameterInfo info{};
            ids.push_back(controller.getParameterInfo(k, info) == kResultOk ? info.id : Vst::kNoParamId);
        }
    }
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (ids[k] == id) {
            processor->noteHostValue(static_cast<int>(k), value);
            break;
        }
}

} // namespace VX::vst3
