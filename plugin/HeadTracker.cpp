#include "plugin/HeadTracker.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "plugin/HtmlLog.h"
#include "plugin/OscPacket.h"

namespace VX {
namespace {

constexpr std::string_view addresses[] = {"/yaw",
                                          "/pitch",
                                          "/roll",
                                          "/smartrot/yaw",
                                          "/smartrot/pitch",
                                          "/smartrot/roll",
                                          "/multisense/orientation/yaw",
                                          "/multisense/orientation/pitch",
                                          "/multisense/orientation/roll"};

bool isListenedTo(std::string_view pattern)
{
    for (const auto address : addresses)
        if (osc::patternMatches(pattern, address))
            return true;
    return false;
}

} // namespace

HeadTracker::HeadTracker() { midiInputs = juce::MidiInput::getAvailableDevices(); }

HeadTracker::~HeadTracker()
{
    disconnect();
    sender.disconnect();
    cancelPendingUpdate();
}

bool HeadTracker::connect(int port)
{
    disconnect();

    auto s = std::make_unique<juce::DatagramSocket>(false);
    // The framework marks datagram sockets reusable; one port belongs to one tracker.
    s->setEnablePortReuse(false);
    if (!s->bindToPort(port))
        return false;
    socket = std::move(s);
    stopping.store(false);
    receiver = std::thread([this] { run(); });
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

void HeadTracker::disconnect()
{
    // The thread reads from the socket: it ends before the socket goes.
    stopping.store(true);
    if (receiver.joinable())
        receiver.join();
    socket.reset();
}

void HeadTracker::run()
{
    juce::Thread::setCurrentThreadName("JUCE OSC server");
    std::vector<std::uint8_t> buffer(osc::maxPacketBytes + 1);
    while (!stopping.load()) {
        // Wakes at least every 50 ms to see whether it should stop.
        if (socket->waitUntilReady(true, 50) != 1)
            continue;
        const int n = socket->read(buffer.data(), static_cast<int>(buffer.size()), false);
        if (n > 0)
            handleDatagram(buffer.data(), static_cast<std::size_t>(n)); // a longer datagram was cut: refused
    }
}

std::optional<float> HeadTracker::angleFor(float value) noexcept
{
    // The angle as single-precision arithmetic gives it; one that overflows is refused.
    const float angle = value * 360.0f - 180.0f;
    if (!std::isfinite(angle))
        return std::nullopt;
    if (std::abs(angle) <= 180.0f)
        return angle;
    return static_cast<float>(std::remainder(static_cast<double>(angle), 360.0));
}

int HeadTracker::axisOf(std::string_view pattern)
{
    if (pattern.empty() || !isListenedTo(pattern))
        return -1;
    switch (pattern.back()) {
    case 'w': return 0;
    case 'h': return 1;
    case 'l': return 2;
    default: return -1;
    }
}

void HeadTracker::oscMessageReceived(const juce::OSCMessage& message)
{
    if (message.isEmpty() || !message[0].isFloat32())
        return;
    const auto angle = angleFor(message[0].getFloat32());
    const auto address = message.getAddressPattern().toString().toStdString();
    const int axis = axisOf(address);
    if (!angle || axis < 0)
        return;
    std::atomic<float>* targets[3] = {&yaw, &pitch, &roll};
    targets[axis]->store(*angle, std::memory_order_relaxed);
    if (onAnglesChanged)
        onAnglesChanged();
}

void HeadTracker::handleDatagram(const void* data, std::size_t size)
{
    std::vector<osc::Message> messages;
    if (!osc::parsePacket(static_cast<const std::uint8_t*>(data), size, messages))
        return;
    bool any = false;
    for (const auto& m : messages) {
        if (!m.firstIsFloat)
            continue;
        const auto angle = angleFor(m.first);
        const int axis = axisOf(m.address);
        if (!angle || axis < 0)
            continue;
        axes[axis].pending.store(*angle);
        axes[axis].fresh.store(true);
        any = true;
    }
    if (any)
        triggerAsyncUpdate(); // at most one call waits at a time
}

void HeadTracker::handleAsyncUpdate()
{
    std::atomic<float>* targets[3] = {&yaw, &pitch, &roll};
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        if (!axes[i].fresh.exchange(false))
            continue;
        targets[i]->store(axes[i].pending.load(), std::memory_order_relaxed);
        changed = true;
    }
    if (changed && onAnglesChanged)
        onAnglesChanged();
}

} // namespace VX
