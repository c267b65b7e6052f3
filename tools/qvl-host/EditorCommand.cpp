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
//   click:X,Y    a left click at X,Y of the window (XTest)
//   sleep:MS     a pause (for looking only; tests wait for texts)
// Then the window's pixels, as the X server shows them (the browser helper's
// embedded window included), are written to OUT.png. The answer holds the window's
// size, how long each wait took (and how long after the editor was created it
// ended), and what the window showed until the waits ended ("frames": each change
// of kind, ground, white or page, with its time since the editor was created); a
// wait that times out fails the command after the screenshot is written, so that
// it can be looked at.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/juce/ChannelSets.h"
#include "tools/qvl-host/HostCommands.h"

namespace qvlhost {
namespace {

using Clock = std::chrono::steady_clock;

// The editor in a plain top-level window that follows the editor's size.
struct EditorWindow : juce::Component, juce::ComponentListener {
    explicit EditorWindow(juce::AudioProcessorEditor& e) : editor(e)
    {
        setOpaque(true);
        addAndMakeVisible(editor);
        editor.addComponentListener(this);
        setBounds(0, 0, editor.getWidth(), editor.getHeight());
        addToDesktop(0);
        setVisible(true);
    }
    ~EditorWindow() override { editor.removeComponentListener(this); }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }
    void componentMovedOrResized(juce::Component&, bool, bool wasResized) override
    {
        if (wasResized) setSize(editor.getWidth(), editor.getHeight());
    }

    juce::AudioProcessorEditor& editor;
};

// Feeds the plug-in blocks of the test signal at the pace of real time.
class AudioFeeder {
public:
    AudioFeeder(juce::AudioPluginInstance& p, int inputs, double rate, int block, std::string signal)
        : plugin(p), channels(std::max(inputs, p.getTotalNumOutputChannels())), sampleRate(rate),
          blockSize(block), kind(std::move(signal))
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
    void run()
    {
        juce::AudioBuffer<float> buffer(channels, blockSize);
        juce::MidiBuffer midi;
        std::mt19937 random(3);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        const int inputs = plugin.getTotalNumInputChannels();
        const auto period = std::chrono::duration<double>(blockSize / sampleRate);
        auto next = Clock::now();
        long frame = 0;
        while (!stop) {
            buffer.clear();
            for (int c = 0; c < inputs && kind != "silence"; ++c) {
                auto* d = buffer.getWritePointer(c);
                // Every input its own level, so that the meters differ.
                const float gain = 0.5f / float(1 + c % 4);
                for (int i = 0; i < blockSize; ++i) {
                    const double t = double(frame + i) / sampleRate;
                    d[i] = kind == "noise" ? gain * noise(random)
                                           : gain * float(std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * (1 + c % 8) * t));
                }
            }
            midi.clear();
            plugin.processBlock(buffer, midi);
            frame += blockSize;
            ++processed;
            next += std::chrono::duration_cast<Clock::duration>(period);
            std::this_thread::sleep_until(next);
            if (Clock::now() > next + std::chrono::milliseconds(200)) next = Clock::now(); // fell behind: no burst
        }
    }

    juce::AudioPluginInstance& plugin;
    const int channels;
    const double sampleRate;
    const int blockSize;
    const std::string kind;
    std::atomic<bool> stop{false};
    std::atomic<long> processed{0};
    std::thread thread;
};

struct XConnection {
    XConnection()
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) throw std::runtime_error("cannot open the X display");
    }
    ~XConnection() { XCloseDisplay(display); }
    Display* display = nullptr;
};

// The pixels of a rectangle of the screen as the X server shows them.
juce::Image grabScreen(Display* display, juce::Rectangle<int> area)
{
    XSync(display, False);
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(),
                              (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("cannot read the screen");
    juce::Image out(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    juce::Image::BitmapData bits(out, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            bits.setPixelColour(x, y, juce::Colour((juce::uint8) ((p & image->red_mask) >> 16),
                                                   (juce::uint8) ((p & image->green_mask) >> 8),
                                                   (juce::uint8) (p & image->blue_mask)));
        }
    XDestroyImage(image);
    return out;
}

bool sameImage(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds()) return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y)) return false;
    return true;
}

// What the window showed while the steps ran: each time the picture's kind
// changed, the time since the editor was created and the new kind. "ground" is
// the near-black ground alone, "white" a window mostly light (an empty browser
// view), "page" anything else.
struct FrameWatch {
    Display* display = nullptr;
    juce::Rectangle<int> area;
    Clock::time_point origin;
    nlohmann::json runs = nlohmann::json::array();
    std::string last;
    int grabs = 0;

    static std::string kindOf(XImage* image)
    {
        long samples = 0, light = 0, black = 0;
        for (int y = 0; y < image->height; y += 4)
            for (int x = 0; x < image->width; x += 4) {
                const unsigned long p = XGetPixel(image, x, y);
                const int r = int((p & image->red_mask) >> 16), g = int((p & image->green_mask) >> 8),
                          b = int(p & image->blue_mask);
                ++samples;
                if (r > 200 && g > 200 && b > 200) ++light;
                if (std::max({r, g, b}) < 24) ++black;
            }
        if (light * 5 > samples) return "white";
        return black * 100 >= samples * 99 ? "ground" : "page";
    }

    void grab()
    {
        if (area.isEmpty()) return;
        XSync(display, False);
        XImage* image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(),
                                  (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap);
        if (image == nullptr) return;
        const auto kind = kindOf(image);
        XDestroyImage(image);
        ++grabs;
        if (kind == last) return;
        last = kind;
        runs.push_back({{"ms", std::chrono::duration<double, std::milli>(Clock::now() - origin).count()}, {"kind", kind}});
    }
};

void click(Display* display, unsigned long window, int x, int y)
{
    // No window manager: the window gets the input focus as it would from one.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, 20);
    XSync(display, False);
}

void pumpFor(std::chrono::milliseconds ms, FrameWatch* watch = nullptr)
{
    const auto end = Clock::now() + ms;
    while (Clock::now() < end) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        if (watch != nullptr) watch->grab();
    }
}

std::vector<std::string> splitSteps(const std::string& text)
{
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(';', start);
        const auto step = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!step.empty()) steps.push_back(step);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return steps;
}

} // namespace

int runEditor(const Options& o)
{
    if (o.positional.size() != 1) throw UsageError("usage: qvl-host editor PLUGIN.vst3 --screenshot OUT.png ...");
    const auto shotPath = o.get("screenshot");
    if (!shotPath) throw UsageError("editor needs --screenshot");
    const int inputs = (int) parseInteger(o.get("channels").value_or("12"), "--channels", 1, 32);
    const std::string signal = o.get("signal").value_or("sine");
    if (signal != "sine" && signal != "noise" && signal != "silence")
        throw UsageError("--signal must be sine, noise or silence");
    const double timeout = o.get("timeout") ? parseNumber(*o.get("timeout"), "--timeout") : 120.0;
    const auto steps = splitSteps(o.get("steps").value_or(""));
    const auto logFile = o.get("log") ? absoluteFile(*o.get("log")) : juce::File();
    for (const auto& s : steps)
        if (s.rfind("wait:", 0) == 0 && logFile == juce::File()) throw UsageError("wait steps need --log");

    // Waits look only at what the log gains from here on (or, should the plug-in
    // empty it, at everything written since).
    juce::int64 consumed = logFile == juce::File() ? 0 : logFile.getSize();

    const double rate = 48000.0;
    const int block = 512;
    auto plugin = loadPlugin(o.positional[0], rate, block);
    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.isEmpty()) throw std::runtime_error("the plug-in has no input bus");
    layout.inputBuses.getReference(0) = GRAPH::speakerSetForChannelCount(inputs);
    if (!plugin->setBusesLayout(layout))
        throw std::runtime_error("the plug-in refuses a " + std::to_string(inputs) + "-channel input");
    if (auto statePath = o.get("state-in")) {
        auto data = readWholeFile(*statePath);
        plugin->setStateInformation(data.getData(), (int) data.getSize());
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
    std::string failure;
    juce::Rectangle<int> bounds;
    {
        AudioFeeder feeder(*plugin, inputs, rate, block, signal);
        FrameWatch watch;
        watch.display = x.display;
        watch.origin = Clock::now();
        std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
        if (editor == nullptr) throw std::runtime_error("the plug-in has no editor");
        {
            EditorWindow window(*editor);
            watch.area = window.getScreenBounds();
            watch.grab();
            pumpFor(std::chrono::milliseconds(50), &watch);

            for (const auto& step : steps) {
                const auto colon = step.find(':');
                const auto kind = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
                if (kind == "wait") {
                    const auto started = Clock::now();
                    bool found = false;
                    while (!found && std::chrono::duration<double>(Clock::now() - started).count() < timeout) {
                        const auto text = logFile.loadFileAsString();
                        if (text.length() < consumed) consumed = 0;
                        const auto at = text.indexOf((int) consumed, juce::String(arg));
                        if (at >= 0) {
                            consumed = at + (int) juce::String(arg).length();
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
                } else if (kind == "click") {
                    const auto comma = arg.find(',');
                    if (comma == std::string::npos) throw UsageError("click takes X,Y");
                    const auto origin = window.getScreenPosition();
                    click(x.display, (unsigned long) (juce::pointer_sized_int) window.getWindowHandle(), origin.x + (int) parseInteger(arg.substr(0, comma), "click x", 0, 10000),
                          origin.y + (int) parseInteger(arg.substr(comma + 1), "click y", 0, 10000));
                    pumpFor(std::chrono::milliseconds(20));
                } else if (kind == "sleep") {
                    pumpFor(std::chrono::milliseconds(parseInteger(arg, "sleep", 0, 600000)));
                } else {
                    throw UsageError("unknown step '" + step + "' (wait, click, sleep)");
                }
            }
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
                if (same) break;
            }
            auto file = absoluteFile(*shotPath);
            file.deleteFile();
            juce::FileOutputStream stream(file);
            juce::PNGImageFormat png;
            if (!stream.openedOk() || !png.writeImageToStream(shot, stream))
                throw std::runtime_error("cannot write " + file.getFullPathName().toStdString());
            window.removeChildComponent(editor.get());
        }
        frames = watch.runs;
        editor.reset();
    }
    plugin->releaseResources();

    printAnswer({{"width", bounds.getWidth()}, {"height", bounds.getHeight()}, {"waits", waits}, {"frames", frames},
                 {"screenshot", absoluteFile(*shotPath).getFullPathName().toStdString()}});
    if (!failure.empty()) throw std::runtime_error(failure);
    return 0;
}

} // namespace qvlhost
