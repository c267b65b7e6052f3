#pragma once
// Head-orientation input over OSC (UDP). A head-tracking application sends yaw, pitch
// and roll as floats v in 0 … 1 (angle = v * 360 - 180 degrees) on "/yaw", "/pitch",
// "/roll", or the same names under "/smartrot/" and "/multisense/orientation/".
#include <atomic>
#include <functional>
#include <memory>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_osc/juce_osc.h>

namespace VX {

class HeadTracker : public juce::MidiInputCallback,
                    public juce::OSCReceiver,
                    public juce::OSCReceiver::ListenerWithOSCAddress<juce::OSCReceiver::MessageLoopCallback> {
public:
    static constexpr int defaultPort = 8004;
    static constexpr int replyPort = 9010;

    HeadTracker();
    ~HeadTracker() override;

    // Binds the receiving socket (exclusively: a second instance on the same port fails
    // and stays silent) and connects the reply sender. Returns whether the bind worked.
    bool connect(int port = defaultPort);

    float getYaw() const noexcept { return yaw.load(std::memory_order_relaxed); }
    float getPitch() const noexcept { return pitch.load(std::memory_order_relaxed); }
    float getRoll() const noexcept { return roll.load(std::memory_order_relaxed); }
    bool isConnected() const noexcept { return socket != nullptr; }

    // Called on the message thread after an angle changed.
    std::function<void()> onAnglesChanged;

    void handleIncomingMidiMessage(juce::MidiInput*, const juce::MidiMessage&) override {}
    void oscMessageReceived(const juce::OSCMessage& message) override;

private:
    juce::Array<juce::MidiDeviceInfo> midiInputs;
    juce::OSCSender sender;
    std::unique_ptr<juce::DatagramSocket> socket;
    std::atomic<float> yaw{0.0f}, pitch{0.0f}, roll{0.0f};
};

} // namespace VX
