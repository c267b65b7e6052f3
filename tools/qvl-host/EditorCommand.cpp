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
//   point:X,Y    the pointer moved to X,Y of the window and the window given the
//                keyboard focus, as a window manager gives it to a window just
//                opened under the pointer (no click)
//   key:NAME     a key pressed and released (an X key name: space, Return, a, ...),
//                wherever the keyboard focus is; with modifiers held down while it
//                is pressed, they come first: ctrl+z, shift+alt+F5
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
// then stays (filledMs), the keys
// that reached the host's window (the editor passes on the keys its page does not
// use), the keys whose press reached the host's window and whose release did not
// ("held", by X key name: a Shift_L there is a Shift the host keeps down), what was dropped on the host's window (files
// or text), the plug-in's parameters (value 0 ... 1 and text) and the documents of its saved state; a wait that times
// out fails the command after the screenshot is written, so that it can be looked at.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef KeyPress // Xlib's event type; the name is the framework's key class here
constexpr int xKeyPress = KeyRelease - 1;

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "runtime/juce/ChannelSets.h"
#include "tools/common/WavFile.h"
#include "tools/qvl-host/HostCommands.h"

namespace qvlhost {
namespace {

using Clock = std::chrono::steady_clock;

// Every key that reaches the host's window, as the host sees it (whichever of its
// components has the focus: the framework's plug-in view takes every key).
struct KeyRecorder : juce::KeyListener {
    bool keyPressed(const juce::KeyPress& key, juce::Component*) override
    {
        keys.push_back(key.getTextDescription().toStdString());
        return true;
    }
    std::vector<std::string> keys;
};

// The editor in a top-level window that follows the editor's size: a normal window
// with a title bar, as a host's plug-in window is, which a window manager frames,
// places and gives the keyboard focus when it opens. Like a host's window, it takes
// files and text dropped on it (X drag and drop): what it is given is recorded.
struct EditorWindow : juce::Component,
                      juce::ComponentListener,
                      juce::FileDragAndDropTarget,
                      juce::TextDragAndDropTarget {
    explicit EditorWindow(juce::AudioProcessorEditor& e) : editor(e)
    {
        setOpaque(true);
        addAndMakeVisible(editor);
        editor.addComponentListener(this);
        editor.addKeyListener(&recorder);
        addKeyListener(&recorder);
        setBounds(0, 0, editor.getWidth(), editor.getHeight());
        addToDesktop(juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowHasDropShadow |
                     juce::ComponentPeer::windowAppearsOnTaskbar);
        setVisible(true);
    }
    ~EditorWindow() override
    {
        editor.removeKeyListener(&recorder);
        editor.removeComponentListener(this);
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }
    void componentMovedOrResized(juce::Component&, bool, bool wasResized) override
    {
        if (wasResized)
            setSize(editor.getWidth(), editor.getHeight());
    }

    bool isInterestedInFileDrag(const juce::StringArray&) override { return true; }
    void filesDropped(const juce::StringArray& files, int, int) override
    {
        drops.push_back("files: " + files.joinIntoString(" ").toStdString());
    }
    bool isInterestedInTextDrag(const juce::String&) override { return true; }
    void textDropped(const juce::String& text, int, int) override { drops.push_back("text: " + text.toStdString()); }

    juce::AudioProcessorEditor& editor;
    KeyRecorder recorder;
    std::vector<std::string> drops;
};

// Feeds the plug-in blocks of the test signal at the pace of real time.
class AudioFeeder {
public:
    AudioFeeder(juce::AudioPluginInstance& p, int inputs, double rate, int block, std::string signal)
        : plugin(p), channels(std::max(inputs, p.getTotalNumOutputChannels())), sampleRate(rate), blockSize(block),
          kind(std::move(signal))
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
                    d[i] =
                        kind == "noise"
                            ? gain * noise(random)
                            : gain * float(std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * (1 + c % 8) * t));
                }
            }
            midi.clear();
            plugin.processBlock(buffer, midi);
            frame += blockSize;
            ++processed;
            next += std::chrono::duration_cast<Clock::duration>(period);
            std::this_thread::sleep_until(next);
            if (Clock::now() > next + std::chrono::milliseconds(200))
                next = Clock::now(); // fell behind: no burst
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

// What to do when there is no X display to show the window on.
std::string noDisplayText()
{
    // (Without DISPLAY and --display, main names a display that cannot exist.)
    const std::string name = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    return (name.empty() || name == ":65535" ? std::string("no X display is named (neither DISPLAY nor --display)")
                                             : "cannot open the X display " + name) +
           ": the editor shows its window on one; without a screen start a virtual one "
           "(Xvfb :99 -screen 0 1400x900x24 &) and give --display :99";
}

struct XConnection {
    XConnection()
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            throw std::runtime_error(noDisplayText());
    }
    ~XConnection() { XCloseDisplay(display); }
    Display* display = nullptr;
};

// A pixel of a picture read from the screen: straight from its memory where it holds
// 32-bit pixels in this machine's byte order (XGetPixel, a call per pixel, made the
// watch's look at the largest window take longer than the grab itself).
unsigned long pixelAt(const XImage* image, int x, int y)
{
    static const int machineOrder = [] {
        const std::uint16_t one = 1;
        return *reinterpret_cast<const std::uint8_t*>(&one) == 1 ? LSBFirst : MSBFirst;
    }();
    if (image->bits_per_pixel == 32 && image->format == ZPixmap && image->byte_order == machineOrder) {
        std::uint32_t p;
        std::memcpy(&p, image->data + std::ptrdiff_t(y) * image->bytes_per_line + std::ptrdiff_t(x) * 4, sizeof p);
        return p;
    }
    return XGetPixel(const_cast<XImage*>(image), x, y);
}

// The pixels of a rectangle of the screen as the X server shows them.
juce::Image grabScreen(Display* display, juce::Rectangle<int> area)
{
    XSync(display, False);
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(), (unsigned)area.getWidth(),
                              (unsigned)area.getHeight(), AllPlanes, ZPixmap);
    if (image == nullptr)
        throw std::runtime_error("cannot read the screen");
    juce::Image out(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    juce::Image::BitmapData bits(out, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x) {
            const unsigned long p = pixelAt(image, x, y);
            bits.setPixelColour(x, y,
                                juce::Colour((juce::uint8)((p & image->red_mask) >> 16),
                                             (juce::uint8)((p & image->green_mask) >> 8),
                                             (juce::uint8)(p & image->blue_mask)));
        }
    XDestroyImage(image);
    return out;
}

// Reads the screen again and again while the window is watched. Through shared memory
// where the X server offers it: a picture of the largest window then costs the server
// a copy of under 2 ms instead of some 10 ms of writing it down the socket, time in
// which it draws nothing else, so that watching would delay what it watches. The
// picture stays the reader's, valid until the next read. The caller syncs with the
// server first (its time of the look taken after that).
class ScreenReader {
public:
    explicit ScreenReader(Display* d) : display(d) {}
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    ~ScreenReader() { release(); }

    XImage* read(juce::Rectangle<int> area)
    {
        if (useShared && prepareShared(area.getWidth(), area.getHeight()) &&
            XShmGetImage(display, DefaultRootWindow(display), shared, area.getX(), area.getY(), AllPlanes))
            return shared;
        if (copied != nullptr)
            XDestroyImage(copied);
        copied = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(), (unsigned)area.getWidth(),
                           (unsigned)area.getHeight(), AllPlanes, ZPixmap);
        return copied;
    }

private:
    static int noteError(Display*, XErrorEvent*)
    {
        attachFailed = true;
        return 0;
    }

    // A shared image of width x height, made when there is none of that size; false
    // when the server cannot share (another machine's, or no extension), and from
    // then on every read goes through the socket.
    bool prepareShared(int width, int height)
    {
        if (shared != nullptr && shared->width == width && shared->height == height)
            return true;
        release();
        const int screen = DefaultScreen(display);
        if (XShmQueryExtension(display))
            shared = XShmCreateImage(display, DefaultVisual(display, screen), (unsigned)DefaultDepth(display, screen),
                                     ZPixmap, nullptr, &segment, (unsigned)width, (unsigned)height);
        if (shared != nullptr) {
            segment.shmid =
                shmget(IPC_PRIVATE, size_t(shared->bytes_per_line) * size_t(shared->height), IPC_CREAT | 0600);
            segment.shmaddr =
                segment.shmid < 0 ? reinterpret_cast<char*>(-1) : static_cast<char*>(shmat(segment.shmid, nullptr, 0));
            if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
                shared->data = segment.shmaddr;
                segment.readOnly = False;
                attachFailed = false;
                const auto previous = XSetErrorHandler(noteError);
                attached = XShmAttach(display, &segment) && (XSync(display, False), !attachFailed);
                XSetErrorHandler(previous);
            }
            if (segment.shmid >= 0)
                shmctl(segment.shmid, IPC_RMID, nullptr); // gone once both sides let go
        }
        if (!attached) {
            release();
            useShared = false;
        }
        return attached;
    }

    void release()
    {
        if (attached)
            XShmDetach(display, &segment);
        attached = false;
        if (shared != nullptr) {
            if (shared->data != nullptr)
                shmdt(shared->data);
            shared->data = nullptr;
            XDestroyImage(shared);
        }
        shared = nullptr;
        if (copied != nullptr)
            XDestroyImage(copied);
        copied = nullptr;
    }

    static inline bool attachFailed = false;
    Display* display;
    bool useShared = true, attached = false;
    XShmSegmentInfo segment{};
    XImage* shared = nullptr;
    XImage* copied = nullptr;
};

bool sameImage(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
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
    std::unique_ptr<ScreenReader> reader;

    static std::string kindOf(XImage* image)
    {
        long samples = 0, light = 0, black = 0;
        for (int y = 0; y < image->height; y += 4)
            for (int x = 0; x < image->width; x += 4) {
                const unsigned long p = pixelAt(image, x, y);
                const int r = int((p & image->red_mask) >> 16), g = int((p & image->green_mask) >> 8),
                          b = int(p & image->blue_mask);
                ++samples;
                if (r > 200 && g > 200 && b > 200)
                    ++light;
                if (std::max({r, g, b}) < 24)
                    ++black;
            }
        if (light * 5 > samples)
            return "white";
        return black * 100 >= samples * 99 ? "ground" : "page";
    }

    void grab()
    {
        if (area.isEmpty())
            return;
        if (reader == nullptr)
            reader = std::make_unique<ScreenReader>(display);
        XSync(display, False);
        XImage* image = reader->read(area);
        if (image == nullptr)
            return;
        const auto kind = kindOf(image);
        ++grabs;
        if (kind == last)
            return;
        last = kind;
        runs.push_back(
            {{"ms", std::chrono::duration<double, std::milli>(Clock::now() - origin).count()}, {"kind", kind}});
    }
};

// After the window changed size: how long its picture took to reach the form it
// then keeps (for settleTime), that is until the page filled the new size as it
// stays. The picture is sampled along rows across the window, each row as the mean
// colours of short runs, and two samples are the same form when no run's colour
// differs by more than a few steps (the edges of shapes and text, drawn anew, may
// come out a little differently). Nothing settles while the picture keeps moving
// (meters with signal), up to the limit.
struct SettleWatch {
    static constexpr auto settleTime = std::chrono::milliseconds(600);
    static constexpr auto limit = std::chrono::seconds(10);

    // After the window changed size (from oldArea): the time from `since` until the
    // picture took its last form (settledMs, -1 if it never settled), how many 50 ms
    // slots of the first two seconds saw a picture with black where the page should be
    // (the part of a window grown beyond its old size that nothing has drawn yet, or all
    // of it), in how many such slots a picture showed that was not yet the page at the
    // new size (unfilledFrames: black or a flat ground of any one colour there, or any
    // picture before the one the window then keeps: the old page stretched over the
    // window, cropped, or in a corner) and when the page first filled it, as it then
    // stays (filledMs, -1: never). A picture with nothing drawn is no form: it never
    // counts as settled, however long it stays.
    struct Result {
        double settledMs = -1.0;
        int blackFrames = 0;
        int unfilledFrames = 0;
        double filledMs = -1.0;
    };
    // (areaOf: where the window is on the screen, asked at every look.)
    static Result watch(Display* display, const std::function<juce::Rectangle<int>()>& areaOf, Clock::time_point since,
                        juce::Rectangle<int> oldArea = {});

    // Of the pixels of `part` of `image` (every fourth of every fourth row): the share
    // of black ones (unlit, 0 ... 3 of 255), and the share of the commonest colour.
    struct Blankness {
        double black = 0.0, flat = 0.0;
    };
    static Blankness blankness(XImage* image, juce::Rectangle<int> part);

private:
    static std::vector<int> sample(XImage* image);
    static bool sameForm(const std::vector<int>& a, const std::vector<int>& b);
};

std::function<juce::Rectangle<int>()> screenBoundsOf(const juce::Component& window)
{
    return [&window] { return window.getScreenBounds(); };
}

nlohmann::json resizeAnswer(const std::string& step, int width, int height, const SettleWatch::Result& watched)
{
    return {{"step", step},
            {"size", {width, height}},
            {"blackFrames", watched.blackFrames},
            {"unfilledFrames", watched.unfilledFrames},
            {"filledMs", watched.filledMs},
            {"settledMs", watched.settledMs}};
}

void pumpFor(std::chrono::milliseconds ms, FrameWatch* watch = nullptr)
{
    const auto end = Clock::now() + ms;
    while (Clock::now() < end) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        if (watch != nullptr)
            watch->grab();
    }
}

std::vector<int> SettleWatch::sample(XImage* image)
{
    constexpr int rows = 24, run = 8;
    std::vector<int> colours;
    for (int r = 0; r < rows; ++r) {
        const int y = (2 * r + 1) * image->height / (2 * rows);
        for (int x0 = 0; x0 < image->width; x0 += run) {
            int sum[3] = {};
            const int n = std::min(run, image->width - x0);
            for (int x = x0; x < x0 + n; ++x) {
                const unsigned long p = pixelAt(image, x, y);
                sum[0] += int((p & image->red_mask) >> 16);
                sum[1] += int((p & image->green_mask) >> 8);
                sum[2] += int(p & image->blue_mask);
            }
            for (const int c : sum)
                colours.push_back(c / n);
        }
    }
    return colours;
}

bool SettleWatch::sameForm(const std::vector<int>& a, const std::vector<int>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > 6)
            return false;
    return true;
}

SettleWatch::Blankness SettleWatch::blankness(XImage* image, juce::Rectangle<int> part)
{
    part = part.getIntersection({image->width, image->height});
    if (part.isEmpty())
        return {};
    long samples = 0, black = 0;
    std::unordered_map<unsigned long, long> colours;
    colours.reserve(4096);
    for (int y = part.getY(); y < part.getBottom(); y += 4)
        for (int x = part.getX(); x < part.getRight(); x += 4) {
            const unsigned long p = pixelAt(image, x, y) & (image->red_mask | image->green_mask | image->blue_mask);
            ++samples;
            ++colours[p];
            black += std::max({(p & image->red_mask) >> 16, (p & image->green_mask) >> 8, p & image->blue_mask}) <= 3;
        }
    long commonest = 0;
    for (const auto& [colour, count] : colours)
        commonest = std::max(commonest, count);
    return {double(black) / double(samples), double(commonest) / double(samples)};
}

// Where black means nothing was drawn: the part a grown window gained (its old
// area, at the top left, still shows the old picture), or all of a window that
// did not grow. The page itself has little black (a few corners).
juce::Rectangle<int> newPart(juce::Rectangle<int> area, juce::Rectangle<int> oldArea)
{
    if (oldArea.isEmpty() || !area.contains(oldArea) || area == oldArea)
        return area;
    const auto right = area.withLeft(oldArea.getRight());
    return right.getWidth() * area.getHeight() >= area.getWidth() * (area.getBottom() - oldArea.getBottom())
               ? right
               : area.withTop(oldArea.getBottom());
}

// A picture with this much black, or of one colour, where the page should be shows
// no page there.
constexpr double blankShare = 0.5;

SettleWatch::Result SettleWatch::watch(Display* display, const std::function<juce::Rectangle<int>()>& areaOf,
                                       Clock::time_point since, juce::Rectangle<int> oldArea)
{
    Result result;
    ScreenReader reader(display);
    std::vector<int> form;
    auto formedAt = since;
    long lastBlackSlot = -1;
    // How many 50 ms slots of the first two seconds showed a picture, and the last of
    // them. Those before the present form (the slot it began in among them, when an
    // earlier picture showed there too) are the unfilled ones.
    int shownSlots = 0;
    long lastShownSlot = -1;
    const auto msSince = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - since).count();
    };
    while (Clock::now() - since < limit) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
        const auto screen = juce::Rectangle<int>(WidthOfScreen(DefaultScreenOfDisplay(display)),
                                                 HeightOfScreen(DefaultScreenOfDisplay(display)));
        const auto area = areaOf().getIntersection(screen);
        if (area.isEmpty())
            continue;
        // One picture of the whole window for every look at it.
        XSync(display, False);
        const auto grabbed = Clock::now();
        XImage* image = reader.read(area);
        if (image == nullptr)
            continue;
        auto now = sample(image);
        const auto blank =
            blankness(image, newPart(area, oldArea.getIntersection(screen)).translated(-area.getX(), -area.getY()));
        const auto slot = long(msSince(grabbed) / 50.0);
        const bool newSlot = slot < 40 && slot != lastShownSlot;
        if (newSlot)
            lastShownSlot = slot;
        if (blank.black >= blankShare || blank.flat >= blankShare) {
            form.clear(); // nothing drawn there yet: no form to keep
            formedAt = grabbed;
            shownSlots += newSlot;
            result.unfilledFrames = shownSlots;
            if (blank.black >= blankShare && slot != lastBlackSlot && slot < 40) {
                lastBlackSlot = slot;
                ++result.blackFrames;
            }
            result.filledMs = -1.0;
            continue;
        }
        if (!sameForm(now, form)) {
            // A new form: every picture before it was not the page as it stays.
            result.unfilledFrames = shownSlots;
            form = std::move(now);
            formedAt = grabbed;
            result.filledMs = msSince(grabbed);
        }
        shownSlots += newSlot;
        if (grabbed - formedAt >= settleTime) {
            result.settledMs = msSince(formedAt);
            return result;
        }
    }
    // Never settled: no picture counts as the page at the new size.
    result.filledMs = -1.0;
    result.unfilledFrames = shownSlots;
    return result;
}

void moveTo(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    pumpFor(std::chrono::milliseconds(30)); // what lies under the pointer is known before it presses
}

// No window manager: the window gets the input focus as it would from one when
// it is clicked while the focus is elsewhere (within it, the focus stays where
// its own windows have put it). First the window is shown (mapped) as far as the
// X server is concerned: until then nothing can be over it or have its focus.
void focusWindow(Display* display, Window window)
{
    for (XWindowAttributes a{}; XGetWindowAttributes(display, window, &a) != 0 && a.map_state != IsViewable;)
        pumpFor(std::chrono::milliseconds(5));
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    for (Window w = focus; w != None && w != PointerRoot;) {
        if (w == window)
            return;
        Window root = None, parent = None, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, w, &root, &parent, &children, &count))
            break;
        if (children != nullptr)
            XFree(children);
        if (parent == root)
            break;
        w = parent;
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
}

void click(Display* display, unsigned long window, int x, int y, unsigned button)
{
    focusWindow(display, window);
    moveTo(display, x, y);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, 20);
    XSync(display, False);
}

void drag(Display* display, unsigned long window, juce::Point<int> from, juce::Point<int> to)
{
    focusWindow(display, window);
    moveTo(display, from.x, from.y);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    // At about the pace of a hand: twenty steps over a second.
    constexpr int steps = 20;
    for (int i = 1; i <= steps; ++i) {
        moveTo(display, from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
        pumpFor(std::chrono::milliseconds(20));
    }
    pumpFor(std::chrono::milliseconds(60));
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

KeyCode keyCodeOf(Display* display, KeySym sym, const std::string& name)
{
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0)
        throw UsageError("no key '" + name + "' on this display's keyboard");
    return code;
}

// A key by its X name, or a modifier by its short name (ctrl, shift, alt).
KeyCode keyCodeOfName(Display* display, const std::string& name)
{
    const KeySym sym = name == "ctrl"    ? XK_Control_L
                       : name == "shift" ? XK_Shift_L
                       : name == "alt"   ? XK_Alt_L
                                         : XStringToKeysym(name.c_str());
    return keyCodeOf(display, sym, name);
}

// A key pressed (down) or released as the keyboard does it, wherever the focus is.
void fakeKey(Display* display, const std::string& name, bool down)
{
    XTestFakeKeyEvent(display, keyCodeOfName(display, name), down ? True : False, CurrentTime);
    XSync(display, False);
    pumpFor(std::chrono::milliseconds(30));
}

// A key step's keys: the modifiers named before the key ("ctrl+", "shift+", "alt+")
// and the key by its X name; a UsageError names one that is none.
struct KeyCombination {
    std::vector<std::pair<KeySym, std::string>> modifiers;
    KeySym key = NoSymbol;
    std::string name;
};

KeyCombination keyCombination(const std::string& combination)
{
    KeyCombination keys;
    keys.name = combination;
    for (size_t plus; (plus = keys.name.find('+')) != std::string::npos && plus + 1 < keys.name.size();) {
        const auto modifier = keys.name.substr(0, plus);
        const KeySym sym = modifier == "ctrl"    ? XK_Control_L
                           : modifier == "shift" ? XK_Shift_L
                           : modifier == "alt"   ? XK_Alt_L
                                                 : NoSymbol;
        if (sym == NoSymbol)
            throw UsageError("no modifier '" + modifier + "' (ctrl, shift, alt)");
        keys.modifiers.emplace_back(sym, modifier);
        keys.name.erase(0, plus + 1);
    }
    keys.key = XStringToKeysym(keys.name.c_str());
    if (keys.key == NoSymbol)
        throw UsageError("no key named '" + keys.name + "' (X key names: space, Return, a, F5, ...)");
    return keys;
}

// A key by its X name, with Shift where the keyboard has it on the shifted level,
// after the modifiers named before it are pressed.
void pressKey(Display* display, const std::string& combination)
{
    const auto keys = keyCombination(combination);
    std::vector<KeyCode> held;
    for (const auto& [modifier, name] : keys.modifiers)
        held.push_back(keyCodeOf(display, modifier, name));
    const KeySym sym = keys.key;
    const KeyCode code = keyCodeOf(display, sym, keys.name);
    const bool shifted =
        XkbKeycodeToKeysym(display, code, 0, 0) != sym && XkbKeycodeToKeysym(display, code, 0, 1) == sym;
    if (shifted)
        held.push_back(keyCodeOf(display, XK_Shift_L, "Shift_L"));

    for (const auto modifier : held)
        XTestFakeKeyEvent(display, modifier, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    pumpFor(std::chrono::milliseconds(30));
}

// The keys whose press reached the window (the key events of the window that this
// connection selected) and whose release has not, by their X names.
std::vector<std::string> keysHeldOn(Display* display)
{
    XSync(display, False);
    std::map<unsigned int, bool> down;
    for (XEvent e; XPending(display) > 0;) {
        XNextEvent(display, &e);
        if (e.type == xKeyPress || e.type == KeyRelease)
            down[e.xkey.keycode] = e.type == xKeyPress;
    }
    std::vector<std::string> names;
    for (const auto& [code, pressed] : down)
        if (pressed) {
            const char* name = XKeysymToString(XkbKeycodeToKeysym(display, (KeyCode)code, 0, 0));
            names.push_back(name != nullptr ? name : std::to_string(code));
        }
    return names;
}

std::string keyNameOf(char c)
{
    switch (c) {
    case ' ': return "space";
    case '-': return "minus";
    case '+': return "plus";
    case '.': return "period";
    case ',': return "comma";
    default: return std::string(1, c);
    }
}

std::vector<int> integers(const std::string& text, size_t count, const char* what)
{
    std::vector<int> values;
    size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(',', start);
        values.push_back((int)parseInteger(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start), what, 0, 10000));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (values.size() != count)
        throw UsageError(std::string(what) + " takes " + std::to_string(count) + " numbers");
    return values;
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

// Every step one the session can run, checked before the window opens (a wrong one
// would otherwise end the session only when its turn came).
void checkSteps(const std::vector<std::string>& steps)
{
    if (steps.empty())
        throw UsageError("--steps names no step (wait:TEXT, click:X,Y, ...; leave it out to wait for the page)");
    for (const auto& step : steps) {
        const auto colon = step.find(':');
        const auto kind = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (kind == "click" || kind == "rclick" || kind == "point")
            integers(arg, 2, kind.c_str());
        else if (kind == "drag")
            integers(arg, 4, "drag");
        else if (kind == "resize")
            integers(arg, 2, "resize");
        else if (kind == "sleep")
            parseInteger(arg, "sleep", 0, 600000);
        else if ((kind == "wait" || kind == "type") && arg.empty())
            throw UsageError("the step '" + step + "' needs a text after '" + kind + ":'");
        else if (kind == "type")
            for (const char c : arg)
                keyCombination(keyNameOf(c));
        else if (kind == "key")
            keyCombination(arg);
        else if (kind == "hold" || kind == "release") {
            if (arg != "ctrl" && arg != "shift" && arg != "alt" && XStringToKeysym(arg.c_str()) == NoSymbol)
                throw UsageError("no key named '" + arg + "' in the step '" + step +
                                 "' (ctrl, shift, alt or an X key name)");
        } else if (kind != "wait")
            throw UsageError("unknown step '" + step +
                             "' (wait, click, rclick, drag, point, key, type, hold, release, resize, sleep)");
    }
}

std::vector<std::string> splitSteps(const std::string& text)
{
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(';', start);
        const auto step = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!step.empty())
            steps.push_back(step);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return steps;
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
    struct PrivateConfig {
        juce::File folder;
        ~PrivateConfig() { folder.deleteRecursively(); }
    } privateConfig;
    juce::File logFile;
    if (auto path = o.get("log")) {
        logFile = absoluteFile(*path);
    } else {
        privateConfig.folder =
            juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("qvl-editor-", "");
        // The X server's key stays where the real home folder keeps it.
        if (const char* home = std::getenv("HOME"); home != nullptr && std::getenv("XAUTHORITY") == nullptr)
            setenv("XAUTHORITY", (std::string(home) + "/.Xauthority").c_str(), 1);
        setenv("HOME", privateConfig.folder.getFullPathName().toRawUTF8(), 1);
        unsetenv("XDG_CONFIG_HOME");
        logFile = privateConfig.folder.getChildFile(".config/KAVRO/com.velmarch.qvlmonitor/log.html");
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
                    const auto at = integers(arg, 2, "point");
                    const auto origin = window.getScreenPosition();
                    focusWindow(x.display, handle);
                    moveTo(x.display, origin.x + at[0], origin.y + at[1]);
                } else if (kind == "key") {
                    pressKey(x.display, arg);
                } else if (kind == "hold" || kind == "release") {
                    fakeKey(x.display, arg, kind == "hold");
                } else if (kind == "type") {
                    for (const char c : arg)
                        pressKey(x.display, keyNameOf(c));
                } else if (kind == "resize") {
                    const auto size = integers(arg, 2, "resize");
                    const auto oldArea = window.getScreenBounds();
                    const auto resized = Clock::now();
                    editor->setSize(size[0], size[1]);
                    const auto watched = SettleWatch::watch(x.display, screenBoundsOf(window), resized, oldArea);
                    settled.push_back(resizeAnswer(step, window.getWidth(), window.getHeight(), watched));
                } else if (kind == "sleep") {
                    pumpFor(std::chrono::milliseconds(parseInteger(arg, "sleep", 0, 600000)));
                } else {
                    throw UsageError("unknown step '" + step +
                                     "' (wait, click, rclick, drag, point, key, type, hold, release, resize, sleep)");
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
            // The file takes its place whole; a folder there is never replaced.
            juce::MemoryOutputStream picture;
            juce::PNGImageFormat png;
            if (!png.writeImageToStream(shot, picture))
                throw std::runtime_error("cannot make the picture of " + *shotPath);
            qvltool::writeWholeFile(*shotPath, "--screenshot", picture.getData(), picture.getDataSize());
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
    if (!failure.empty())
        throw std::runtime_error(failure);
    return 0;
}

// qvl-host watch: another program's top-level window (the editor benchmark's plain
// WebKitGTK window) given each size in turn, as a host sizes the editor, and watched
// as the editor's resize steps are: the same "settled" answer.
int runWatch(const Options& o)
{
    const auto id = o.get("window");
    const auto sizes = o.get("sizes");
    if (!id || !sizes || !o.positional.empty())
        throw UsageError("usage: qvl-host watch --window XID --sizes W,H[;W,H...] [--display :N]");
    const auto window = static_cast<Window>(parseInteger(*id, "--window", 1, 0xffffffffLL));
    std::vector<std::vector<int>> wanted;
    for (const auto& size : splitSteps(*sizes))
        wanted.push_back(integers(size, 2, "--sizes"));
    if (wanted.empty())
        throw UsageError("--sizes names no size (W,H;W,H...)");
    XConnection x;
    // A window that is gone (or never was) is an answer, not the end of the program.
    const auto oldHandler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    struct RestoreHandler {
        XErrorHandler handler;
        ~RestoreHandler() { XSetErrorHandler(handler); }
    } restore{oldHandler};
    const auto areaOf = [&]() -> juce::Rectangle<int> {
        XWindowAttributes attributes{};
        int left = 0, top = 0;
        Window child = 0;
        if (XGetWindowAttributes(x.display, window, &attributes) == 0 ||
            !XTranslateCoordinates(x.display, window, attributes.root, 0, 0, &left, &top, &child))
            return {};
        return {left, top, attributes.width, attributes.height};
    };
    if (areaOf().isEmpty())
        throw std::runtime_error("no window " + *id + " on the display");
    nlohmann::json settled = nlohmann::json::array();
    for (const auto& size : wanted) {
        const auto oldArea = areaOf();
        const auto resized = Clock::now();
        XResizeWindow(x.display, window, static_cast<unsigned>(size[0]), static_cast<unsigned>(size[1]));
        XFlush(x.display);
        const auto watched = SettleWatch::watch(x.display, areaOf, resized, oldArea);
        const auto area = areaOf();
        settled.push_back(resizeAnswer("resize:" + std::to_string(size[0]) + "," + std::to_string(size[1]),
                                       area.getWidth(), area.getHeight(), watched));
    }
    printAnswer({{"settled", settled}});
    return 0;
}

} // namespace qvlhost
