// qvl-host editor: the plug-in's own window, as a host shows it, for looking at
// and testing the page in the real browser view.
//
//   qvl-host editor PLUGIN.vst3 --screenshot OUT.png [--channels N] [--state-in F]
//            [--signal sine|noise|silence] [--log FILE] [--steps STEPS] [--timeout S]
//            [--display :N]
//
// The plug-in gets a track of N inputs (12 by default), is prepared at 48000 Hz
// with 512-sample blocks and is fed the test signal in real time on an audio
// thread while its editor shows in a top-level window at the screen's top left.
// STEPS, separated by ";", run in order:
//   wait:TEXT    until FILE (the plug-in's log) holds TEXT after what earlier waits found
//   click:X,Y    a left click at X,Y of the window (XTest); rclick:X,Y the same with
//                the right button
//   drag:X1,Y1,X2,Y2  the left button pressed at X1,Y1, moved to X2,Y2 and released
//                (a drag that sizes the window ends like a resize step)
//   point:X,Y    the pointer moved to X,Y of the window (negative: left of or above
//                it, as on a window manager's frame) and the window given the
//                keyboard focus, as a window manager gives it to a window just
//                opened under the pointer (no click)
//   key:NAME     a key pressed and released (an X key name: space, Return, a, ...),
//                wherever the keyboard focus is; with modifiers held down while it
//                is pressed, they come first: ctrl+z, shift+alt+F5
//   keys:MS:NAME,NAME,...  the keys one after another, each as key:NAME, MS ms apart
//                (the host's event loop runs between them), from the moment the
//                window has the keyboard focus (at once where it has it)
//   busy-keys:MS:NAME,NAME,...  the plug-in's own window (the one the host's window
//                embeds) given the keyboard focus, as an XEmbed embedder gives it when
//                its own window gains it, and the keys pressed MS ms apart while the
//                host's event loop does not run (a host busy meanwhile); the loop then
//                runs for 100 ms
//   type:TEXT    the characters of TEXT typed one by one the same way
//   hold:NAME    a key (or ctrl, shift, alt) pressed and kept down until release:NAME,
//                while the steps between run
//   resize:W,H   the host sizes the editor to W x H, as when its window is resized;
//                the step ends once the window's picture has kept its form for 0.6 s
//   sleep:MS     a pause (for looking only; tests wait for texts)
// Without --steps the one step is "wait:Page drawn" (the page is on screen). The
// plug-in writes its log only into a file that exists when it loads: FILE is made when
// missing, and FILE must be where the plug-in keeps its log
// (~/.config/KAVRO/com.velmarch.qvlmonitor/log.html). Without --log the run has a home
// folder of its own (removed at the end) with the log in it: logging is turned on for
// this run alone.
// Then the window's pixels, as the X server shows them (the browser helper's
// embedded window included), are written to OUT.png. The answer holds the window's
// size, how long each wait took (and how long after the editor was created it
// ended), what the window showed until the waits ended ("frames": each change of
// kind, ground, white or page, with its time since the editor was created), for
// each step that changed the window's size the time until its picture took the
// form it then kept ("settled": step, size, settledMs; -1 when it never did; a picture
// with black where the page should be never counts) and, for a resize step, in how
// many 50 ms slots of the next two seconds the picture showed that black
// (blackFrames), in how many the new size was not yet filled (unfilledFrames: black or
// one flat colour there, or a picture other than the one the window then keeps, as the
// old page stretched, cropped or in a corner) and when the page first filled it as it
// then stays (filledMs); and, each picture grabbed after a resize compared pixel by
// pixel with the one before the resize and the one 2 s after the picture settled, how
// many showed the old picture unchanged in place (oldFrames), how many neither that
// nor the new page (standInFrames), and when the new page showed for good (pageMs),
// the keys
// that reached the host's window (the editor passes on the keys its page does not
// use), the keys whose press reached the host's window and whose release did not
// ("held", by X key name: a Shift_L there is a Shift the host keeps down), what was dropped on the host's window (files
// or text), the plug-in's parameters (value 0 ... 1 and text) and the documents of its saved state; a wait that times
// out fails the command after the screenshot is written, so that it can be looked at.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/juce/ChannelSets.h"
#include "tools/common/Cli.h"
#include "tools/common/OutputFile.h"
#include "tools/common/WavFile.h"
#include "tools/qvl-host/Answer.h"
#include "tools/qvl-host/AudioFeeder.h"
#include "tools/qvl-host/Commands.h"
#include "tools/qvl-host/EditorSteps.h"
#include "tools/qvl-host/EditorWindow.h"
#include "tools/qvl-host/FakeInput.h"
#include "tools/qvl-host/FrameWatch.h"
#include "tools/qvl-host/KeyNames.h"
#include "tools/qvl-host/PluginFiles.h"
#include "tools/qvl-host/ScreenReader.h"
#include "tools/qvl-host/SettleWatch.h"
#include "tools/qvl-host/XConnection.h"

namespace qvlhost {

using qvltool::Options;
using qvltool::parseInteger;
using qvltool::parseNumber;
using qvltool::UsageError;

namespace {

std::function<juce::Rectangle<int>()> screenBoundsOf(const juce::Component& window)
{
    return [&window] { return window.getScreenBounds(); };
}

// The plug-in's own window as the host's embedding holds it (the window inside the
// embedding's window); None before the plug-in has put one there.
Window embeddedClientOf(Display* display, juce::Component& editor)
{
    for (auto* child : editor.getChildren()) {
        if (auto* embedding = dynamic_cast<juce::XEmbedComponent*>(child)) {
            Window root = None, parent = None, *children = nullptr, client = None;
            unsigned int count = 0;
            if (XQueryTree(display, embedding->getHostWindowID(), &root, &parent, &children, &count) != 0 && count > 0)
                client = children[count - 1];
            if (children != nullptr)
                XFree(children);
            return client;
        }
        if (const auto client = embeddedClientOf(display, *child); client != None)
            return client;
    }
    return None;
}

nlohmann::json parametersOf(juce::AudioPluginInstance& plugin)
{
    nlohmann::json out = nlohmann::json::object();
    for (auto* p : plugin.getParameters())
        out[p->getName(64).toStdString()] = {{"value", p->getValue()},
                                             {"text", p->getCurrentValueAsText().toStdString()}};
    return out;
}

// The documents of the plug-in's saved state: the framework keeps a VST3 module's
// state as XML holding the component's bytes, which are this plug-in's JSON text.
nlohmann::json savedDocumentsOf(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock block;
    plugin.getStateInformation(block);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), (int)block.getSize());
    const auto* component = xml != nullptr ? xml->getChildByName("IComponent") : nullptr;
    if (component == nullptr)
        return nullptr;
    juce::MemoryBlock bytes;
    if (!bytes.fromBase64Encoding(component->getAllSubText()))
        return nullptr;
    const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
    const auto start = text.find('{');
    if (start == std::string::npos)
        return nullptr;
    auto documents = nlohmann::json::parse(text.substr(start, text.find('\0', start) - start), nullptr, false);
    if (documents.is_discarded() || !documents.is_object())
        return nullptr;
    documents.erase("graph");
    return documents;
}

} // namespace

int runEditor(const Options& o)
{
    if (o.positional.size() != 1)
        throw UsageError("usage: qvl-host editor PLUGIN.vst3 --screenshot OUT.png ...");
    const auto shotPath = o.get("screenshot");
    if (!shotPath)
        throw UsageError("editor needs --screenshot");
    const int inputs = (int)parseInteger(o.get("channels").value_or("12"), "--channels", 1, 32);
    const std::string signal = o.get("signal").value_or("sine");
    if (signal != "sine" && signal != "noise" && signal != "silence")
        throw UsageError("--signal must be sine, noise or silence");
    const double timeout = o.get("timeout") ? parseNumber(*o.get("timeout"), "--timeout") : 120.0;
    if (timeout <= 0.0)
        throw UsageError("--timeout must be more than 0 seconds, not " + *o.get("timeout"));
    const auto steps = splitSteps(o.get("steps").value_or("wait:Page drawn"));
    checkSteps(steps);
    // Before the session: the picture's place (a file that can be made, never a folder,
    // and no input), and the log where the plug-in writes it (elsewhere the waits would
    // wait out their time).
    std::vector<qvltool::NamedPath> readFrom;
    for (const char* option : {"state-in", "log"})
        if (auto path = o.get(option))
            readFrom.push_back({std::string("--") + option, *path});
    qvltool::checkOutputs(readFrom, {{"--screenshot", *shotPath}});
    if (auto path = o.get("log")) {
        const auto pluginLog = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                                   .getChildFile("KAVRO/com.velmarch.qvlmonitor/log.html")
                                   .getFullPathName()
                                   .toStdString();
        if (qvltool::fileIdentity(absoluteFile(*path).getFullPathName().toStdString()) !=
            qvltool::fileIdentity(pluginLog))
            throw UsageError("--log " + *path + " is not where the plug-in writes its log: it writes only " +
                             pluginLog + " (leave --log out for a log of this run alone)");
    }
    // Without a display there is no session: said before the plug-in loads.
    if (Display* probe = XOpenDisplay(nullptr); probe != nullptr)
        XCloseDisplay(probe);
    else
        throw std::runtime_error(noDisplayText());
    // A home of this run's own, removed however the run ends (its signals included).
    std::unique_ptr<qvltool::TemporaryFolder> privateHome;
    juce::File logFile;
    if (auto path = o.get("log")) {
        logFile = absoluteFile(*path);
    } else {
        privateHome = std::make_unique<qvltool::TemporaryFolder>("qvl-editor-");
        // The X server's key stays where the real home folder keeps it.
        if (const char* home = std::getenv("HOME"); home != nullptr && std::getenv("XAUTHORITY") == nullptr)
            setenv("XAUTHORITY", (std::string(home) + "/.Xauthority").c_str(), 1);
        setenv("HOME", privateHome->path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        logFile = juce::File(juce::String(privateHome->path()))
                      .getChildFile(".config/KAVRO/com.velmarch.qvlmonitor/log.html");
    }
    if (!logFile.existsAsFile() && !logFile.create())
        throw std::runtime_error("cannot make the log file " + logFile.getFullPathName().toStdString());

    // Waits look only at what the log gains from here on (or, should the plug-in
    // empty it, at everything written since).
    juce::int64 consumed = logFile.getSize();

    const double rate = 48000.0;
    const int block = 512;
    auto plugin = loadPlugin(o.positional[0], rate, block);
    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.isEmpty())
        throw std::runtime_error("the plug-in has no input bus");
    layout.inputBuses.getReference(0) = GRAPH::speakerSetForChannelCount(inputs);
    if (!plugin->setBusesLayout(layout))
        throw std::runtime_error("the plug-in refuses a " + std::to_string(inputs) + "-channel input");
    if (auto statePath = o.get("state-in")) {
        auto data = readHostState(*statePath);
        plugin->setStateInformation(data.getData(), (int)data.getSize());
    }
    plugin->setRateAndBufferSizeDetails(rate, block);
    plugin->prepareToPlay(rate, block);

    // As a host must: the framework installs no X error handler in a host, and
    // Xlib's default one would end the program on the first harmless error (a
    // window-manager atom that a bare X server lacks).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XConnection x;
    nlohmann::json waits = nlohmann::json::array();
    nlohmann::json frames = nlohmann::json::array();
    nlohmann::json settled = nlohmann::json::array();
    std::vector<std::string> keys, drops, held;
    std::string failure;
    juce::Rectangle<int> bounds;
    std::unique_ptr<qvltool::OutputFile> shotFile;
    {
        AudioFeeder feeder(*plugin, inputs, rate, block, signal);
        FrameWatch watch;
        watch.display = x.display;
        watch.origin = Clock::now();
        std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
        if (editor == nullptr)
            throw std::runtime_error("the plug-in has no editor");
        {
            EditorWindow window(*editor);
            watch.area = window.getScreenBounds();
            watch.grab();
            const auto handle = (unsigned long)(juce::pointer_sized_int)window.getWindowHandle();
            // The key events that reach the host's window, as its own connection gets them.
            XSelectInput(x.display, handle, KeyPressMask | KeyReleaseMask);
            pumpFor(std::chrono::milliseconds(50), &watch);

            for (const auto& step : steps) {
                const auto colon = step.find(':');
                const auto kind = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
                if (kind == "wait") {
                    const auto started = Clock::now();
                    bool found = false;
                    while (!found && std::chrono::duration<double>(Clock::now() - started).count() < timeout) {
                        const auto text = logFile.loadFileAsString();
                        if (text.length() < consumed)
                            consumed = 0;
                        const auto at = text.indexOf((int)consumed, juce::String(arg));
                        if (at >= 0) {
                            consumed = at + (int)juce::String(arg).length();
                            found = true;
                        } else {
                            watch.area = window.getScreenBounds();
                            pumpFor(std::chrono::milliseconds(50), &watch);
                        }
                    }
                    const auto now = Clock::now();
                    const double ms = std::chrono::duration<double, std::milli>(now - started).count();
                    const double sinceEditor = std::chrono::duration<double, std::milli>(now - watch.origin).count();
                    waits.push_back({{"text", arg}, {"ms", ms}, {"sinceEditorMs", sinceEditor}, {"found", found}});
                    if (!found) {
                        failure = "the log never showed '" + arg + "'";
                        break;
                    }
                } else if (kind == "click" || kind == "rclick") {
                    const auto at = integers(arg, 2, "click");
                    const auto origin = window.getScreenPosition();
                    click(x.display, handle, origin.x + at[0], origin.y + at[1], kind == "click" ? 1 : 3);
                    pumpFor(std::chrono::milliseconds(20));
                } else if (kind == "drag") {
                    const auto at = integers(arg, 4, "drag");
                    const auto origin = window.getScreenPosition();
                    const auto size = window.getBounds().getBottomRight();
                    drag(x.display, handle, origin + juce::Point<int>(at[0], at[1]),
                         origin + juce::Point<int>(at[2], at[3]));
                    const auto released = Clock::now();
                    // A drag that sized the window (the corner grip) is watched like a resize.
                    pumpFor(std::chrono::milliseconds(20));
                    if (window.getBounds().getBottomRight() != size)
                        settled.push_back(
                            {{"step", step},
                             {"size", {window.getWidth(), window.getHeight()}},
                             {"settledMs", SettleWatch::watch(x.display, screenBoundsOf(window), released).settledMs}});
                } else if (kind == "point") {
                    const auto at = integers(arg, 2, "point", -10000);
                    const auto origin = window.getScreenPosition();
                    focusWindow(x.display, handle);
                    moveTo(x.display, origin.x + at[0], origin.y + at[1]);
                } else if (kind == "key") {
                    pressKey(x.display, arg);
                } else if (kind == "keys") {
                    // From the moment the window has the keyboard (it opened, and a window
                    // manager, if any, gave it the focus).
                    const auto series = keySeries(arg);
                    if (!awaitFocus(x.display, handle, std::chrono::milliseconds(long(timeout * 1000)))) {
                        failure = "the window never had the keyboard focus for '" + step + "'";
                        break;
                    }
                    for (const auto& key : series.keys)
                        pressKey(x.display, key, std::chrono::milliseconds(series.apartMs));
                } else if (kind == "busy-keys") {
                    const auto series = keySeries(arg);
                    const auto client = embeddedClientOf(x.display, *editor);
                    if (client == None) {
                        failure = "the host's window holds no window of the plug-in's for '" + step + "'";
                        break;
                    }
                    focusWindow(x.display, client);
                    for (const auto& key : series.keys) {
                        pressKey(x.display, key, std::chrono::milliseconds(0));
                        std::this_thread::sleep_for(std::chrono::milliseconds(series.apartMs));
                    }
                    pumpFor(std::chrono::milliseconds(100));
                } else if (kind == "hold" || kind == "release") {
                    fakeKey(x.display, arg, kind == "hold");
                } else if (kind == "type") {
                    for (const char c : arg)
                        pressKey(x.display, keyNameOf(c));
                } else if (kind == "resize") {
                    const auto size = integers(arg, 2, "resize");
                    const auto oldArea = window.getScreenBounds();
                    const auto before = SettleWatch::look(x.display, oldArea);
                    const auto resized = Clock::now();
                    editor->setSize(size[0], size[1]);
                    const auto watched =
                        SettleWatch::watch(x.display, screenBoundsOf(window), resized, oldArea, &before);
                    settled.push_back(resizeAnswer(step, window.getWidth(), window.getHeight(), watched));
                } else if (kind == "sleep") {
                    pumpFor(std::chrono::milliseconds(parseInteger(arg, "sleep", 0, 600000)));
                } else {
                    throw UsageError("unknown step '" + step +
                                     "' (wait, click, rclick, drag, point, key, keys, busy-keys, type, hold, release, "
                                     "resize, sleep)");
                }
            }
            held = keysHeldOn(x.display);
            // The pointer leaves the window, so that no hover state is in the picture.
            XTestFakeMotionEvent(x.display, -1, WidthOfScreen(DefaultScreenOfDisplay(x.display)) - 1,
                                 HeightOfScreen(DefaultScreenOfDisplay(x.display)) - 1, CurrentTime);
            pumpFor(std::chrono::milliseconds(100));

            // The page has drawn, but the browser may show the frame a little later:
            // the picture is taken once two grabs a quarter second apart agree (a
            // moving picture, meters with signal, is taken after ten seconds).
            bounds = window.getScreenBounds();
            auto shot = grabScreen(x.display, bounds);
            for (const auto settleEnd = Clock::now() + std::chrono::seconds(10); Clock::now() < settleEnd;) {
                pumpFor(std::chrono::milliseconds(250));
                auto next = grabScreen(x.display, bounds);
                const bool same = sameImage(shot, next);
                shot = next;
                if (same)
                    break;
            }
            // The file is written whole here and takes its place after the answer; a
            // folder there is never replaced.
            juce::MemoryOutputStream picture;
            juce::PNGImageFormat png;
            if (!png.writeImageToStream(shot, picture))
                throw std::runtime_error("cannot make the picture of " + *shotPath);
            shotFile = std::make_unique<qvltool::OutputFile>(*shotPath, "--screenshot");
            shotFile->write(picture.getData(), picture.getDataSize());
            shotFile->seal();
            keys = window.recorder.keys;
            drops = window.drops;
            window.removeChildComponent(editor.get());
        }
        frames = watch.runs;
        editor.reset();
    }
    plugin->releaseResources();

    printAnswer({{"width", bounds.getWidth()},
                 {"height", bounds.getHeight()},
                 {"waits", waits},
                 {"frames", frames},
                 {"settled", settled},
                 {"keys", keys},
                 {"held", held},
                 {"drops", drops},
                 {"parameters", parametersOf(*plugin)},
                 {"saved", savedDocumentsOf(*plugin)},
                 {"screenshot", qvltool::absolutePath(*shotPath)}});
    // A run that fails (a step that did not happen) leaves the old picture as it was,
    // as does one that could not give its answer.
    if (!failure.empty())
        throw std::runtime_error(failure);
    shotFile->place();
    return 0;
}

} // namespace qvlhost
