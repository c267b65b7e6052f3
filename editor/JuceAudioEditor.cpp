#include "editor/JuceAudioEditor.h"

#include "editor/PageArguments.h"
#include "editor/ResourceProvider.h"
#include "editor/WebViewHelperProcess.h"
#include "plugin/HostSeam.h"
#include "plugin/HtmlLog.h"
#include "plugin/StrictJson.h"
#include "resources/BinaryData.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <vector>

namespace VX {
namespace {
// Identity sent to the page at start-up.
constexpr const char* vendorName = "KAVRO by Velmarch";
constexpr const char* productName = "Quenvale ZUZUZOR";
constexpr const char* productVersion = "1.0.0";
constexpr const char* productBuildNumber = "5";
constexpr const char* productBuildTimestamp = "1772620535";
constexpr const char* releaseFlag = "1"; // "0" marks a beta build
constexpr const char* productPagePath = "/get/qvl/";

// The page's ground: the window shows it before the page draws and around it. The
// dark of the page's screen surround rather than black: the moment a window grows,
// before anything is drawn in what it gained, that part shows this ground, never a
// black hole.
const juce::Colour groundColour = juce::Colour(20, 20, 20);

struct ProductPageSettings {
    std::mutex lock;
    juce::String storeHost;
    JuceAudioEditor::URLOpener opener;
};

ProductPageSettings& productPageSettings()
{
    static ProductPageSettings settings;
    return settings;
}

// A host name with an optional port, nothing else: no scheme, user, path, query or
// spaces can reach the address through the setting.
bool isPlainHost(const juce::String& host)
{
    const auto name = host.upToFirstOccurrenceOf(":", false, false);
    const auto port = host.fromFirstOccurrenceOf(":", false, false);
    if (name.isEmpty() || name.length() > 253 ||
        !name.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ||
        name.startsWithChar('.') || name.startsWithChar('-'))
        return false;
    if (host.containsChar(':'))
        return port.isNotEmpty() && port.length() <= 5 && port.containsOnly("0123456789") && port.getIntValue() > 0 &&
               port.getIntValue() <= 65535;
    return true;
}

// Blocks run through the engine since the last prepare, where the processor
// counts them (-1 where it does not).
template <typename Processor> int processedBlocksOf(const Processor& p)
{
    if constexpr (requires { p.processedBlockCount.load(); })
        return static_cast<int>(p.processedBlockCount.load());
    else
        return -1;
}

// "0.52" for 0.527: the whole part (floor), a point and two decimals, truncated.
juce::String peakText(float peak)
{
    const double v = static_cast<double>(peak);
    if (!std::isfinite(v))
        return juce::String(v);
    const double whole = std::floor(v);
    const auto hundredths = std::clamp(static_cast<int>((v - whole) * 100.0), 0, 99);
    return juce::String(static_cast<juce::int64>(whole)) + "." + juce::String(hundredths).paddedLeft('0', 2);
}

// The height the window is given for a stored or requested one.
int heightWithinLimits(int height, const UIDimensions& dims)
{
    return windowHeightWithin(height, dims.aspectRatio, dims.minWidth, dims.maxWidth);
}

juce::var emptyObject() { return juce::var(new juce::DynamicObject()); }
} // namespace

//==============================================================================
JuceAudioEditor::JuceAudioEditor(JuceAudioProcessor& p, GRAPH::CoreObject& core, WebBrowserComponent::Options options,
                                 const UIDimensions& dims)
    : juce::AudioProcessorEditor(p), processor(p), coreObject(core),
      parameterEvents(core.createParameterInterface(this)), webView(completeOptions(std::move(options)), "/")
{
    constructor(dims);
}

WebBrowserComponent::Options JuceAudioEditor::completeOptions(WebBrowserComponent::Options options)
{
    using Args = juce::Array<juce::var>;
    using Completion = WebBrowserComponent::NativeFunctionCompletion;
    auto bind = [this](juce::var (JuceAudioEditor::*function)(const Args&)) {
        return [this, function](const Args& args, Completion complete) { complete((this->*function)(args)); };
    };

    const juce::String suffix = juce::String(releaseFlag).getIntValue() != 0 ? "" : " Beta";

    // The page is drawn without GPU compositing: an embedded view that composites
    // keeps showing its old frame after the window is resized (seen with software
    // GL under Xvfb: the page lays itself out at the new size, the window does not
    // show it), and the page needs no 3D.
    return options.withResourceProvider([this](const juce::String& path) { return getResource(path); })
        .withBackgroundColour(groundColour)
        .withHardwareAcceleration(false)
        .withNativeIntegrationEnabled(true)
        .withInitialisationData("vendorName", vendorName)
        .withInitialisationData("productName", productName + suffix)
        .withInitialisationData("productVersion", productVersion)
        .withInitialisationData("productBuildNumber", productBuildNumber)
        .withInitialisationData("productBuildTimestamp", productBuildTimestamp)
        .withNativeFunction("setParamValue", bind(&JuceAudioEditor::setParamValue))
        .withNativeFunction("setSettingValue", bind(&JuceAudioEditor::setSettingValue))
        .withNativeFunction("getPluginState", bind(&JuceAudioEditor::getPluginState))
        .withNativeFunction("setUIState", bind(&JuceAudioEditor::setUIState))
        .withNativeFunction("setState", bind(&JuceAudioEditor::setState))
        .withNativeFunction("checkForUpdate", bind(&JuceAudioEditor::checkForUpdate))
        .withNativeFunction("openProductURL", bind(&JuceAudioEditor::openProductURL))
        .withEventListener("pageDrawn", [](const juce::var& payload) {
            // The page is on screen as it stands (start-up, or the screen's page changed).
            if (isLogEnabled())
                writeLogEntry("Page drawn: " + payload.getProperty("page", {}).toString().substring(0, 32) + " " +
                                  juce::String(pageInteger(payload.getProperty("width", {}))) + " " +
                                  juce::String(pageInteger(payload.getProperty("height", {}))),
                              4, {});
        });
}

void JuceAudioEditor::constructor(const UIDimensions& dims)
{
    dimensions = dims;
    const auto host = currentHost(&processor);
    detectBypass = host.kind == HostKind::abletonLive || juce::PluginHostType().isBitwigStudio();
    bypassed = false;

    updateSize();

    setOpaque(true);
    setWantsKeyboardFocus(true);
    webView.onBrowserProcessEnded = [this](const juce::String& reason) {
        browserProblem = describeBrowserProblem(reason);
        writeLogEntry("Interface not shown: " + reason, 2, "UI");
        repaint();
    };
    webView.onStartStage = [](const juce::String& stage) {
        if (isLogEnabled())
            writeLogEntry(stage, 4, "UI");
    };
    webView.setVisible(true);
    addAndMakeVisible(webView, 0);
    webView.goToURL(JuceWebBrowserComponent::getResourceRootURL());

    startTimer(timerIntervalMs);

    // The page gets its size when it asks for the plug-in state.
    webView.setBounds(0, 0, 0, 0);

    writeLogEntry("Initialised interface", 4, {});
}

JuceAudioEditor::~JuceAudioEditor()
{
    // Before anything below touches the window (the constrainer's corner does): the
    // helper ends, and what the page sent before then still takes effect, with the
    // window left as it is.
    closing = true;
    webView.closePage();
    if (processor.openEditorCount.load() > 0) {
        writeLogEntry("Deregistered editor", 4, processor.trackData.name.get());
        // Never below 0, even if another editor closes at the same time.
        auto count = processor.openEditorCount.load();
        while (count > 0 && !processor.openEditorCount.compare_exchange_weak(count, count - 1)) {
        }
    }
    writeLogEntry("Released interface", 4, {});

    stopTimer();
    setConstrainer(nullptr);
    // No engine events reach this editor from here on.
    parameterEvents.reset();
    cancelPendingUpdate();
}

//==============================================================================
void JuceAudioEditor::RatioConstrainer::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                                                    const juce::Rectangle<int>& limits, bool top, bool left,
                                                    bool bottom, bool right)
{
    const auto proposed = bounds;
    const bool withinLimits = proposed.getWidth() >= getMinimumWidth() && proposed.getWidth() <= getMaximumWidth() &&
                              proposed.getHeight() >= getMinimumHeight() && proposed.getHeight() <= getMaximumHeight();
    // Within a pixel of the ratio in either direction: 1920 x 1186 keeps it (its height
    // is 1920's, rounded down), though 1186's width would be 1919.
    const bool keepsRatio = ratio <= 0.0 || std::abs(proposed.getWidth() - proposed.getHeight() * ratio) < 1.0 ||
                            std::abs(proposed.getHeight() - proposed.getWidth() / ratio) < 1.0;
    if (withinLimits && keepsRatio)
        return;
    setFixedAspectRatio(ratio);
    juce::ComponentBoundsConstrainer::checkBounds(bounds, previous, limits, top, left, bottom, right);
    setFixedAspectRatio(0.0);
    // The smallest and the largest height are those of the smallest and the largest
    // size, whose widths the ratio would round a pixel short.
    const int width = bounds.getHeight() == getMinimumHeight()   ? getMinimumWidth()
                      : bounds.getHeight() == getMaximumHeight() ? getMaximumWidth()
                                                                 : bounds.getWidth();
    if (left)
        bounds.setLeft(bounds.getRight() - width);
    else
        bounds.setWidth(width);
}

void JuceAudioEditor::updateSize()
{
    if (getConstrainer() != &ratioConstrainer)
        setConstrainer(&ratioConstrainer);
    setResizable(true, true);

    const float ratio = dimensions.aspectRatio;
    const int minWidth = dimensions.minWidth, maxWidth = dimensions.maxWidth;
    const int minHeight = toPixels(static_cast<float>(minWidth) / ratio);
    const int maxHeight = toPixels(static_cast<float>(maxWidth) / ratio);

    // Brought within the limits before the window takes it: a huge size would be
    // painted (and its image allocated) before any constraint applied.
    // The default height stands for the default size: its width worked out again from
    // the height would come out a pixel or two narrower (1098 for 1100 x 679), and an
    // editor opened again would not be the one that was closed.
    // So do the smallest and the largest height for the smallest and the largest size:
    // 1186 x 1.618 is 1918.99, and a window dragged as large as it goes would stop at
    // 1918, short of the 1920 it can be.
    const int defaultHeight = toPixels(static_cast<float>(dimensions.defaultWidth) / ratio);
    const int h = heightWithinLimits(processor.uiHeight.load(), dimensions);
    const int width = h <= 0 || h == defaultHeight ? dimensions.defaultWidth
                      : h == minHeight             ? minWidth
                      : h == maxHeight             ? maxWidth
                                                   : toPixels(static_cast<float>(h) * ratio);
    const int height = h <= 0 ? defaultHeight : h;

    // The size is set as computed and the limits only then, without the ratio, so
    // that a size within them stays exactly as it is (the ratio would round it).
    ratioConstrainer.ratio = 0.0;
    setSize(width, height);
    ratioConstrainer.setSizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    ratioConstrainer.ratio = std::max(0.0, static_cast<double>(ratio));

    // A size outside the limits is fitted into them with the ratio kept.
    if (width < minWidth || width > maxWidth || height < minHeight || height > maxHeight)
        setBoundsConstrained(getBounds().withSize(width, height));

    // The stored height is the window's, also when its size did not change.
    processor.uiHeight.store(getHeight());
}

juce::String JuceAudioEditor::describeBrowserProblem(const juce::String& reason)
{
    juce::String fix;
    if (reason.contains("not found"))
        fix = "Its browser helper \"" + juce::String(webViewHelperFileName) +
              "\" is missing. Reinstall the plug-in: the helper belongs in the same folder as the plug-in's module.";
    else if (reason.contains("library it needs is missing"))
        fix = "Install the WebKitGTK runtime (on Debian and Ubuntu: sudo apt-get install libwebkit2gtk-4.1-0), "
              "then close and reopen this window.";
    else if (reason.contains("display"))
        fix = "The interface needs an X11 display (XWayland included).";
    else
        fix = "Close and reopen this window.";
    return "The interface cannot be shown: " + reason + ".\n\n" + fix +
           "\n\nThe plug-in keeps working; its parameters stay available in the host.";
}

void JuceAudioEditor::paint(juce::Graphics& g)
{
    g.fillAll(groundColour);
    if (browserProblem.isEmpty())
        return;
    g.setColour(juce::Colour(235, 118, 11));
    g.setFont(juce::Font(juce::jlimit(12.0f, 22.0f, (float)getHeight() / 32.0f)));
    g.drawFittedText(browserProblem, getLocalBounds().reduced(getWidth() / 10, getHeight() / 6),
                     juce::Justification::centred, 12);
}

// The window takes the focus when the host gives it (a host's embedding may, as its
// own window gains it) or, through the framework, when it is clicked (the framework
// gives it to the editor, which asks for it so as to hear of it): it goes on to the
// host's window at once.
void JuceAudioEditor::focusGained(FocusChangeType) { passKeysToHost(); }

void JuceAudioEditor::parentHierarchyChanged()
{
    juce::AudioProcessorEditor::parentHierarchyChanged();
    // The framework's window around the editor would take the X focus on a click (to be
    // brought to the front within the host's window, where that means nothing).
    if (auto* top = getTopLevelComponent(); top != this && top->isOnDesktop())
        top->setBroughtToFrontOnMouseClick(false);
    passKeysToHost();
    // Again once the host has done what it does when it shows the window (it may give
    // the window the focus then); after that every tick of the timer looks.
    juce::MessageManager::callAsync([editor = juce::Component::SafePointer<JuceAudioEditor>(this)] {
        if (editor != nullptr)
            editor->passKeysToHost();
    });
}

void JuceAudioEditor::passKeysToHost()
{
    if (auto* peer = getPeer())
        passKeysOn(*peer, keyWatcher);
}

void JuceAudioEditor::resized()
{
    webView.setBounds(0, 0, getWidth(), getHeight());
    processor.uiHeight.store(getHeight());
    writeLogEntry("Resized interface: " + getLocalBounds().toString(), 4, {});
}

//==============================================================================
void JuceAudioEditor::emitEvent(const juce::Identifier& eventId, const juce::var& payload)
{
    webView.emitEventIfBrowserIsVisible(eventId, payload);
}

void JuceAudioEditor::eventsAvailable() { triggerAsyncUpdate(); }

void JuceAudioEditor::handleAsyncUpdate()
{
    if (parameterEvents != nullptr)
        parameterEvents->drainEvents();
}

void JuceAudioEditor::handleParameterEvent(const GRAPH::ParameterEvent& event)
{
    if (event.index == GRAPH::INVALID_INDEX)
        return;
    auto* payload = new juce::DynamicObject();
    juce::var holder(payload);
    payload->setProperty("id", static_cast<juce::int64>(event.index));
    payload->setProperty("value", event.value);
    emitEvent("juce::param", holder);
}

bool JuceAudioEditor::estimateBypass(juce::int64 nowMs) const
{
    const double rate = processor.engineRunner.getSampleRate();
    const double blockMs = rate > 0.0 ? processor.engineRunner.getHostBlockSize() * 1000.0 / rate : 0.0;
    const double bound = std::max(10.0, 5.0 * blockMs);
    return static_cast<double>(nowMs) > static_cast<double>(processor.engineRunner.getLastProcessTime()) + bound;
}

void JuceAudioEditor::timerCallback()
{
    passKeysToHost();

    if (auto draw = getJsonResource("draw.json"))
        emitEvent("juce::draw", *draw);

    if (processor.pluginData.changed.exchange(false))
        emitEvent("juce::state", processor.pluginData.toVar());

    if (detectBypass) {
        const bool guess = estimateBypass(juce::Time::currentTimeMillis());
        if (guess != bypassed) {
            bypassed = guess;
            auto* payload = new juce::DynamicObject();
            juce::var holder(payload);
            payload->setProperty("isBypassed", bypassed);
            emitEvent("juce::bypass", holder);
        }
    }

    const auto reply = processor.pluginData.updateCheckReply.exchange({});
    if (reply.isNotEmpty())
        emitEvent("juce::versioncheck", parseJson(reply).value_or(juce::var())); // void when not JSON

    if (processor.trackData.changed.exchange(false))
        emitEvent("juce::track", processor.trackData.toVar());

    writeStatistics();
}

juce::String JuceAudioEditor::statisticsLine(int processedBlocks, int minSamples, int maxSamples, int minChannels,
                                             int maxChannels, float peak0, float peak1)
{
    return "Processed " + (processedBlocks < 0 ? juce::String("?") : juce::String(processedBlocks)) + " buffers:\t {" +
           juce::String(minSamples) + ", " + juce::String(maxSamples) + "} samples in {" + juce::String(minChannels) +
           ", " + juce::String(maxChannels) + "} channels, peaks [" + peakText(peak0) + ", " + peakText(peak1) + "]";
}

void JuceAudioEditor::writeStatistics()
{
    if (!isLogEnabled())
        return;
    const int blocks = processedBlocksOf(processor);
    // A line tells about the blocks since the last one: with none (the host stopped,
    // or the timer came round before the next block) there is nothing to say, as
    // while the one block there is has not been recorded whole. Where the processor
    // keeps no count, the line shows the count as unknown.
    if (blocks == 0)
        return;
    const auto totals = processor.blockPath.blockStats.take();
    if (!totals.has_value())
        return;
    writeLogEntry(statisticsLine(blocks, totals->minBlockSize, totals->maxBlockSize, totals->minChannelCount,
                                 totals->maxChannelCount, totals->maxOutputPeak[0], totals->maxOutputPeak[1]),
                  3, {});
}

//==============================================================================
std::optional<float> JuceAudioEditor::normalisedParameterValue(double value,
                                                               const juce::AudioProcessorParameter* parameter)
{
    double normalised = value;
    if (auto* ranged = dynamic_cast<const juce::RangedAudioParameter*>(parameter)) {
        const auto& range = ranged->getNormalisableRange();
        if (!(range.end > range.start))
            return std::nullopt;
        normalised = (value - static_cast<double>(range.start)) / static_cast<double>(range.end - range.start);
    }
    if (!std::isfinite(normalised))
        return std::nullopt;
    // The host is only ever told values within 0 … 1.
    return static_cast<float>(std::clamp(normalised, 0.0, 1.0));
}

juce::var JuceAudioEditor::setParamValue(const juce::Array<juce::var>& args)
{
    const int index = pageInteger(args[0]);
    // A missing value reads as 0 (so no arguments at all set parameter 0 to its range
    // start); one that is given must be a finite number.
    const auto value = args.size() > 1 ? pageNumber(args[1]) : std::optional<double>(0.0);
    const auto& parameters = processor.getParameters();
    if (index < 0 || index >= parameters.size() || !value.has_value())
        return false;

    auto* parameter = parameters[index];
    const auto normalised = normalisedParameterValue(*value, parameter);
    if (!normalised.has_value())
        return false;
    parameter->setValueNotifyingHost(*normalised);

    if (isLogEnabled())
        writeLogEntry("Changed param #" + juce::String(index), 4, processor.trackData.name.get());
    return "true";
}

juce::var JuceAudioEditor::setSettingValue(const juce::Array<juce::var>& args)
{
    if (args[0].toString() == "ui_h") {
        processor.uiHeight.store(heightWithinLimits(pageInteger(args[1]), dimensions));
        if (!closing)
            updateSize();
    }
    return "true";
}

juce::var JuceAudioEditor::getPluginState(const juce::Array<juce::var>& args)
{
    if (args.size() > maxRequestedNames) {
        writeLogEntry("Refused getPluginState: " + juce::String(args.size()) + " parameter names, more than " +
                          juce::String(maxRequestedNames),
                      2, "UI");
        return false;
    }
    if (!closing)
        resized();

    auto* reply = new juce::DynamicObject();
    juce::var holder(reply);
    reply->setProperty("isBypassed", bypassed && detectBypass);
    reply->setProperty("track", processor.trackData.toVar());
    reply->setProperty("settings", emptyObject());
    reply->setProperty("uiState", processor.pluginData.uiState.get());
    reply->setProperty("state", processor.pluginData.state.get());

    // Each name is looked up in the parameters' names, read once: the time grows with
    // the number of names and no faster.
    const auto count = coreObject.getNumParameters();
    std::vector<juce::String> names;
    for (GRAPH::ParameterIndex j = 0; j < count; ++j) {
        const char* parameterName = coreObject.getParameterName(j);
        names.push_back(parameterName != nullptr ? juce::String::fromUTF8(parameterName) : juce::String());
    }
    juce::Array<juce::var> params;
    for (int a = 0; a < args.size(); ++a) {
        const auto name = args.getReference(a).toString();
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end())
            continue;
        const auto j = static_cast<GRAPH::ParameterIndex>(found - names.begin());

        GRAPH::ParameterInfo info;
        info.min = 0.0;
        info.max = 1.0;
        info.unit = "";
        coreObject.getParameterInfo(j, &info);

        auto* entry = new juce::DynamicObject();
        juce::var entryHolder(entry);
        entry->setProperty("name", name);
        entry->setProperty("id", static_cast<juce::int64>(j));
        entry->setProperty("value", coreObject.getParameterValue(j));
        entry->setProperty("unit", juce::String::fromUTF8(info.unit != nullptr ? info.unit : ""));
        entry->setProperty("min", info.min);
        entry->setProperty("max", info.max);
        params.add(entryHolder);
    }
    reply->setProperty("params", params);
    return holder;
}

juce::var JuceAudioEditor::setUIState(const juce::Array<juce::var>& args)
{
    // A document that could not be saved and restored is refused; the last good one stays.
    return processor.setUIState(args[0]) ? juce::var("true") : juce::var(false);
}

juce::var JuceAudioEditor::setState(const juce::Array<juce::var>& args)
{
    return processor.setPluginState(args[0]) ? juce::var("true") : juce::var(false);
}

juce::var JuceAudioEditor::checkForUpdate(const juce::Array<juce::var>&)
{
    if (processor.backend != nullptr)
        processor.backend->checkForUpdate();
    return juce::String();
}

juce::var JuceAudioEditor::openProductURL(const juce::Array<juce::var>&)
{
    const auto address = getProductPageURL();
    if (address.isNotEmpty()) {
        URLOpener opener;
        {
            const std::lock_guard<std::mutex> l(productPageSettings().lock);
            opener = productPageSettings().opener;
        }
        const juce::URL url(address);
        if (opener)
            opener(url);
        else
            url.launchInDefaultBrowser();
    }
    return juce::String();
}

void JuceAudioEditor::setProductStoreHost(const juce::String& host)
{
    const std::lock_guard<std::mutex> l(productPageSettings().lock);
    productPageSettings().storeHost = host.trim();
}

juce::String JuceAudioEditor::getProductPageURL()
{
    juce::String host;
    {
        const std::lock_guard<std::mutex> l(productPageSettings().lock);
        host = productPageSettings().storeHost;
    }
    if (!isPlainHost(host))
        return {};
    return "https://" + host + productPagePath;
}

void JuceAudioEditor::setURLOpener(URLOpener opener)
{
    const std::lock_guard<std::mutex> l(productPageSettings().lock);
    productPageSettings().opener = std::move(opener);
}

//==============================================================================
const char* JuceAudioEditor::findEmbeddedResource(const char* name, int& size) const
{
    return BinaryData::getNamedResource(name, size);
}

std::optional<JuceAudioEditor::Resource> JuceAudioEditor::getResource(const juce::String& path)
{
    const auto resolved = webView.resolveResourcePath(path);

    if (resolved.endsWith(".json")) {
        const auto document = getJsonResource(resolved);
        if (!document.has_value())
            return std::nullopt;
        const auto text = juce::JSON::toString(*document, true, 15);
        juce::MemoryInputStream stream(text.toRawUTF8(), text.getNumBytesAsUTF8(), false);
        return Resource{readStreamToBytes(stream), "application/json"};
    }

    int size = 0;
    const char* data = findEmbeddedResource(resourceNameForPath(resolved).toRawUTF8(), size);
    if (data == nullptr || size < 1) {
        writeLogEntry("Failed to load resource " + resolved, 2, "UI");
        return std::nullopt;
    }

    juce::MemoryInputStream stream(data, static_cast<size_t>(size), false);
    return Resource{readStreamToBytes(stream), mimeTypeForExtension(extensionOfPath(resolved))};
}
} // namespace VX
