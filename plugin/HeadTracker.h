#pragma once
// Head-orientation input over OSC (UDP). A head-tracking application sends yaw, pitch
// and roll as floats v in 0 … 1 (angle = v * 360 - 180 degrees) on "/yaw", "/pitch",
// "/roll", or the same names under "/smartrot/" and "/multisense/orientation/".
//
// The port is open to the whole network, so datagrams are read by a thread of our own
// and parsed by our own reader (plugin/OscPacket.h), which is safe for every input and
// bounded in time, instead of the framework's OSC receiver. Nothing queues: the newest
// angle of each axis waits in an atomic, and one coalesced call carries them to the
// message thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_osc/juce_osc.h>

namespace VX {

class HeadTracker : public juce::MidiInputCallback, private juce::AsyncUpdater {
public:
    static constexpr int defaultPort = 8004;
    static constexpr int replyPort = 9010;

    HeadTracker();
    ~HeadTracker() override;

    // Binds the receiving socket (exclusively: a second instance on the same port fails
    // and stays silent), starts the receiving thread and connects the reply sender.
    // Returns whether the bind worked.
    bool connect(int port = defaultPort);
    // Stops the receiving thread, then closes the socket.
    void disconnect();

    float getYaw() const noexcept { return yaw.load(std::memory_order_relaxed); }
    float getPitch() const noexcept { return pitch.load(std::memory_order_relaxed); }
    float getRoll() const noexcept { return roll.load(std::memory_order_relaxed); }
    bool isConnected() const noexcept { return socket != nullptr; }

    // Called on the message thread after an angle changed.
    std::function<void()> onAnglesChanged;

    void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage&) override {}

    // One datagram as it came from the network (any thread; the receiving thread calls it).
    void handleDatagram(const void* data, std::size_t size);
    // One message already read, on the message thread: sets its angle at once.
    void oscMessageReceived(const juce::OSCMessage& message);

    // The angle a message value stands for, wrapped into -180 … 180 degrees; nothing
    // for a value whose angle is not finite.
    static std::optional<float> angleFor(float value) noexcept;

private:
    void run();
    // The axis an address pattern sets (0 yaw, 1 pitch, 2 roll), from its last
    // character, when the pattern matches one of the addresses listened to.
    static int axisOf(std::string_view addressPattern);
    void handleAsyncUpdate() override;

    struct Axis {
        std::atomic<float> pending{0.0f};
        std::atomic<bool> fresh{false};
    };

    juce::Array<juce::MidiDeviceInfo> midiInputs;
    juce::OSCSender sender;
    std::unique_ptr<juce::DatagramSocket> socket;
    std::thread receiver;
    std::atomic<bool> stopping{false};
    Axis axes[3]; // yaw, pitch, roll as they arrive
    std::atomic<float> yaw{0.0f}, pitch{0.0f}, roll{0.0f};
};

} // namespace VX
