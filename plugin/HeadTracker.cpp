#include "plugin/HeadTracker.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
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

// Angles the process's receivers read from datagrams (for the hosts that test it).
std::atomic<std::uint64_t> anglesReadCount{0};

juce::String portTakenText(int port)
{
    return "Head tracking is off: UDP port " + juce::String(port) + " is in use by another program.";
}

} // namespace

// The one socket of the process for a port, and the trackers that follow it.
//
// Threads: the receiving thread reads datagrams and leaves the newest angle of each
// axis in an atomic; one coalesced call on the message thread (holding only a weak
// reference, so a receiver that closed meanwhile is simply skipped) hands them to the
// trackers. The tracker list is guarded by its own lock, which leave() takes too, so
// a tracker that has left is never called again, whichever thread it left on. The
// receivers of the process and their user counts are guarded by the registry lock;
// the last tracker to leave closes the socket under it, so that a tracker joining
// right after binds the port afresh.
class HeadTrackerReceiver : public std::enable_shared_from_this<HeadTrackerReceiver> {
public:
    explicit HeadTrackerReceiver(int p) : port(p) {}
    ~HeadTrackerReceiver() { stop(); }

    static std::shared_ptr<HeadTrackerReceiver> join(HeadTracker& tracker, int port)
    {
        const std::lock_guard<std::mutex> registryLock(registry().lock);
        auto& receiver = registry().receivers[port];
        if (receiver == nullptr)
            receiver = std::make_shared<HeadTrackerReceiver>(port);
        ++receiver->users;
        if (!receiver->listening.load())
            receiver->listen();
        const std::lock_guard<std::mutex> listLock(receiver->trackersLock);
        receiver->trackers.push_back(&tracker);
        // A tracker that joins late starts at the angles the others follow.
        for (int axis = 0; axis < 3; ++axis)
            if (receiver->known[axis])
                tracker.setAngle(axis, receiver->latest[axis]);
        return receiver;
    }

    static void leave(HeadTracker& tracker, std::shared_ptr<HeadTrackerReceiver>& receiver)
    {
        {
            const std::lock_guard<std::mutex> listLock(receiver->trackersLock);
            auto& list = receiver->trackers;
            list.erase(std::remove(list.begin(), list.end(), &tracker), list.end());
        }
        {
            const std::lock_guard<std::mutex> registryLock(registry().lock);
            if (--receiver->users == 0) {
                receiver->stop();
                registry().receivers.erase(receiver->port);
            }
        }
        receiver.reset();
    }

    bool isListening() const noexcept { return listening.load(); }

private:
    struct Registry {
        std::mutex lock;
        std::map<int, std::shared_ptr<HeadTrackerReceiver>> receivers;
    };
    static Registry& registry()
    {
        static Registry r;
        return r;
    }

    // Under the registry lock.
    bool listen()
    {
        auto s = std::make_unique<juce::DatagramSocket>(false);
        // The framework marks datagram sockets reusable; a port belongs to one socket,
        // so that a second program on it is noticed instead of sharing its datagrams.
        s->setEnablePortReuse(false);
        if (!s->bindToPort(port)) {
            const auto text = portTakenText(port);
            std::fprintf(stderr, "Quenvale Zuzuzor: %s\n", text.toRawUTF8());
            std::fflush(stderr);
            writeLogEntry(text, 2, "HT");
            return false;
        }
        // Processes started from here on (the page's browser helper among them) must not
        // inherit the socket: a child holding it keeps the port after the receiver closed.
        if (const int fd = s->getRawSocketHandle(); fd >= 0)
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
        socket = std::move(s);
        stopping.store(false);
        thread = std::thread([this] { run(); });
        listening.store(true);
        const bool replies = sender.connect("127.0.0.1", HeadTracker::replyPort);
        // The console lines are diagnostics: only while logging is on, never into
        // every host's standard output.
        if (isLogEnabled()) {
            std::puts("[VX::HT] connect");
            if (replies)
                std::puts("[VX::HT] _sender.connect");
            std::fflush(stdout);
        }
        return true;
    }

    // The thread reads from the socket: it ends before the socket goes.
    void stop()
    {
        stopping.store(true);
        if (thread.joinable())
            thread.join();
        socket.reset();
        sender.disconnect();
        listening.store(false);
    }

    void run()
    {
        juce::Thread::setCurrentThreadName("JUCE OSC server");
        std::vector<std::uint8_t> buffer(osc::maxPacketBytes + 1);
        std::vector<osc::Message> messages;
        while (!stopping.load()) {
            // Wakes at least every 50 ms to see whether it should stop.
            if (socket->waitUntilReady(true, 50) != 1)
                continue;
            const int n = socket->read(buffer.data(), static_cast<int>(buffer.size()), false);
            if (n > 0) // a longer datagram was cut: refused by the reader
                handleDatagram(buffer.data(), static_cast<std::size_t>(n), messages);
        }
    }

    void handleDatagram(const std::uint8_t* data, std::size_t size, std::vector<osc::Message>& messages)
    {
        if (!osc::parsePacket(data, size, messages))
            return;
        bool any = false;
        for (const auto& m : messages) {
            if (!m.firstIsFloat)
                continue;
            const auto angle = HeadTracker::angleFor(m.first);
            const int axis = HeadTracker::axisOf(m.address);
            if (!angle || axis < 0)
                continue;
            axes[axis].pending.store(*angle);
            axes[axis].unread.store(true);
            anglesReadCount.fetch_add(1, std::memory_order_relaxed);
            any = true;
        }
        // At most one call waits at a time.
        if (!any || deliveryPending.exchange(true))
            return;
        const std::weak_ptr<HeadTrackerReceiver> self = weak_from_this();
        if (!juce::MessageManager::callAsync([self] {
                if (const auto receiver = self.lock())
                    receiver->deliver();
            }))
            deliveryPending.store(false);
    }

    // Message thread.
    void deliver()
    {
        deliveryPending.store(false);
        float values[3] = {};
        bool arrived[3] = {};
        bool any = false;
        for (int axis = 0; axis < 3; ++axis) {
            arrived[axis] = axes[axis].unread.exchange(false);
            if (arrived[axis])
                values[axis] = axes[axis].pending.load();
            any = any || arrived[axis];
        }
        if (!any)
            return;
        const std::lock_guard<std::mutex> listLock(trackersLock);
        for (int axis = 0; axis < 3; ++axis)
            if (arrived[axis]) {
                latest[axis] = values[axis];
                known[axis] = true;
            }
        for (auto* tracker : trackers) {
            for (int axis = 0; axis < 3; ++axis)
                if (arrived[axis])
                    tracker->setAngle(axis, values[axis]);
            if (tracker->onAnglesChanged)
                tracker->onAnglesChanged();
        }
    }

    struct Axis {
        std::atomic<float> pending{0.0f};
        std::atomic<bool> unread{false}; // pending holds an angle not handed over yet
    };

    const int port;
    int users = 0; // registry lock
    std::unique_ptr<juce::DatagramSocket> socket;
    std::thread thread;
    std::atomic<bool> stopping{false}, listening{false}, deliveryPending{false};
    juce::OSCSender sender;
    Axis axes[3]; // yaw, pitch, roll as they arrive

    std::mutex trackersLock;
    std::vector<HeadTracker*> trackers;
    float latest[3] = {}; // the angles last handed over, per axis (tracker lock)
    bool known[3] = {};
};

HeadTracker::HeadTracker() { midiInputs = juce::MidiInput::getAvailableDevices(); }

HeadTracker::~HeadTracker() { disconnect(); }

bool HeadTracker::connect(int p)
{
    disconnect();
    port = p;
    receiver = HeadTrackerReceiver::join(*this, p);
    return receiver->isListening();
}

std::uint64_t HeadTracker::anglesRead() noexcept { return anglesReadCount.load(std::memory_order_relaxed); }

void HeadTracker::disconnect()
{
    if (receiver != nullptr)
        HeadTrackerReceiver::leave(*this, receiver);
}

bool HeadTracker::isConnected() const noexcept { return receiver != nullptr && receiver->isListening(); }

juce::String HeadTracker::getProblem() const
{
    if (receiver == nullptr || receiver->isListening())
        return {};
    return portTakenText(port);
}

void HeadTracker::setAngle(int axis, float degrees) noexcept
{
    std::atomic<float>* targets[3] = {&yaw, &pitch, &roll};
    targets[axis]->store(degrees, std::memory_order_relaxed);
}

std::optional<float> HeadTracker::angleFor(float value) noexcept
{
    // The angle as single-precision arithmetic gives it. A tracker sends 0 ... 1; a value
    // up to a turn beyond either end is taken as the same direction, anything further
    // (or not a number) no tracker sends, and is refused rather than read as some angle.
    const float angle = value * 360.0f - 180.0f;
    if (!(std::abs(angle) <= kFarthestAngle))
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
    setAngle(axis, *angle);
    if (onAnglesChanged)
        onAnglesChanged();
}

} // namespace VX
