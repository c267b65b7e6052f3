#pragma once
// The embedded browser view: a JUCE component that shows a web page rendered by a
// helper process (GTK 3 + WebKitGTK) inside the editor window through XEmbed, with
//  - a resource provider that answers every request under juce://juce.backend/,
//  - native functions the page calls by name and whose results it awaits,
//  - initialisation data the page reads at start-up (every value an array),
//  - events in both directions,
// as the page's JUCE front-end library ("index.js") expects them in window.__JUCE__.
//
// Everything here runs on the message thread. The helper is started with
// posix_spawn, talks over one socket pair and ends when the socket closes, so a
// destroyed view, an unloaded module or a killed host leaves no browser behind.
//
// Use:
//     VX::WebBrowserComponent view { VX::WebBrowserComponent::Options {}
//         .withNativeIntegrationEnabled()
//         .withResourceProvider ([] (const juce::String& path) { return findPageFile (path); })
//         .withInitialisationData ("productVersion", "1.0.0")
//         .withNativeFunction ("setParamValue", [] (const juce::Array<juce::var>& args, auto complete)
//                              { ...; complete ("true"); }) };
//     view.setVisible (true);
//     editor.addChildComponent (view, 0);
//     view.goToURL (VX::WebBrowserComponent::getResourceProviderRoot());
//     view.emitEventIfBrowserIsVisible ("juce::param", payload);
// The provider receives the request's URI path as it is ("/" for the root, "//"
// when "/" was appended to the root), never a query or fragment.

#include "editor/WebViewProtocol.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace VX {
class WebViewChannel;
class WebViewHelperProcess;

class WebBrowserComponent : public juce::Component, private juce::AsyncUpdater {
public:
    struct Resource {
        std::vector<std::byte> data;
        juce::String mimeType;
    };

    // Called with the path of each request under the root, beginning with "/"
    // ("/" itself for the root); no value answers 404.
    using ResourceProvider = std::function<std::optional<Resource>(const juce::String& path)>;
    using NativeFunctionCompletion = std::function<void(juce::var)>;
    using NativeFunction = std::function<void(const juce::Array<juce::var>& args, NativeFunctionCompletion completion)>;
    using EventListener = std::function<void(const juce::var& payload)>;

    struct EvaluationResult {
        bool succeeded = false;
        juce::var result; // the script's value as JSON would carry it
        juce::String error;
    };
    using EvaluationCallback = std::function<void(const EvaluationResult&)>;

    class Options {
    public:
        [[nodiscard]] Options withResourceProvider(ResourceProvider provider) const;
        [[nodiscard]] Options withNativeIntegrationEnabled(bool enabled = true) const;
        // The page calls it with getNativeFunction (name) (...); the completion is
        // called once with the result (later calls are ignored) and may be kept and
        // called later, from any thread.
        [[nodiscard]] Options withNativeFunction(const juce::Identifier& name, NativeFunction function) const;
        // Appends a value to the array sent as window.__JUCE__.initialisationData[name].
        [[nodiscard]] Options withInitialisationData(const juce::String& name, const juce::var& value) const;
        // Events the page emits with window.__JUCE__.backend.emitEvent (eventId, payload).
        [[nodiscard]] Options withEventListener(const juce::Identifier& eventId, EventListener listener) const;
        // What the view shows until the page draws its first frame (and where the
        // page leaves its ground transparent); the browser's white by default.
        [[nodiscard]] Options withBackgroundColour(juce::Colour colour) const;
        // GPU painting and compositing in the browser where the machine has a GPU (on
        // by default; without a GPU the browser always paints on the CPU, which then
        // costs far less than GL in software); off saves memory.
        [[nodiscard]] Options withHardwareAcceleration(bool enabled) const;
        // The helper executable; by default the one next to this module.
        [[nodiscard]] Options withHelperExecutable(const juce::File& helper) const;
        // Talk to a helper over an already-connected socket (the view owns it)
        // instead of starting one; for tests.
        [[nodiscard]] Options withHelperSocket(int connectedSocket) const;

        const ResourceProvider& getResourceProvider() const noexcept { return resourceProvider; }
        bool isNativeIntegrationEnabled() const noexcept { return nativeIntegration; }
        const std::map<juce::String, NativeFunction>& getNativeFunctions() const noexcept { return nativeFunctions; }
        const std::vector<std::pair<juce::String, juce::Array<juce::var>>>& getInitialisationData() const noexcept
        {
            return initialisationData;
        }

    private:
        friend class WebBrowserComponent;

        ResourceProvider resourceProvider;
        bool nativeIntegration = false;
        bool hardwareAcceleration = true;
        std::optional<juce::Colour> backgroundColour;
        std::map<juce::String, NativeFunction> nativeFunctions;
        std::vector<juce::String> nativeFunctionOrder;
        std::vector<std::pair<juce::String, juce::Array<juce::var>>> initialisationData;
        std::map<juce::String, EventListener> eventListeners;
        juce::File helperExecutable;
        int helperSocket = -1;
    };

    WebBrowserComponent();
    explicit WebBrowserComponent(const Options& options);
    ~WebBrowserComponent() override;

    // "juce://juce.backend/": the address under which the resource provider serves.
    static juce::String getResourceProviderRoot() { return "juce://juce.backend/"; }

    // Navigates within the resource root; any other address is refused
    // (navigationRefused is called and nothing is loaded).
    void goToURL(const juce::String& url);

    // Sends an event to the page's window.__JUCE__.backend listeners while this
    // component is visible; dropped while it is hidden. Events sent before the
    // page's document exists are held until it does.
    void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload);

    // Runs a script in the page; the callback (optional) receives its value.
    void evaluateJavascript(const juce::String& script, EvaluationCallback callback = {});

    // The stages of the page's start, in this order: the helper's window exists
    // (its GTK and WebKit are set up), the page's document has arrived (the web
    // process runs), and its files have loaded.
    virtual void browserWindowReady() {}
    virtual void pageCommitted(const juce::String& /*url*/) {}
    virtual void pageFinishedLoading(const juce::String& /*url*/) {}
    virtual void navigationRefused(const juce::String& /*url*/) {}
    // The helper or the page's web process ended; the view shows nothing until rebuilt.
    virtual void browserProcessEnded(const juce::String& /*reason*/) {}

    // The helper's process id, or -1 when none runs (tests and diagnostics).
    int getHelperProcessId() const noexcept;

    // Ends the helper and every process it started, at once. A closing window calls
    // this before it makes any X call of its own: a helper held still inside one of its
    // toolkit's server grabs would otherwise hold those calls, and the host, with it.
    void endHelper();

    // Ends the page for an owner about to go, on the message thread: ends the helper
    // (as endHelper does), then handles at once every message the page sent that has
    // reached this process, those read and not handled yet and those the socket holds
    // at this moment (read without waiting for more). Of them only the page's calls
    // and events are handled: they carry what the user did last (a value turned, a
    // document saved right before the window closed). Their answers go nowhere and no
    // script runs in the page from here on; the view shows nothing afterwards. The
    // destructor does not do this itself: by then the owner of the native functions
    // and listeners may be gone, so the owner calls this while they still work.
    void closePage();

    // The script installed at document start: window.__JUCE__, whose messages
    // begin with messageKey (public for tests).
    static juce::String buildBootstrapScript(const Options& options, const juce::String& messageKey);
    // The key that marks messages from the page's own document (tests).
    const juce::String& getMessageKey() const noexcept { return messageKey; }
    // The statement that delivers an event to the page (public for tests).
    static juce::String buildEmitScript(const juce::String& eventId, const juce::var& payload);

    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

private:
    class AncestorWatcher;

    void handleAsyncUpdate() override;
    void handleMessage(WebViewProtocol::Message&& message);
    void handleScriptMessage(const juce::String& text);
    void answerResource(std::uint32_t requestId, const juce::String& path);
    void invokeNativeFunction(const juce::var& payload);
    void runScript(const juce::String& script, std::uint32_t evaluationId);
    void send(WebViewProtocol::Message&& message);
    void updateEmbedding();
    void releaseEmbedding();
    juce::Rectangle<int> embeddedBounds() const;
    bool isEffectivelyVisible() const;
    void shutDownHelper(juce::String reason);

    Options options;
    const juce::String messageKey;
    std::unique_ptr<WebViewHelperProcess> process;
    std::unique_ptr<WebViewChannel> channel;
    std::unique_ptr<juce::XEmbedComponent> embed;
    unsigned long embeddedWindow = 0; // the helper's window, once it is embedded
    std::unique_ptr<AncestorWatcher> watcher;

    std::mutex inboxLock;
    std::deque<WebViewProtocol::Message> inbox;
    bool channelClosed = false; // guarded by inboxLock

    juce::String startError;
    bool documentReady = false;
    bool helperShown = true;
    std::deque<std::pair<juce::String, std::uint32_t>> heldScripts;
    std::map<std::uint32_t, EvaluationCallback> pendingEvaluations;
    std::uint32_t nextEvaluationId = 1;

    // Completions of native functions may outlive the view; they check this first.
    std::shared_ptr<WebBrowserComponent*> self;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WebBrowserComponent)
};
} // namespace VX
