/*
 * Forwards the browser view's start and end notices to optional callbacks and turns request paths
 * into resource names. The path rules sit in a static function, which the member version calls
 * with the root given at construction.
 */
#include "editor/JuceWebBrowserComponent.h"

namespace VX {
JuceWebBrowserComponent::JuceWebBrowserComponent(const Options& viewOptions, const juce::String& root)
    : WebBrowserComponent(viewOptions), resourceRoot(root)
{
}

JuceWebBrowserComponent::~JuceWebBrowserComponent() { resourceRoot = {}; }

void JuceWebBrowserComponent::pageFinishedLoading(const juce::String&)
{
    // Shown before the stage is reported, since the editor drops page events while the view is
    // hidden.
    setVisible(true);
    if (onStartStage)
        onStartStage("Page files loaded");
}

void JuceWebBrowserComponent::browserWindowReady()
{
    if (onStartStage)
        onStartStage("Browser window ready");
}

void JuceWebBrowserComponent::pageCommitted(const juce::String&)
{
    if (onStartStage)
        onStartStage("Page document received");
}

void JuceWebBrowserComponent::browserProcessEnded(const juce::String& reason)
{
    if (onBrowserProcessEnded)
        onBrowserProcessEnded(reason);
}

juce::String JuceWebBrowserComponent::getResourceRootURL()
{
    // getResourceProviderRoot() is the scheme and host with a trailing "/", which
    // is the root itself.
    static const juce::String url = getResourceProviderRoot().upToLastOccurrenceOf("/", false, false) + "/";
    return url;
}

juce::String JuceWebBrowserComponent::resolveResourcePath(const juce::String& path) const
{
    return resolveResourcePath(path, resourceRoot);
}

juce::String JuceWebBrowserComponent::resolveResourcePath(const juce::String& path, const juce::String& root)
{
    // Returned untouched, so an empty path stays empty here instead of becoming the index page.
    if (root.isEmpty())
        return path;
    // The match may lie anywhere: with root "/", "/js/a.js" gives "js/a.js", but "js/a.js" gives
    // "a.js".
    const auto at = path.indexOf(root);
    if (at < 0)
        return indexPage;
    const auto rest = path.substring(at + root.length());
    return rest.isEmpty() ? juce::String(indexPage) : rest;
}
} // namespace VX
