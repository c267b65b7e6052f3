#include "plugin/HeadTracker.h"

#include "plugin/HtmlLog.h"

#include <cmath>
#include <cstdio>

namespace VX {

HeadTracker::HeadTracker()
{
    for (const char* address : {"/yaw", "/pitch", "/roll", "/smartrot/yaw", "/smartrot/pitch",
                                "/smartrot/roll", "/multisense/orientation/yaw",
                                "/multisense/orientation/pitch", "/multisense/orientation/roll"})
        addListener(this, juce::OSCAddress(address));
    midiInputs = juce::MidiInput::getAvailableDevices();
}

HeadTracker::~HeadTracker()
{
    // The receiver's thread reads from the socket: stop it before the socket goes.
    disconnect();
    sender.disconnect();
    socket.reset();
}

bool HeadTracker::connect(int port)
{
    disconnect();
    socket.reset();

    auto s = std::make_unique<juce::DatagramSocket>(false);
    // The framework marks datagram sockets reusable; one port belongs to one tracker.
    s->setEnablePortReuse(false);
    if (!s->bindToPort(port))
        return false;
    socket = std::move(s);
    if (!connectToSocket(*socket)) {
        socket.reset();
        return false;
    }
    // The console lines are diagnostics: only while logging is on, never into every
    // host's standard output.
    const bool replies = sender.connect("127.0.0.1", replyPort);
    if (isLogEnabled()) {
        std::puts("[VX::HT] connect");
        if (replies)
            std::puts("[VX::HT] _sender.connect");
        std::fflush(stdout);
    }
    return true;
}

void HeadTracker::oscMessageReceived(const juce::OSCMessage& message)
{
    if (message.isEmpty() || !message[0].isFloat32())
        return;
    const float v = message[0].getFloat32();
    if (!std::isfinite(v))
        return;
    const float angle = v * 360.0f - 180.0f;
    const auto address = message.getAddressPattern().toString();
    switch (address.getLastCharacter()) {
    case 'w': yaw.store(angle, std::memory_order_relaxed); break;
    case 'h': pitch.store(angle, std::memory_order_relaxed); break;
    case 'l': roll.store(angle, std::memory_order_relaxed); break;
    default: return;
    }
    if (onAnglesChanged)
        onAnglesChanged();
}

} // namespace VX
