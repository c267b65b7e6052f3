#pragma once
// A browser view that records what its virtual callbacks were told.

#include "editor/WebBrowserComponent.h"

namespace VX::TestSupport {
struct RecordingView : WebBrowserComponent {
    using WebBrowserComponent::WebBrowserComponent;
    void pageFinishedLoading(const juce::String& url) override { finished.add(url); }
    void navigationRefused(const juce::String& url) override { refused.add(url); }
    void browserProcessEnded(const juce::String& reason) override { ended.add(reason); }
    juce::StringArray finished, refused, ended;
};
} // namespace VX::TestSupport
