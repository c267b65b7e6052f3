// What the raw host's component handlers answer the tests: the latency changes
// answered, the plug-in's message thread held and let go, the edits it told.
#include "tests/hosts/RawHostHandlers.h"

#include <algorithm>

namespace qvltest {

// Each answer takes the next rate: with {44100, 96000} the first latency change re-activates at
// 44.1 kHz, the second at 96 kHz, and later ones keep the rate in force.
void RawHost::reactivateOnLatencyChange(std::vector<double> rates)
{
    latencyAnswer = std::make_unique<LatencyAnswer>(*this, std::move(rates));
    controller->setComponentHandler(latencyAnswer.get());
}

// Counts from when the handler was made, not from this call; a result below n means the time ran
// out. Needs reactivateOnLatencyChange first.
int RawHost::waitLatencyAnswers(int n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(latencyAnswer->mutex);
    latencyAnswer->done.wait_for(lock, timeout, [&] { return latencyAnswer->answered >= n; });
    return latencyAnswer->answered;
}

void RawHost::recordEdits()
{
    editLog = std::make_unique<EditLog>(ids);
    controller->setComponentHandler(editLog.get());
}

std::vector<RawHost::Edit> RawHost::edits() const
{
    if (editLog == nullptr)
        return {};
    const std::lock_guard<std::mutex> lock(editLog->mutex);
    return editLog->told;
}

int RawHost::valueChangesTold() const { return editLog != nullptr ? editLog->valueChanges.load() : 0; }

// An edit told before the call counts too, so the wait can end at once.
bool RawHost::waitEdit(const std::string& title, std::chrono::milliseconds timeout)
{
    if (editLog == nullptr)
        return false;
    std::unique_lock<std::mutex> lock(editLog->mutex);
    return editLog->changed.wait_for(lock, timeout, [&] {
        return std::any_of(editLog->told.begin(), editLog->told.end(), [&](const Edit& e) { return e.title == title; });
    });
}

// Arms the hold for one latency change, which disarms it; call again to hold another.
void RawHost::holdMessageThreadAtLatencyChange()
{
    if (messageHold == nullptr) {
        messageHold = std::make_unique<MessageHold>();
        controller->setComponentHandler(messageHold.get());
    }
    const std::lock_guard<std::mutex> lock(messageHold->mutex);
    messageHold->armed = true;
}

bool RawHost::waitMessageThreadHeld(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(messageHold->mutex);
    return messageHold->changed.wait_for(lock, timeout, [this] { return messageHold->held; });
}

// Also disarms a hold that no change has reached yet.
void RawHost::releaseMessageThread()
{
    if (messageHold != nullptr)
        messageHold->letGo();
}

} // namespace qvltest
