/*
 * Synthesizes the test signal on the feeder's own thread and has the plug-in process it block by
 * block, until the destructor sets stop and joins.
 */
#include "tools/qvl-host/AudioFeeder.h"

#include <cmath>
#include <random>

namespace qvlhost {

using Clock = std::chrono::steady_clock;

void AudioFeeder::run()
{
    juce::AudioBuffer<float> buffer(channels, blockSize);
    juce::MidiBuffer midi;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    const int inputs = plugin.getTotalNumInputChannels();
    const auto period = std::chrono::duration<double>(blockSize / sampleRate);
    auto next = Clock::now();
    long frame = 0;
    while (!stop) {
        // The plug-in processes in place, so its last output is still in here.
        buffer.clear();
        for (int c = 0; c < inputs && kind != "silence"; ++c) {
            auto* d = buffer.getWritePointer(c);
            // Every input its own level, so that the meters differ.
            const float gain = 0.5f / float(1 + c % 4);
            for (int i = 0; i < blockSize; ++i) {
                // Counted from the running frame, so the sine keeps its phase across blocks; input
                // 5 (from 0) gets 1320 Hz at 0.25.
                const double t = double(frame + i) / sampleRate;
                d[i] = kind == "noise"
                           ? gain * noise(random)
                           : gain * float(std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * (1 + c % 8) * t));
            }
        }
        midi.clear();
        plugin.processBlock(buffer, midi);
        frame += blockSize;
        ++processed;
        // Stepped from the last deadline, not from now, so late wake-ups don't add up: 512 frames
        // at 48000 Hz make about 10.7 ms.
        next += std::chrono::duration_cast<Clock::duration>(period);
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + std::chrono::milliseconds(200))
            next = Clock::now(); // fell behind: no burst
    }
}

} // namespace qvlhost
