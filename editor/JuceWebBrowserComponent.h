#pragma once
// The editor's browser view: the browser-view layer with the page's resource root.
// Every request under getResourceRootURL() goes to the resource provider given in
// the options, with its path relative to the root resolved by resolveResourcePath.

#include "editor/WebBrowserComponent.h"

namespace VX {
class JuceWebBrowserComponent : public WebBrowserComponent {
public:
    JuceWebBrowserComponent(const Options& options, const juce::String& resourceRoot);
    ~JuceWebBrowserComponent() override;

    // Shows the view whenever a page has finished loading.
    void pageFinishedLoading(const juce::String& url) override;
    void browserWindowReady() override;
    void pageCommitted(const juce::String& url) override;
    // Told each stage of the page's start: "Browser window ready", "Page document
    // received", "Page files loaded" (the editor's log, for diagnostics and the
    // start-up benchmark).
    std::function<void(const juce::String& stage)> onStartStage;
    // Passes the reason on to onBrowserProcessEnded.
    void browserProcessEnded(const juce::String& reason) override;
    // Called when the helper could not start or has ended (the view shows nothing then).
    std::function<void(const juce::String& reason)> onBrowserProcessEnded;

    // The address under which the page is served: the resource provider's scheme and
    // host followed by the resource root "/". Built by the first call in the module
    // and kept, so every later view gets the first view's root.
    static juce::String getResourceRootURL();

    // The part of a request path after the first occurrence of the root; "QVL.html"
    // when the root does not occur or nothing follows it; the whole path when the
    // root is empty.
    juce::String resolveResourcePath(const juce::String& path) const;
    static juce::String resolveResourcePath(const juce::String& path, const juce::String& root);

    // The page shown for the root.
    static constexpr const char* indexPage = "QVL.html";

private:
    juce::String resourceRoot;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JuceWebBrowserComponent)
};
} // namespace VX
