/*
 * Lets an edit controller reach the processor behind the audio component through a shared,
 * reference-counted cell. make() numbers a cell and lists it; sendValueLink() puts that number and
 * this module's own into a message, and take() at the other end turns the pair back into a cell
 * through find(). From then on tell(), played() and saved() go through processorFor(), which reads
 * the processor from the cell and turns a parameter id into a position. After retire() those calls
 * find no processor and do nothing or return false.
 */
#include "plugin/vst3/ValueLink.h"

#include <pluginterfaces/vst/ivstattributes.h>
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/NumberMessage.h"

namespace VX::vst3 {
namespace {

// take() claims every message with this id, so it must differ from the ids of other messages on
// the connection.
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
        // The shift keeps the number non-negative and the low bit keeps it from being 0, the value
        // take() starts from: a draw of 4 becomes 2, then 3.
        return static_cast<std::int64_t>(draw() >> 1) | 1;
    }();
    return drawn;
}

std::mutex liveLock;
// The list adds no reference of its own, so a cell must be retired before its last reference goes.
std::vector<ValueLinkCell*> live;
std::int64_t lastNumber = 0; // under liveLock

// The host's message for the link (null when the host makes none or it takes no numbers).
Vst::IMessage* hostMessage(FUnknown* hostContext, const ValueLinkCell& cell)
{
    auto* application = queryFrom<Vst::IHostApplication>(hostContext, Vst::IHostApplication_iid);
    if (application == nullptr)
        return nullptr;
    void* made = nullptr;
    // createInstance takes non-const ids, hence the copy; it serves as both class and interface
    // id.
    TUID iid;
    std::memcpy(iid, Vst::IMessage_iid, sizeof(TUID));
    const bool ok = application->createInstance(iid, iid, &made) == kResultOk && made != nullptr;
    application->release();
    if (!ok)
        return nullptr;
    auto* message = static_cast<Vst::IMessage*>(made);
    message->setMessageID(messageId);
    auto* attributes = message->getAttributes();
    // A message that lacks either number is useless to take(), so it is dropped and
    // sendValueLink() falls back to the module's own.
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
    // Counting starts at 1, which leaves 0 free to mean no cell in component().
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
            // The reference is taken under liveLock, so retire() cannot complete between the match
            // and the addRef.
            cell->addRef();
            return cell;
        }
    return nullptr;
}

void ValueLinkCell::retire()
{
    // Clearing the pointer reaches controllers that already hold the cell; leaving the list stops
    // later look-ups.
    frontFacing.store(nullptr, std::memory_order_release);
    const std::lock_guard<std::mutex> lock(liveLock);
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

void sendValueLink(Vst::IConnectionPoint& other, FUnknown* hostContext, const ValueLinkCell& cell)
{
    Vst::IMessage* message = hostMessage(hostContext, cell);
    if (message == nullptr)
        message = new NumberMessage(messageId, {{moduleAttribute, thisModule()}, {cellAttribute, cell.number}});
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
        // find() has already added this end's reference, so only the old one is given up. Naming
        // the same cell again leaves its count unchanged: 2, then 3, then 2.
        if (cell != nullptr)
            cell->release();
        cell = named;
    }
    return true;
}

FrontFacingProcessor* ValueLinkEnd::processorFor(Vst::IEditController& controller, Vst::ParamID id, int& index)
{
    if (cell == nullptr)
        return nullptr;
    FrontFacingProcessor* processor = cell->frontFacing.load(std::memory_order_acquire);
    if (processor == nullptr)
        return nullptr;
    // The parameters in the framework's order, the processor's first (known once the
    // framework's controller has met its processor).
    const std::lock_guard<std::mutex> held(idsLock);
    // Only a changed count triggers a rebuild, so the order of ids must hold while the count stays
    // the same.
    if (static_cast<int32>(ids.size()) != controller.getParameterCount()) {
        ids.clear();
        for (int32 k = 0, n = controller.getParameterCount(); k < n; ++k) {
            Vst::ParameterInfo info{};
            // A failed query still fills its slot, so later positions do not shift: with 10, none,
            // 30 the id 30 stays at index 2.
            ids.push_back(controller.getParameterInfo(k, info) == kResultOk ? info.id : Vst::kNoParamId);
        }
    }
    const auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end())
        return nullptr;
    index = static_cast<int>(at - ids.begin());
    return processor;
}

void ValueLinkEnd::tell(Vst::IEditController& controller, Vst::ParamID id, double value)
{
    int index = 0;
    if (auto* processor = processorFor(controller, id, index))
        processor->noteHostValue(index, value);
}

bool ValueLinkEnd::played(Vst::IEditController& controller, Vst::ParamID id, double& value)
{
    int index = 0;
    auto* processor = processorFor(controller, id, index);
    // Without a processor, value keeps what the caller put in it.
    if (processor == nullptr)
        return false;
    return processor->playedNormalised(index, value);
}

bool ValueLinkEnd::saved(Vst::IEditController& controller, Vst::ParamID id, double& value)
{
    int index = 0;
    auto* processor = processorFor(controller, id, index);
    return processor != nullptr && processor->savedNormalised(index, value);
}

} // namespace VX::vst3
