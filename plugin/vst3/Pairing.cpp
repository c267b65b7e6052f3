#include "plugin/vst3/Pairing.h"

#include <pluginterfaces/vst/ivstattributes.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/NumberMessage.h"

namespace VX::vst3::pairing {
namespace {

constexpr const char* addressAttribute = "JuceVST3EditController";

struct Known {
    std::int64_t address;       // the number the framework's controller sends
    FUnknown* controller;       // the same object
    std::int64_t component = 0; // the value link cell it is tied to (0: none yet)
};

std::mutex knownLock;
std::vector<Known> known;

// The framework's controller sends the address of the whole object, which a pointer to
// any of its interfaces finds.
std::int64_t addressOf(FUnknown* controller)
{
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(dynamic_cast<void*>(controller)));
}

} // namespace

void controllerMade(FUnknown* inner)
{
    if (inner == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(knownLock);
    known.push_back({addressOf(inner), inner});
}

void controllerLinked(FUnknown* inner, std::int64_t component)
{
    const std::lock_guard<std::mutex> lock(knownLock);
    for (auto& k : known)
        if (k.controller == inner)
            k.component = component;
}

void controllerGone(FUnknown* inner)
{
    const std::lock_guard<std::mutex> lock(knownLock);
    known.erase(std::remove_if(known.begin(), known.end(), [&](const Known& k) { return k.controller == inner; }),
                known.end());
}

bool deliver(Vst::IMessage& message, std::int64_t component, Vst::IConnectionPoint& framework, tresult& result)
{
    // The framework reads the attributes without looking whether there are any.
    auto* attributes = message.getAttributes();
    result = kResultFalse;
    if (attributes == nullptr)
        return true;
    int64 address = 0;
    if (attributes->getInt(addressAttribute, address) != kResultTrue)
        return false;
    FUnknown* held = nullptr;
    {
        const std::lock_guard<std::mutex> lock(knownLock);
        for (auto& k : known)
            if (k.address == address && address != 0 && (k.component == 0 || k.component == component)) {
                k.component = component;
                held = k.controller;
                held->addRef();
                break;
            }
    }
    if (held == nullptr)
        return true;
    // The number as it was checked (a message of the host's could answer otherwise when
    // read again).
    auto* checked = new NumberMessage(addressAttribute, {{addressAttribute, address}});
    result = framework.notify(checked);
    checked->release();
    held->release();
    return true;
}

} // namespace VX::vst3::pairing
