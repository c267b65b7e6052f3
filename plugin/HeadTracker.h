#pragma once
// Head-orientation input over OSC (UDP). A head-tracking application sends yaw, pitch
// and roll as floats v in 0 … 1 (angle = v * 360 - 180 degrees) on "/yaw", "/pitch",
// "/roll", or the same names under "/smartrot/" and "/multisense/orientation/".
//
// A UDP port can be bound once, but a session holds any number of instances that all
// follow one head: every tracker of the process that listens on a port joins one
// receiver for that port, made by the first and closed when the last one leaves.
// The port is open to the whole network, so datagrams are read by a thread of the
// receiver and parsed by our own reader (plugin/OscPacket.h), which is safe for every
// input and bounded in time, instead of the framework's OSC receiver. Nothing queues:
// the newest angle of each axis waits in an atomic, and one coalesced call on the
// message thread hands the angles to every tracker that listens.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_osc/juce_osc.h>

namespace VX {

class HeadTrackerReceiver;

class HeadTracker : public juce::MidiInputCallback {
public:
    static constexpr int defaultPort = 8004;
    static constexpr int replyPort = 9010;

    HeadTracker();
    ~HeadTracker() override;

    // Joins the process's receiver for the port (made and bound now when this is the
    // first tracker on it; bound again when an earlier bind failed). Returns whether
    // the receiver listens. A tracker that joined a receiver whose port another
    // program holds starts following as soon as a later bind works.
    bool connect(int port = defaultPort);
    // Leaves the receiver: after it returns, no angle reaches this tracker and
    // onAnglesChanged is not called again (the receiver closes with the last tracker).
    void disconnect();

    float getYaw() const noexcept { return yaw.load(std::memory_order_relaxed); }
    float getPitch() const noexcept { return pitch.load(std::memory_order_relaxed); }
    float getRoll() const noexcept { return roll.load(std::memory_order_relaxed); }
    // Whether this tracker's receiver listens.
    bool isConnected() const noexcept;
    // Why this tracker hears nothing, in words for the page; empty while it listens
    // or when it was never connected.
    juce::String getProblem() const;

    // Called on the message thread after an angle changed.
    std::function<void()> onAnglesChanged;

    void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage&) override {}

    // One message already read, on the message thread: sets its angle at once.
    void oscMessageReceived(const juce::OSCMessage& message);

    // The angle a message value stands for, wrapped into -180 … 180 degrees; nothing
    // for a value no tracker sends: one whose angle is not a number or lies more than a
    // turn beyond -180 … 180 (beyond kFarthestAngle degrees either way).
    static std::optional<float> angleFor(float value) noexcept;
    static constexpr float kFarthestAngle = 540.0f;
    // The axis an address pattern sets (0 yaw, 1 pitch, 2 roll), from its last
    // character, when the pattern matches one of the addresses listened to; else -1.
    static int axisOf(std::string_view addressPattern);
    // The angles every receiver of the process has read from datagrams so far.
    static std::uint64_t anglesRead() noexcept;

private:
    friend class HeadTrackerReceiver;
    // The receiver hands over angles (message thread, under its list lock).
    void setAngle(int axis, float degrees) noexcept;

    juce::Array<juce::MidiDeviceInfo> midiInputs;
    std::shared_ptr<HeadTrackerReceiver> receiver;
    int port = 0;
    std::atomic<float> yaw{0.0f}, pitch{0.0f}, roll{0.0f};
};

} // namespace VX
