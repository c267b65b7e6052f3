/*
 * Shows a web page that runs in a helper process, by embedding the helper's X window in a
 * component. The constructor starts the helper or takes a connected socket, and both sides then
 * talk in messages over one channel. Incoming messages wait in an inbox until handleAsyncUpdate
 * works through them on the message thread, answering resource requests, calling native functions
 * and completing evaluations. Scripts for the page are held until its document is committed.
 * Callbacks can delete the component, so the shared token "self" tells loops and late answers
 * whether it still exists.
 */
#include "editor/WebBrowserComponent.h"

#include "editor/EmbeddedWindow.h"

#include "editor/JavaScriptLiteral.h"
#include "editor/WebViewHelperProcess.h"
#include "plugin/StrictJson.h"

#include <cerrno>
#include <cmath>
#include <sys/random.h>

namespace VX {
namespace {
using WebViewProtocol::Message;
using WebViewProtocol::MessageType;

// Scripts held while no document exists; beyond this the oldest are dropped.
constexpr std::size_t maxHeldScripts = 1024;

std::string toStd(const juce::String& s) { return s.toStdString(); }

juce::String fromUtf8(const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); }

// The result carries its own quotes, so templates put none around it.
juce::String literal(const juce::String& text) { return fromUtf8(toJavaScriptStringLiteral(toStd(text))); }

// JSON text that the page's JSON.parse accepts for every value. The framework's
// writer escapes some control characters as "\a", which JSON does not know, so
// strings are written here; numbers and the other leaves go through the framework.
// Written into a growing byte buffer, so that the time grows with the text's length
// (appending to a framework string copies it whole every time).
void writeJson(std::string& out, const juce::String& text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char* p = text.toRawUTF8(); *p != 0; ++p) {
        // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative,
        // pass the test for control characters below and index the hex table out of range.
        const auto c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void writeJson(std::string& out, const juce::var& v)
{
    // Strings must be caught before the last branch, which would hand them to the framework's
    // writer. Arrays and objects call this function again for their members, so strings at any
    // depth take the same path.
    if (v.isString()) {
        writeJson(out, v.toString());
    } else if (const auto* array = v.getArray()) {
        out += '[';
        for (int i = 0; i < array->size(); ++i) {
            if (i > 0)
                out += ',';
            writeJson(out, array->getReference(i));
        }
        out += ']';
    } else if (auto* object = v.getDynamicObject()) {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties()) {
            // A method is left out of an object together with its name, but becomes null inside an
            // array, where leaving it out would shift the elements after it.
            if (property.value.isMethod())
                continue;
            if (!first)
                out += ',';
            first = false;
            writeJson(out, property.name.toString());
            out += ':';
            writeJson(out, property.value);
        }
        out += '}';
    } else if (v.isVoid() || v.isUndefined() || v.isMethod() ||
               (v.isDouble() && !std::isfinite(static_cast<double>(v)))) {
        // JSON has no NaN or infinity; written as numbers they would make JSON.parse throw away
        // the whole document.
        out += "null";
    } else {
        out += juce::JSON::toString(v, true).toStdString();
    }
}

juce::String toJson(const juce::var& v)
{
    std::string out;
    writeJson(out, v);
    return fromUtf8(out);
}

// window.__JUCE__ as the page's front-end library uses it. Kept free of the
// page's globals: the handler is captured before any page script runs.
constexpr const char* bootstrapTemplate = R"JS((function () {
  "use strict";
  if (window.location.protocol !== "juce:" || window.location.host !== "juce.backend")
    return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvlBackend;
  if (!channel)
    return;
  // The key marks messages from this document; frames of other origins see the
  // same channel but not this closure.
  const key = @MESSAGE_KEY@;
  // What the plug-in takes from the page in one message, in bytes of UTF-8; a
  // larger message is refused here, before it is sent (false).
  const maxBytes = @MAX_MESSAGE_BYTES@;
  const tooLarge = (text) => {
    if (text.length > maxBytes) // at least a byte for each UTF-16 unit
      return true;
    if (text.length * 3 <= maxBytes) // at most three
      return false;
    let n = 0;
    for (let i = 0; i < text.length && n <= maxBytes; ++i) {
      const c = text.charCodeAt(i);
      const pair = c >= 0xd800 && c < 0xdc00 && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
      i += pair ? 1 : 0;
    }
    return n > maxBytes;
  };
  const post = (text) => {
    const message = key + String(text);
    if (tooLarge(message)) {
      console.error("A message of " + message.length + " characters is too large for the plug-in (at most " +
                    maxBytes + " bytes); it was not sent.");
      return false;
    }
    channel.postMessage(message);
    return true;
  };

  class Backend {
    #listeners = new Map();
    #nextId = 0;

    #dispatch(eventId, payload) {
      const forEvent = this.#listeners.get(eventId);
      if (forEvent === undefined)
        return;
      for (const fn of Array.from(forEvent.values())) {
        try { fn(payload); } catch (e) { console.error(e); }
      }
    }

    addEventListener(eventId, fn) {
      let forEvent = this.#listeners.get(eventId);
      if (forEvent === undefined) {
        forEvent = new Map();
        this.#listeners.set(eventId, forEvent);
      }
      const id = this.#nextId++;
      forEvent.set(id, fn);
      return [eventId, id];
    }

    removeEventListener(token) {
      if (!Array.isArray(token))
        return;
      const forEvent = this.#listeners.get(token[0]);
      if (forEvent !== undefined && forEvent.delete(token[1]) && forEvent.size === 0)
        this.#listeners.delete(token[0]);
    }

    emitEvent(eventId, payload) {
      if (post(JSON.stringify({ eventId: eventId, payload: payload })))
        return;
      // A native function's call that could not be sent is answered here, as failed:
      // its promise is settled with a rejection (a thenable that rejects when the
      // front-end library resolves the promise with it).
      const resultId = payload !== null && typeof payload === "object" ? payload.resultId : undefined;
      if (eventId !== "__juce__invoke" || resultId === undefined)
        return;
      const failure = new Error("the call of " + String(payload.name) + " was too large to send to the plug-in");
      queueMicrotask(() => this.#dispatch("__juce__complete",
        { promiseId: resultId, result: { then: (resolve, reject) => reject(failure) } }));
    }

    emitByBackend(eventId, json) {
      if (this.#listeners.has(eventId))
        this.#dispatch(eventId, JSON.parse(json));
    }
  }

  window.__JUCE__ = {
    initialisationData: JSON.parse(@INITIALISATION_DATA@),
    postMessage: post,
    backend: new Backend(),
  };
})();
)JS";
// 128 random bits from the kernel, as hex.
juce::String makeMessageKey()
{
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal; the loop
    // then goes on from the bytes it has.
    unsigned char bytes[16] = {};
    for (std::size_t got = 0; got < sizeof(bytes);) {
        const auto n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    // A group size of 0 puts no spaces between the bytes, so the key is 32 hex digits in one run.
    return juce::String::toHexString(bytes, sizeof(bytes), 0);
}
} // namespace

//==============================================================================
class WebBrowserComponent::AncestorWatcher : public juce::ComponentMovementWatcher {
public:
    explicit AncestorWatcher(WebBrowserComponent& v) : juce::ComponentMovementWatcher(&v), view(v) {}

    using juce::ComponentMovementWatcher::componentMovedOrResized;
    using juce::ComponentMovementWatcher::componentVisibilityChanged;

    void componentMovedOrResized(bool, bool) override
    {
        // The embedded window is positioned relative to the top-level window and
        // does not follow moves of an ancestor by itself.
        if (view.embed != nullptr && view.embed->getParentComponent() == &view)
            view.embed->updateEmbeddedBounds();
    }
    // Embedding needs a peer and a visible chain of parents. Both can change through an ancestor
    // without the view itself being touched, so both lead to updateEmbedding.
    void componentPeerChanged() override { view.updateEmbedding(); }
    void componentVisibilityChanged() override { view.updateEmbedding(); }

private:
    WebBrowserComponent& view;
};

//==============================================================================
WebBrowserComponent::Options WebBrowserComponent::Options::withResourceProvider(ResourceProvider provider) const
{
    // Like the other "with" methods, this changes a copy and returns it, so calls can be chained
    // and the object they start from stays as it was.
    auto o = *this;
    o.resourceProvider = std::move(provider);
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withNativeIntegrationEnabled(bool enabled) const
{
    auto o = *this;
    o.nativeIntegration = enabled;
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withNativeFunction(const juce::Identifier& name,
                                                                              NativeFunction function) const
{
    auto o = *this;
    const auto key = name.toString();
    // The name is listed only the first time. Registering it again replaces the function below,
    // and the page still sees the name once, at its first position.
    if (o.nativeFunctions.count(key) == 0)
        o.nativeFunctionOrder.push_back(key);
    o.nativeFunctions[key] = std::move(function);
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withInitialisationData(const juce::String& name,
                                                                                  const juce::var& value) const
{
    auto o = *this;
    // Values given under one name are collected: adding 1 and then 2 yields [1, 2]. A single value
    // is stored as an array of one, so the page finds an array in either case.
    for (auto& [key, values] : o.initialisationData) {
        if (key == name) {
            values.add(value);
            return o;
        }
    }
    o.initialisationData.push_back({name, juce::Array<juce::var>{value}});
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withEventListener(const juce::Identifier& eventId,
                                                                             EventListener listener) const
{
    auto o = *this;
    // One listener per event: a second one for the same id replaces the first.
    o.eventListeners[eventId.toString()] = std::move(listener);
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withBackgroundColour(juce::Colour colour) const
{
    auto o = *this;
    o.backgroundColour = colour;
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withHardwareAcceleration(bool enabled) const
{
    auto o = *this;
    o.hardwareAcceleration = enabled;
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withHelperExecutable(const juce::File& helper) const
{
    auto o = *this;
    o.helperExecutable = helper;
    return o;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withHelperSocket(int connectedSocket) const
{
    auto o = *this;
    // Zero or above makes the constructor use this socket and start no helper process; below zero
    // it starts one.
    o.helperSocket = connectedSocket;
    return o;
}

//==============================================================================
juce::String WebBrowserComponent::buildBootstrapScript(const Options& options, const juce::String& messageKey)
{
    auto names = [](const auto& list) {
        juce::Array<juce::var> a;
        for (const auto& n : list)
            a.add(n);
        return juce::var(a);
    };

    auto* data = new juce::DynamicObject();
    juce::var holder(data);
    data->setProperty("__juce__platform", juce::Array<juce::var>{"linux"});
    data->setProperty("__juce__functions", names(options.nativeFunctionOrder));
    data->setProperty("__juce__registeredGlobalEventIds", juce::Array<juce::var>{});
    data->setProperty("__juce__sliders", juce::Array<juce::var>{});
    data->setProperty("__juce__toggles", juce::Array<juce::var>{});
    data->setProperty("__juce__comboBoxes", juce::Array<juce::var>{});
    // Set after the built-in entries, so a caller's data under one of their names takes the place
    // of the empty list.
    for (const auto& [name, values] : options.initialisationData)
        data->setProperty(name, values);

    // The data is encoded twice, as JSON and then as a JavaScript string, because the script
    // passes it to JSON.parse. It is filled in last, so a caller's text that happens to contain
    // one of the other placeholders is left alone.
    return juce::String(bootstrapTemplate)
        .replace("@MESSAGE_KEY@", literal(messageKey))
        .replace("@MAX_MESSAGE_BYTES@", juce::String(static_cast<juce::int64>(WebViewProtocol::maxScriptMessageSize)))
        .replace("@INITIALISATION_DATA@", literal(toJson(holder)));
}

juce::String WebBrowserComponent::buildEmitScript(const juce::String& eventId, const juce::var& payload)
{
    // The payload travels as JSON text inside a string literal, and the page parses it only if the
    // event has a listener. A payload of 3 arrives as the text 3 and reaches the listener as a
    // number.
    return "window.__JUCE__.backend.emitByBackend(" + literal(eventId) + ", " + literal(toJson(payload)) + ");";
}

//==============================================================================
WebBrowserComponent::WebBrowserComponent() : WebBrowserComponent(Options{}) {}

WebBrowserComponent::WebBrowserComponent(const Options& o)
    : options(o), messageKey(makeMessageKey()), self(std::make_shared<WebBrowserComponent*>(this))
{
    setOpaque(false);
    watcher = std::make_unique<AncestorWatcher>(*this);

    // A socket from the options leaves "process" null, which the methods below take to mean that
    // there is no helper of their own to stop.
    int fd = options.helperSocket;
    if (fd < 0) {
        const auto helperPath = options.helperExecutable != juce::File()
                                    ? options.helperExecutable.getFullPathName().toStdString()
                                    : defaultWebViewHelperPath();
        std::vector<std::string> args;
        if (!options.hardwareAcceleration)
            args.push_back("--no-gpu");
        // The colour is passed as six hex digits without alpha, such as 1E1E1E.
        if (options.backgroundColour.has_value())
            args.push_back("--background=" + options.backgroundColour->toDisplayString(false).toStdString());

        process = std::make_unique<WebViewHelperProcess>();
        std::string error;
        fd = process->start(helperPath, args, error);
        if (fd < 0) {
            // Reported through browserProcessEnded once the derived view exists.
            process.reset();
            // The channel stays null from here on: send drops its messages and runScript fails its
            // callbacks at once, so the view can still be used without a helper.
            startError = juce::String(error);
            triggerAsyncUpdate();
            return;
        }
    }

    // Both callbacks only store what happened under the lock and ask for an update, which leaves
    // the handling to the message thread. Several requests can merge into one update, so
    // handleAsyncUpdate has to empty the whole inbox. The callbacks hold a plain pointer to this
    // view, so the channel must be gone before the inbox and its lock are.
    channel = std::make_unique<WebViewChannel>(
        fd,
        [this](Message&& m) {
            {
                std::lock_guard<std::mutex> l(inboxLock);
                inbox.push_back(std::move(m));
            }
            triggerAsyncUpdate();
        },
        [this] {
            {
                std::lock_guard<std::mutex> l(inboxLock);
                // A flag beside the inbox rather than a message in it, so that whatever arrived
                // before the close is handled first.
                channelClosed = true;
            }
            triggerAsyncUpdate();
        });

    // Init is sent even without native integration, with an empty script, and is the first message
    // on the channel, ahead of a goToURL that follows construction.
    juce::String script;
    if (options.nativeIntegration)
        script = buildBootstrapScript(options, messageKey);

    Message init;
    init.type = MessageType::init;
    init.text = toStd(script);
    send(std::move(init));
}

WebBrowserComponent::~WebBrowserComponent()
{
    *self = nullptr;
    // The token is cleared before anything is taken apart, so a native function that answers later
    // finds null and leaves the view alone.
    watcher.reset();
    // Undo the embedding while the helper's window still exists (it is unmapped and
    // handed back to the root window; touching a destroyed window would raise X
    // errors in the host), then close the socket, which ends the helper.
    releaseEmbedding();
    channel.reset();
    process.reset();
    // Comes after the channel is gone, because until then its callbacks could request another
    // update.
    cancelPendingUpdate();
}

void WebBrowserComponent::endHelper()
{
    if (process != nullptr)
        process->stop();
}

// Ends the page but still delivers the script messages it had already sent, so that its last calls
// are not lost. The order matters: the helper is stopped first so that it writes nothing more, the
// channel then reads what is left in the socket, and only after that are the inbox emptied and the
// messages handled.
void WebBrowserComponent::closePage()
{
    endHelper();
    if (channel != nullptr)
        channel->stopAfterReadingWhatIsThere();
    channel.reset(); // from here on nothing reaches the page
    documentReady = false;
    heldScripts.clear();

    std::deque<Message> messages;
    {
        std::lock_guard<std::mutex> l(inboxLock);
        messages.swap(inbox);
        // Clearing the flag and the start error and cancelling the update keep this intended end
        // from being reported through browserProcessEnded.
        channelClosed = false;
    }
    startError = {};
    cancelPendingUpdate();

    // The handlers called below may delete this view; the local copy of the token stays valid and
    // shows it.
    const auto token = self;
    for (auto& m : messages) {
        if (m.type != MessageType::scriptMessage)
            continue; // the page's start, resources and results matter no more
        // Native functions called from here run as usual, but their answers reach runScript
        // without a channel and go no further.
        handleMessage(std::move(m));
        if (*token == nullptr)
            return;
    }
}

int WebBrowserComponent::getHelperProcessId() const noexcept
{
    // Gives -1 when no helper process belongs to this view, as with a socket from the options or
    // after a failed start.
    return process != nullptr ? static_cast<int>(process->getPid()) : -1;
}

void WebBrowserComponent::send(Message&& message)
{
    if (channel != nullptr)
        channel->send(message);
}

void WebBrowserComponent::goToURL(const juce::String& url)
{
    // Only addresses under the resource provider's root go to the helper. For others the current
    // document stays loaded and documentReady is left as it is.
    if (!url.startsWith(getResourceProviderRoot())) {
        navigationRefused(url);
        return;
    }

    // From now until the next loadCommitted, scripts are held for the new document instead of
    // being sent to the one being left.
    documentReady = false;
    Message m;
    m.type = MessageType::navigate;
    m.text = toStd(url);
    send(std::move(m));
}

void WebBrowserComponent::emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload)
{
    // An event for a hidden view is dropped, not held for later. Only the view's own visible flag
    // counts here; a hidden parent does not stop the event, unlike in isEffectivelyVisible.
    if (options.nativeIntegration && isVisible())
        runScript(buildEmitScript(eventId.toString(), payload), 0);
}

void WebBrowserComponent::evaluateJavascript(const juce::String& script, EvaluationCallback callback)
{
    // Id 0 marks a script whose result nobody waits for.
    std::uint32_t id = 0;
    if (callback) {
        id = nextEvaluationId++;
        // Stored before runScript is called, because that may fail the callback at once and looks
        // for it here.
        pendingEvaluations[id] = std::move(callback);
    }
    runScript(script, id);
}

void WebBrowserComponent::runScript(const juce::String& script, std::uint32_t evaluationId)
{
    if (channel == nullptr) {
        // No helper: nothing will ever run the script.
        if (auto it = pendingEvaluations.find(evaluationId); it != pendingEvaluations.end()) {
            // Taken out of the map before it is called, so the callback can start another
            // evaluation without disturbing this entry and cannot be called a second time. The
            // same pattern is used wherever an evaluation ends.
            auto callback = std::move(it->second);
            pendingEvaluations.erase(it);
            callback({false, {}, "no browser process"});
        }
        return;
    }

    if (!documentReady) {
        // Scripts sent before the page's document exists would be lost.
        heldScripts.emplace_back(script, evaluationId);
        // Each call adds one script, so removing one is enough to keep the limit: the 1025th
        // pushes out the first. The callback of a dropped script is told, or it would wait for a
        // result that cannot come.
        if (heldScripts.size() > maxHeldScripts) {
            const auto dropped = heldScripts.front().second;
            heldScripts.pop_front();
            if (auto it = pendingEvaluations.find(dropped); it != pendingEvaluations.end()) {
                auto callback = std::move(it->second);
                pendingEvaluations.erase(it);
                callback({false, {}, "dropped before the page loaded"});
            }
        }
        return;
    }

    Message m;
    m.type = MessageType::evaluate;
    m.id = evaluationId;
    m.text = toStd(script);
    send(std::move(m));
}

//==============================================================================
void WebBrowserComponent::handleAsyncUpdate()
{
    // The inbox is swapped out under the lock and handled after it is released, so the channel can
    // go on storing messages while callbacks run, and a callback that leads back into this class
    // does not meet a held lock.
    std::deque<Message> messages;
    bool closed;
    {
        std::lock_guard<std::mutex> l(inboxLock);
        messages.swap(inbox);
        closed = channelClosed;
        channelClosed = false;
    }

    // A callback may delete this view; the token outlives it and tells.
    const auto token = self;
    for (auto& m : messages) {
        handleMessage(std::move(m));
        if (*token == nullptr)
            return;
    }

    // The end is looked at only after the messages, so results that arrived before the close still
    // reach their callbacks. The exchange empties the start error before the call, which reports
    // it once and touches nothing afterwards if the view is deleted there.
    if (startError.isNotEmpty())
        browserProcessEnded(std::exchange(startError, {}));
    else if (closed)
        shutDownHelper("the browser helper closed its connection");
}

void WebBrowserComponent::shutDownHelper(juce::String reason)
{
    // With the channel gone first, scripts requested by the callbacks further down fail
    // immediately instead of being held.
    channel.reset();
    if (process != nullptr) {
        // A helper that ends before it showed its window could not start: say why.
        process->stop(std::chrono::milliseconds(1000));
        // The embedding is created by the helper's ready message, so a null one means the helper
        // never showed a window, and only then are 127 and 3 read as start failures. Another
        // status is added to the reason, as in "the browser helper closed its connection (exit
        // status 1)"; a negative one adds nothing.
        const auto status = process->getExitStatus();
        if (embed == nullptr && status == 127)
            reason = "the browser helper could not start: a library it needs is missing (the WebKitGTK 4.1 runtime)";
        else if (embed == nullptr && status == 3)
            reason = "the browser helper could not open the display";
        else if (status >= 0)
            reason << " (exit status " << status << ")";
    }
    process.reset();
    releaseEmbedding();

    // The map is moved out before the loop, since a callback may evaluate another script and so
    // change the member while it is being walked.
    auto evaluations = std::move(pendingEvaluations);
    pendingEvaluations.clear();
    heldScripts.clear();
    for (auto& [id, callback] : evaluations)
        callback({false, {}, reason});

    // Last, as nothing here uses the view after it and a derived view may react by deleting it.
    browserProcessEnded(reason);
}

void WebBrowserComponent::handleMessage(Message&& m)
{
    switch (m.type) {
    case MessageType::ready:
        // A ready message without a window, or a second one while a window is embedded, is
        // ignored.
        if (m.number != 0 && embed == nullptr) {
            // Keyboard focus is taken by the helper itself when the page is clicked
            // (the embedding's own focus handling sends keys to a window of its own).
            embeddedWindow = static_cast<unsigned long>(m.number);
            embed = std::make_unique<juce::XEmbedComponent>(embeddedWindow, false, false);
            // Embeds the window now if the view is already on screen; otherwise a later change of
            // visibility or peer does it.
            updateEmbedding();
            browserWindowReady();
        }
        break;

    case MessageType::resourceRequest: answerResource(m.id, fromUtf8(m.text)); break;

    case MessageType::scriptMessage:
        // The page's largest message (a document of at most 1 MB) is far smaller; a
        // larger one never gets here (the page, the helper and the decoder refuse it).
        if (options.nativeIntegration && m.text.size() <= WebViewProtocol::maxScriptMessageSize)
            handleScriptMessage(fromUtf8(m.text));
        break;

    case MessageType::scriptMessageRefused: break; // the page has answered its own call

    case MessageType::loadCommitted: {
        // Must be set before the loop, or runScript would put the scripts straight back into the
        // queue. They are sent in the order they were held and ahead of anything pageCommitted
        // runs.
        documentReady = true;
        auto held = std::move(heldScripts);
        heldScripts.clear();
        for (auto& [script, id] : held)
            runScript(script, id);
        pageCommitted(fromUtf8(m.text));
        break;
    }

    case MessageType::loadFinished: pageFinishedLoading(fromUtf8(m.text)); break;

    case MessageType::navigationRefused: navigationRefused(fromUtf8(m.text)); break;

    case MessageType::evaluateResult:
        // An id without an entry is ignored: that is the case for a script that had no callback
        // and for one already answered.
        if (auto it = pendingEvaluations.find(m.id); it != pendingEvaluations.end()) {
            auto callback = std::move(it->second);
            pendingEvaluations.erase(it);
            EvaluationResult r;
            r.succeeded = m.number != 0;
            // A result that cannot be parsed becomes a void value and still counts as succeeded,
            // because the script itself ran.
            if (r.succeeded)
                r.result = parseJson(std::string_view(m.text), true).value_or(juce::var()); // scalars too
            else
                r.error = fromUtf8(m.text);
            callback(r);
        }
        break;

    case MessageType::webProcessEnded:
        // The channel stays open here, unlike in shutDownHelper; scripts are held again until
        // another document is committed.
        documentReady = false;
        browserProcessEnded("the page's web process " + fromUtf8(m.text));
        break;

    // Sent by the view only.
    case MessageType::init:
    // Named one by one instead of with a default, so that a compiler can warn when a new message
    // type is not handled here.
    case MessageType::navigate:
    case MessageType::evaluate:
    case MessageType::resourceResponse:
    case MessageType::setVisible: break;
    }
}

void WebBrowserComponent::answerResource(std::uint32_t requestId, const juce::String& path)
{
    std::optional<Resource> resource;
    // Without a provider, or when it returns nothing, the request is answered with 404 below. One
    // reply goes out per request, under the request's id, by which the helper can match the two.
    if (options.resourceProvider)
        resource = options.resourceProvider(path);

    Message reply;
    reply.type = MessageType::resourceResponse;
    reply.id = requestId;
    if (resource.has_value()) {
        reply.number = 200;
        reply.text = toStd(resource->mimeType);
        // Copied by length, so zero bytes in images or fonts are kept.
        reply.data.assign(reinterpret_cast<const char*>(resource->data.data()), resource->data.size());
    } else {
        reply.number = 404;
        reply.text = "text/plain";
        reply.data = "Not Found";
    }
    send(std::move(reply));
}

void WebBrowserComponent::handleScriptMessage(const juce::String& text)
{
    if (!text.startsWith(messageKey))
        return; // not from the page's own document
    // The strict reader, bounded in depth and members: the page is outside input.
    const auto parsed = parseJson(text.substring(messageKey.length()));
    // Text that does not parse and JSON whose top level is not an object are dropped without an
    // answer.
    if (!parsed.has_value() || parsed->getDynamicObject() == nullptr)
        return;
    const auto& message = *parsed;

    const auto eventId = message.getProperty("eventId", {}).toString();
    const auto payload = message.getProperty("payload", {});

    // Native calls share the event path under this reserved name and return here, so a listener
    // registered for it would not be called.
    if (eventId == "__juce__invoke") {
        invokeNativeFunction(payload);
        return;
    }
    if (auto it = options.eventListeners.find(eventId); it != options.eventListeners.end() && it->second)
        it->second(payload);
}

void WebBrowserComponent::invokeNativeFunction(const juce::var& payload)
{
    // A payload that is not an object yields the defaults: an empty name, which leads to the
    // unknown-function branch unless a function is registered under it.
    const auto name = payload.getProperty("name", {}).toString();
    const auto resultId = payload.getProperty("resultId", {});
    // Missing parameters, or ones that are not an array, reach the function as an empty list, so
    // native functions have to check the count themselves.
    juce::Array<juce::var> args;
    if (const auto* params = payload.getProperty("params", {}).getArray())
        args = *params;

    // A native function may keep its completion for longer than this view lives, so the completion
    // holds a weak reference to the token instead of a pointer to the view.
    auto weakSelf = std::weak_ptr<WebBrowserComponent*>(self);
    // Shared by all copies of the completion, so that the first call answers the promise and later
    // ones do nothing, whichever thread they come from.
    auto done = std::make_shared<std::atomic<bool>>(false);

    NativeFunctionCompletion complete = [weakSelf, done, resultId](juce::var result) {
        if (done->exchange(true))
            return;

        // The token is looked at inside this step, not before it: the view may be deleted while
        // the step waits in the message queue. The step runs on the message thread, where the view
        // is used and deleted, so the check and the use cannot be split by a deletion.
        auto deliver = [weakSelf, resultId, result] {
            auto strong = weakSelf.lock();
            if (strong == nullptr || *strong == nullptr)
                return;
            auto* reply = new juce::DynamicObject();
            juce::var holder(reply);
            // The page's resultId goes back as promiseId, which is how its library finds the
            // promise to settle.
            reply->setProperty("promiseId", resultId);
            reply->setProperty("result", result);
            // Answers go out whether or not the view is visible.
            (*strong)->runScript(buildEmitScript("__juce__complete", holder), 0);
        };

        // On the message thread the answer is sent before the completion returns; from another
        // thread it is queued, because runScript and its containers have no lock.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            deliver();
        else
            juce::MessageManager::callAsync(deliver);
    };

    const auto it = options.nativeFunctions.find(name);
    if (it == options.nativeFunctions.end() || !it->second) {
        // The page's promise resolves (to null) instead of waiting for ever.
        complete({});
        return;
    }
    // The function may complete before it returns or keep the completion and answer later; both
    // settle the same promise.
    it->second(args, std::move(complete));
}

//==============================================================================
bool WebBrowserComponent::isEffectivelyVisible() const
{
    // A component's visible flag says nothing about its parents, so the chain is walked up to the
    // top.
    for (auto* c = static_cast<const juce::Component*>(this); c != nullptr; c = c->getParentComponent())
        if (!c->isVisible())
            return false;
    return true;
}

void WebBrowserComponent::updateEmbedding()
{
    // Compares the wanted state with the present one and acts only on a difference, so it can be
    // called from several notifications for the same change without harm.
    const bool show = isEffectivelyVisible();

    if (embed != nullptr) {
        // The embedded window ignores setVisible, so hiding means taking it out.
        const bool embedded = embed->getParentComponent() == this;
        // Without a peer there is no native window to embed into; the watcher calls again when one
        // appears.
        if (show && !embedded && getPeer() != nullptr) {
            addAndMakeVisible(*embed);
            embed->setBounds(embeddedBounds());
        } else if (!show && embedded) {
            // Only taken out of the component tree: the embedding object and its window are kept,
            // so that showing the view again does not need a new page.
            removeChildComponent(embed.get());
        }
    }

    // The helper is told separately from the embedding, and also before its window exists, so that
    // it knows the view's state. Repeated calls with an unchanged state send nothing.
    if (show != helperShown) {
        helperShown = show;
        Message m;
        m.type = MessageType::setVisible;
        m.number = show ? 1 : 0;
        send(std::move(m));
    }
}

void WebBrowserComponent::releaseEmbedding()
{
    // Makes a second call harmless, as when the destructor follows shutDownHelper.
    if (embed == nullptr)
        return;

    removeChildComponent(embed.get());
    embed->removeClient(); // takes no more events of the helper's window
    embeddedWindow = 0;

    // The embedding answers some X events with an asynchronous call to itself;
    // deleting it now could leave such a call behind, so the deletion is queued
    // after them. (If the message loop ends first, the queue deletes it.)
    std::shared_ptr<juce::XEmbedComponent> released(embed.release());
    // The empty function exists to hold the last reference until the queue reaches it. It is
    // stored in a std::function, which must be copyable, hence a shared pointer in place of the
    // unique one.
    juce::MessageManager::callAsync([released] {});
}

juce::Rectangle<int> WebBrowserComponent::embeddedBounds() const
{
    // An X window cannot be empty: at zero size the page keeps one pixel, and
    // stays a visible page (its scripts and animation frames keep running).
    return {0, 0, juce::jmax(1, getWidth()), juce::jmax(1, getHeight())};
}

void WebBrowserComponent::resized()
{
    // While the window is taken out there is nothing to size; updateEmbedding gives it the current
    // bounds when it is put back.
    if (embed != nullptr && embed->getParentComponent() == this) {
        // The helper's window first, so that the page starts on its new size at once;
        // the embedding then sizes the window around it.
        const auto bounds = embeddedBounds();
        resizeEmbeddedWindow(embeddedWindow, bounds.getWidth(), bounds.getHeight());
        embed->setBounds(bounds);
    }
}

void WebBrowserComponent::visibilityChanged() { updateEmbedding(); }

// A new parent can change both the peer and the effective visibility, so the embedding is checked
// again.
void WebBrowserComponent::parentHierarchyChanged() { updateEmbedding(); }
} // namespace VX
