#pragma once
// The product's editor: the web-page editor with the product's window size and the
// live "draw.json" document (meters, limiter lamp and head angles).
//
// Draw document: {"inPeaks": [32 numbers], "outPeaks": [2 numbers],
//                 "limiterState": bool,
//                 "headTracker": {"yaw", "pitch", "roll" (whole degrees), "enabled",
//                                 "problem" (only while something is wrong: a sample rate
//                                 without sound, a tracker that cannot listen)}}

#include "editor/JuceAudioEditor.h"
#include "plugin/QVLAudioProcessor.h"

#include <array>

class QVLAudioEditor : public VX::JuceAudioEditor {
public:
    QVLAudioEditor(QVLAudioProcessor& processor, GRAPH::CoreObject& coreObject,
                   VX::WebBrowserComponent::Options options = {});

    static constexpr VX::UIDimensions windowDimensions{1.618034f, 452, 1100, 1920};

    // "draw.json" while it changed since it was last taken; nothing otherwise.
    std::optional<juce::var> getJsonResource(const juce::String& path) override;

    // The meters as taken from the processor, with the head angles shown.
    struct DrawValues {
        std::array<float, 32> inPeaks{};
        std::array<float, 2> outPeaks{};
        bool limiterState = false;
        float yaw = 0.0f, pitch = 0.0f, roll = 0.0f;
        bool enabled = false;
        juce::String problem; // why the head tracker hears nothing; empty while it listens

        // Unordered values (NaN) count as different; the angles only while enabled.
        bool differsFrom(const DrawValues& other) const noexcept;
        juce::var toVar() const;
    };

    static constexpr int headTrackerParameter = 4;

private:
    QVLAudioProcessor& qvlProcessor;
    DrawValues lastDrawn; // what the page was sent last
};
