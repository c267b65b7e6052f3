#pragma once
// The test signal fed to the plug-in while its editor shows.
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace qvlhost {

// Feeds the plug-in blocks of the test signal at the pace of real time.
class AudioFeeder {
public:
    AudioFeeder(juce::AudioPluginInstance& p, int inputs, double rate, int block, std::string signal)
        : plugin(p), channels(std::max(inputs, p.getTotalNumOutputChannels())), sampleRate(rate), blockSize(block),
          kind(std::move(signal))
    {
        thread = std::thread([this] { run(); });
    }
    ~AudioFeeder()
    {
        stop = true;
        thread.join();
    }
    long blocks() const { return processed.load(); }

private:
    void run();

    juce::AudioPluginInstance& plugin;
    const int channels;
    const double sampleRate;
    const int blockSize;
    const std::string kind;
    std::atomic<bool> stop{false};
    std::atomic<long> processed{0};
    std::thread thread;
};

} // namespace qvlhost
