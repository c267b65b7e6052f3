/*
 * Runs the message loop in turns of 10 ms until the deadline, grabbing a picture after each turn.
 */
#include "tools/qvl-host/FrameWatch.h"

#include <algorithm>

namespace qvlhost {

void pumpFor(std::chrono::milliseconds ms, FrameWatch* watch)
{
    const auto end = Clock::now() + ms;
    while (Clock::now() < end) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        if (watch != nullptr)
            watch->grab();
    }
}

} // namespace qvlhost
