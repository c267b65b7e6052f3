#pragma once
// The maker's web-page editor: a window of fixed aspect ratio holding one browser
// view with the page. It serves the page's files from the embedded resources and
// live JSON documents from getJsonResource, answers the page's native functions,
// relays the engine's parameter changes and, every 47 ms, sends the page what
// changed (meters, restored state, bypass guess, update reply, track).
//
// Native functions (results: "true" as text unless noted):
//   setParamValue (index, value)      host parameter `index` set to `value` in its own
//                                     range, held within it; false for an index with no
//                                     parameter or a value that is no finite number
//   setSettingValue (key, value)      "ui_h": stored editor height, held within what the
//                                     window can show (0, negative or not a number: the
//                                     default size), window resized; other keys: nothing
//   getPluginState (names...)         {isBypassed, track, settings, uiState, state, params};
//                                     false (and a log entry) for more than
//                                     maxRequestedNames names
//   setUIState (doc), setState (doc)  the page's interface and layout documents; false
//                                     (the last good one kept) for one that could not
//                                     be saved and restored
//   checkForUpdate ()                 "" ; the reply comes as "juce::versioncheck"
//   openProductURL ()                 "" ; opens the configured product page
// Events: "juce::param" {id, value}, "juce::draw" (draw document), "juce::state"
// {state, uiState}, "juce::bypass" {isBypassed}, "juce::versioncheck" (the
// service's reply), "juce::track" {name, numOutputChannels, numInputChannels}.
//
// Everything runs on the message thread except eventsAvailable.

#include "editor/x11/HostKeys.h"
#include "editor/JuceWebBrowserComponent.h"
#include "plugin/VXJuceAudioProcessor.h"
#include "runtime/CoreObject.h"
#include "runtime/Events.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>

namespace VX {
struct UIDimensions {
    float aspectRatio = 1.0f; // width / height
    int minWidth = 0;
    int defaultWidth = 0;
    int maxWidth = 0;
};

class JuceAudioEditor : public juce::AudioProcessorEditor,
                        public juce::AsyncUpdater,
                        public GRAPH::EventHandler,
                        public juce::Timer {
public:
    using Resource = WebBrowserComponent::Resource;

    JuceAudioEditor(JuceAudioProcessor& processor, GRAPH::CoreObject& coreObject, WebBrowserComponent::Options options,
                    const UIDimensions& dimensions);
    ~JuceAudioEditor() override;

    // Live JSON documents by resolved path ("draw.json"); nothing when there is no
    // such document or it has not changed.
    virtual std::optional<juce::var> getJsonResource(const juce::String& path) = 0;

    // The resource provider: the page's files by name from the embedded resources,
    // paths ending in ".json" from getJsonResource.
    std::optional<Resource> getResource(const juce::String& path);

    // Applies the dimensions and the processor's stored height.
    void updateSize();

    void resized() override;
    void paint(juce::Graphics& g) override;
    void parentHierarchyChanged() override;
    void focusGained(FocusChangeType cause) override;
    void timerCallback() override;

    // What the window says when its page cannot be shown (the browser helper is
    // missing, cannot start or has ended), with what to do; empty while all is well.
    const juce::String& getBrowserProblem() const noexcept { return browserProblem; }
    // The text shown for a reason the browser view gives.
    static juce::String describeBrowserProblem(const juce::String& reason);
    void eventsAvailable() override;
    void handleAsyncUpdate() override;
    void handleParameterEvent(const GRAPH::ParameterEvent& event) override;

    // The bypass guess for a wall-clock time (ms since 1970).
    bool estimateBypass(juce::int64 nowMs) const;
    bool isBypassDetected() const noexcept { return detectBypass; }

    JuceWebBrowserComponent& getWebView() noexcept { return webView; }

    // The statistics line of the log for these values (a negative count: unknown).
    static juce::String statisticsLine(int processedBlocks, int minSamples, int maxSamples, int minChannels,
                                       int maxChannels, float peak0, float peak1);

    // The product page: https://<store host>/get/qvl/. The store host is a setting
    // of the module (empty by default, and then nothing is opened); the page only
    // asks for it to be opened and passes nothing into the address.
    static void setProductStoreHost(const juce::String& host);
    static juce::String getProductPageURL();
    // How the address is opened (the default browser unless a test replaces it).
    using URLOpener = std::function<bool(const juce::URL&)>;
    static void setURLOpener(URLOpener opener);

    static constexpr int timerIntervalMs = 47;

protected:
    // The embedded resource of a name, with its size (below 1 when there is none).
    virtual const char* findEmbeddedResource(const char* name, int& size) const;

    // Sends an event to the page while the view is visible (dropped otherwise).
    void emitEvent(const juce::Identifier& eventId, const juce::var& payload);

    JuceAudioProcessor& processor;
    GRAPH::CoreObject& coreObject;

private:
    WebBrowserComponent::Options completeOptions(WebBrowserComponent::Options options);
    void constructor(const UIDimensions& dimensions);

    // Native functions.
    juce::var setParamValue(const juce::Array<juce::var>& args);
    // A value in a parameter's own range as the host's normalised value, held within
    // 0 … 1; nothing when it cannot be one.
    static std::optional<float> normalisedParameterValue(double value, const juce::AudioProcessorParameter* parameter);
    juce::var setSettingValue(const juce::Array<juce::var>& args);
    juce::var getPluginState(const juce::Array<juce::var>& args);
    juce::var setUIState(const juce::Array<juce::var>& args);
    juce::var setState(const juce::Array<juce::var>& args);
    juce::var checkForUpdate(const juce::Array<juce::var>& args);
    juce::var openProductURL(const juce::Array<juce::var>& args);

    void writeStatistics();
    void passKeysToHost();

    // The window's limits and fixed ratio. A size that keeps the ratio to within a
    // pixel (the default 1100 x 679 among them) stays as it is. The ratio is kept
    // here rather than as the framework's fixed aspect ratio: the plug-in wrapper
    // works a host's proposed size out from that on its own and would round the
    // default size to 1099 x 679.
    struct RatioConstrainer : juce::ComponentBoundsConstrainer {
        double ratio = 0.0;
        void checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                         const juce::Rectangle<int>& limits, bool top, bool left, bool bottom, bool right) override;
    };
    RatioConstrainer ratioConstrainer;

    GRAPH::ParameterEventInterfaceUniquePtr parameterEvents;
    JuceWebBrowserComponent webView;
    bool bypassed = false;
    bool detectBypass = false;
    // Set as the window goes: the page's last calls are handled without touching it.
    bool closing = false;
    juce::String browserProblem;
    UIDimensions dimensions;
    HostKeyWatcher keyWatcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JuceAudioEditor)
};
} // namespace VX
