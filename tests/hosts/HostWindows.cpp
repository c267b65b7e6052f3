// Editors in top-level windows of the host's own, served by the host's run loop on its
// main thread as a Linux host serves them, or by the framework's own message thread
// where the host has no run loop (see HostWindows.h).
#include "tests/hosts/HostWindows.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pluginterfaces/gui/iplugview.h>

#include "tests/hosts/RawHost.h"

namespace qvltest {
namespace {

using namespace Steinberg;
using Clock = std::chrono::steady_clock;

bool sameIid(const TUID a, const TUID b) { return FUnknownPrivate::iidEqual(a, b); }

// The host's event loop: the file descriptors and timers the plug-in registered with
// any of the host's run loop objects, and the host's own X connection, served on the
// calling thread.
class HostLoop {
public:
    class Loop final : public Linux::IRunLoop {
    public:
        explicit Loop(HostLoop& loop) : owner(loop) {}
        tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
        {
            if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, Linux::IRunLoop_iid)) {
                *obj = static_cast<Linux::IRunLoop*>(this);
                return kResultOk;
            }
            *obj = nullptr;
            return kNoInterface;
        }
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }
        tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
        {
            owner.handlers.push_back({this, handler, fd});
            return kResultOk;
        }
        tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
        {
            std::erase_if(owner.handlers, [&](const Handler& h) { return h.loop == this && h.handler == handler; });
            return kResultOk;
        }
        tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) override
        {
            owner.timers.push_back({this, handler, ms, Clock::now() + std::chrono::milliseconds(ms)});
            return kResultOk;
        }
        tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
        {
            std::erase_if(owner.timers, [&](const Timer& t) { return t.loop == this && t.handler == handler; });
            return kResultOk;
        }

    private:
        HostLoop& owner;
    };

    // With no display, the host's X connection is not looked at.
    explicit HostLoop(::Display* hostsDisplay) : display(hostsDisplay) {}

    // Serves what comes for `ms` milliseconds (or until its standard input can be
    // read, with untilInput); each X event of the host's display goes to onEvent.
    void run(int ms, const std::function<void(const XEvent&)>& onEvent, bool untilInput = false)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        do {
            while (display != nullptr && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                onEvent(event);
            }
            std::vector<pollfd> fds{{display != nullptr ? ConnectionNumber(display) : -1, POLLIN, 0},
                                    {untilInput ? 0 : -1, POLLIN, 0}};
            const auto served = handlers;
            for (const auto& h : served)
                fds.push_back({h.fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 5);
            if (fds[1].revents != 0)
                return;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                const Handler& h = served[i - 2];
                const bool stillThere = std::any_of(handlers.begin(), handlers.end(), [&](const Handler& now) {
                    return now.loop == h.loop && now.handler == h.handler && now.fd == h.fd;
                });
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && stillThere)
                    h.handler->onFDIsSet(h.fd);
            }
            const auto due = timers;
            for (const auto& t : due)
                if (Clock::now() >= t.next)
                    for (auto& now : timers)
                        if (now.loop == t.loop && now.handler == t.handler) {
                            now.next = Clock::now() + std::chrono::milliseconds(now.ms);
                            now.handler->onTimer();
                            break;
                        }
        } while (Clock::now() < until);
    }
    std::size_t handlerCount() const { return handlers.size(); }

private:
    struct Handler {
        Loop* loop;
        Linux::IEventHandler* handler;
        int fd;
    };
    struct Timer {
        Loop* loop;
        Linux::ITimerHandler* handler;
        Linux::TimerInterval ms;
        Clock::time_point next;
    };
    ::Display* display;
    std::vector<Handler> handlers;
    std::vector<Timer> timers;
};

// The host's frame around one editor: its window, resized when the editor asks, and
// the run loop the host hands the views.
class HostFrame final : public IPlugFrame {
public:
    HostFrame(::Display* hostsDisplay, ::Window hostsWindow, Linux::IRunLoop* hostsLoop)
        : display(hostsDisplay), window(hostsWindow), loop(hostsLoop)
    {
    }
    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, IPlugFrame_iid)) {
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        if (sameIid(wanted, Linux::IRunLoop_iid)) {
            *obj = loop;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API resizeView(IPlugView* view, ViewRect* size) override
    {
        XResizeWindow(display, window, static_cast<unsigned>(size->getWidth()),
                      static_cast<unsigned>(size->getHeight()));
        XFlush(display);
        return view->onSize(size);
    }

private:
    ::Display* display;
    ::Window window;
    Linux::IRunLoop* loop;
};

// One instance with its editor in a window of the host's.
struct Editor {
    std::unique_ptr<RawHost> host;
    ::Window window = 0;
    std::unique_ptr<HostFrame> frame;
    Steinberg::ViewRect size{0, 0, 1100, 679};
    int keysSeen = 0;
};

// The window's position on the screen.
std::pair<int, int> onScreen(::Display* display, ::Window window, int x, int y)
{
    int rx = 0, ry = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rx, &ry, &child);
    return {rx, ry};
}

// A digest of the pixels of a part of the window (x, y, w, h), as the server shows them.
std::uint64_t pixels(::Display* display, ::Window window, const Region& part)
{
    XImage* image = XGetImage(display, window, part.x, part.y, static_cast<unsigned>(part.w),
                              static_cast<unsigned>(part.h), AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    std::uint64_t digest = 1469598103934665603ull;
    for (int y = 0; y < part.h; ++y)
        for (int x = 0; x < part.w; ++x)
            digest = (digest ^ XGetPixel(image, x, y)) * 1099511628211ull;
    XDestroyImage(image);
    return digest;
}

// The window's pixels as a PPM file, for looking at.
void writePicture(::Display* display, ::Window window, const std::string& path)
{
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << attributes.width << " " << attributes.height << "\n255\n";
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const char rgb[3] = {static_cast<char>((p >> 16) & 0xff), static_cast<char>((p >> 8) & 0xff),
                                 static_cast<char>(p & 0xff)};
            out.write(rgb, 3);
        }
    XDestroyImage(image);
}

class SideBySide {
public:
    SideBySide(std::string plugin, const Setup& wanted) : bundle(std::move(plugin)), setup(wanted)
    {
        display = XOpenDisplay(nullptr);
        loop = std::make_unique<HostLoop>(display);
        loops.push_back(std::make_unique<HostLoop::Loop>(*loop));
        if (!setup.shared)
            loops.push_back(std::make_unique<HostLoop::Loop>(*loop));
    }
    ~SideBySide()
    {
        for (auto& e : editors)
            close(e);
        if (display != nullptr)
            XCloseDisplay(display);
    }

    bool ready() const { return display != nullptr; }

    // Shows editor i in a new window of the host's (its run loop: the shared one or its own).
    bool open(int i)
    {
        Editor& e = editors[i];
        if (e.host == nullptr) {
            e.host = std::make_unique<RawHost>(bundle, 2);
            e.host->activate();
            std::mt19937 noise(static_cast<unsigned>(i + 1));
            std::vector<float> signal(72000 * 2);
            // Noise whose level swells and falls every 1.5 s, for the meters to follow.
            for (std::size_t k = 0; k < signal.size(); ++k)
                signal[k] =
                    std::uniform_real_distribution<float>(-0.5f, 0.5f)(noise) *
                    static_cast<float>(0.02 + 0.49 * (1.0 + std::sin(6.2831853 * static_cast<double>(k) / 72000.0)));
            e.host->feedBlocks([signal](long frame) { return signal[static_cast<std::size_t>(frame) % signal.size()]; },
                               0);
            e.host->startBlocks(256, true);
            e.host->recordEdits();
        }
        e.window = XCreateSimpleWindow(display, DefaultRootWindow(display), i * 1120, 0, 1100, 679, 0, 0, 0);
        // Placed where asked, side by side, under a window manager too.
        XSizeHints hints{};
        hints.flags = USPosition | PPosition;
        hints.x = i * 1120;
        XSetWMNormalHints(display, e.window, &hints);
        XSelectInput(display, e.window, KeyPressMask | StructureNotifyMask);
        XMapWindow(display, e.window);
        XSync(display, False);
        e.frame = std::make_unique<HostFrame>(display, e.window,
                                              loops[setup.shared ? 0u : static_cast<std::size_t>(i)].get());
        e.host->setEditorFrame(e.frame.get());
        if (!e.host->createEditorView())
            return false;
        if (e.host->editorView()->getSize(&e.size) == kResultOk)
            XResizeWindow(display, e.window, static_cast<unsigned>(e.size.getWidth()),
                          static_cast<unsigned>(e.size.getHeight()));
        XSync(display, False);
        return e.host->attachEditorView(e.window);
    }

    void close(Editor& e)
    {
        if (e.host == nullptr || e.window == 0)
            return;
        e.host->closeEditorView();
        XDestroyWindow(display, e.window);
        XSync(display, False);
        e.window = 0;
    }
    void close(int i) { close(editors[i]); }

    void run(int ms)
    {
        loop->run(ms, [this](const XEvent& event) {
            if (event.type == KeyPress)
                for (auto& e : editors)
                    e.keysSeen += event.xkey.window == e.window;
        });
    }

    // A click at the page's button b of editor i; answers whether the host heard of an
    // edit (performEdit) within `patience` ms and the controller holds its value.
    struct Heard {
        bool edit = false, controller = false;
    };
    Heard click(int i, const Point& at, int patience)
    {
        Editor& e = editors[i];
        const auto before = e.host->edits().size();
        const auto [x, y] = onScreen(display, e.window, at.x, at.y);
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
        Heard heard;
        for (int waited = 0; waited < patience && !heard.edit; waited += 20) {
            run(20);
            heard.edit = e.host->edits().size() > before;
        }
        if (heard.edit) {
            run(100);
            const auto edits = e.host->edits();
            const auto& last = edits.back();
            heard.controller = std::abs(e.host->parameter(last.title) - last.normalised) < 1e-6;
        }
        return heard;
    }

    // Clicks the page's two buttons of editor i in turn (each changes the parameter
    // they set) until one reaches the host, for up to `patience` ms: the page is drawn
    // and answering then.
    bool waitAnswering(int i, int patience)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(patience);
        while (Clock::now() < until) {
            if (click(i, setup.buttons[next[i]], 1000).edit)
                return true;
            next[i] ^= 1;
        }
        return false;
    }

    // Clicks of both buttons, `count` in all: how many reached the host and the
    // controller.
    std::pair<int, int> clicks(int i, int count)
    {
        int edits = 0, controller = 0;
        for (int k = 0; k < count; ++k) {
            next[i] ^= 1;
            const Heard heard = click(i, setup.buttons[next[i]], 3000);
            edits += heard.edit;
            controller += heard.controller;
        }
        return {edits, controller};
    }

    // How many different pictures the meters showed in 12 looks 150 ms apart.
    int meterPictures(int i)
    {
        std::vector<std::uint64_t> seen;
        for (int k = 0; k < 12; ++k) {
            run(150);
            const auto p = pixels(display, editors[i].window, setup.meters);
            if (std::find(seen.begin(), seen.end(), p) == seen.end())
                seen.push_back(p);
        }
        return static_cast<int>(seen.size());
    }

    // Keys pressed with the pointer over the page of editor i: how many reached the
    // host's window.
    int keys(int i, int count)
    {
        Editor& e = editors[i];
        const int before = e.keysSeen;
        const auto [x, y] = onScreen(display, e.window, setup.ground.x, setup.ground.y);
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        run(100);
        const KeyCode z = XKeysymToKeycode(display, XK_z);
        for (int k = 0; k < count; ++k) {
            XTestFakeKeyEvent(display, z, True, CurrentTime);
            XTestFakeKeyEvent(display, z, False, CurrentTime);
            XFlush(display);
            run(100);
        }
        run(1000);
        return e.keysSeen - before;
    }

    void picture(int i, const std::string& path) { writePicture(display, editors[i].window, path); }
    // The host sizes editor i's window (0 x 0: back to the size the editor first had).
    void resize(int i, int width, int height)
    {
        Editor& e = editors[i];
        if (width == 0) {
            width = e.size.getWidth();
            height = e.size.getHeight();
        }
        XResizeWindow(display, e.window, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(display, False);
        ViewRect size{0, 0, width, height};
        e.host->editorView()->onSize(&size);
        run(1500);
    }

private:
    std::string bundle;
    Setup setup;
    ::Display* display = nullptr;
    std::unique_ptr<HostLoop> loop;
    std::vector<std::unique_ptr<HostLoop::Loop>> loops;
    Editor editors[2];
    int next[2] = {0, 0};
};

} // namespace

int editorsSideBySide(const std::string& bundle, const Setup& setup)
{
    // A host that hangs ends, its answer unfinished, rather than the test waiting on it.
    alarm(240);
    SideBySide host(bundle, setup);
    if (!host.ready())
        return 1;
    nlohmann::json answer;
    const bool opened = host.open(0) && host.open(1);
    answer["opened"] = opened;
    if (!opened) {
        std::cout << answer.dump() << std::endl;
        return 1;
    }
    answer["answering"] = {host.waitAnswering(0, 60000), host.waitAnswering(1, 60000)};
    if (!setup.picture.empty()) {
        host.run(2000);
        host.picture(0, setup.picture);
    }
    // Each editor in turn is closed (then shown again), the other used meanwhile.
    nlohmann::json rounds = nlohmann::json::array();
    for (const int closed : {setup.firstClosed, 1 - setup.firstClosed}) {
        const int other = 1 - closed;
        host.close(closed);
        host.run(500);
        const auto [edits, controller] = host.clicks(other, 4);
        const int meters = host.meterPictures(other);
        if (!setup.picture.empty())
            host.picture(other, setup.picture + "-" + std::to_string(rounds.size()) + ".ppm");
        const int keys = host.keys(other, 3);
        host.resize(other, 900, 556);
        host.resize(other, 0, 0);
        const auto [editsResized, controllerResized] = host.clicks(other, 2);
        const bool reopened = host.open(closed) && host.waitAnswering(closed, 60000);
        const auto [editsAfter, controllerAfter] = host.clicks(other, 2);
        rounds.push_back({{"closed", closed},
                          {"edits", edits + editsResized + editsAfter},
                          {"controller", controller + controllerResized + controllerAfter},
                          {"clicks", 8},
                          {"meterPictures", meters},
                          {"keys", keys},
                          {"reopened", reopened}});
    }
    answer["rounds"] = rounds;
    std::cout << answer.dump() << std::endl;
    return 0;
}

namespace {

// The type of a window's property (None when it has no such property).
Atom propertyType(::Display* display, ::Window window, Atom name)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, 1, False, AnyPropertyType, &type, &format, &items, &left, &data) !=
        Success)
        type = None;
    if (data != nullptr)
        XFree(data);
    return type;
}

// Whether a window below `parent` is the page's browser window embedded there (it
// names the XEMBED protocol it takes part in) and viewable.
bool pageEmbedded(::Display* display, ::Window parent, Atom xembedInfo)
{
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        found = (propertyType(display, children[i], xembedInfo) != None &&
                 XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable) ||
                pageEmbedded(display, children[i], xembedInfo);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

} // namespace

int closeAroundTheLoss(const std::string& bundle, bool withRunLoop)
{
    alarm(240);
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 1;
    // The host's own connection is not looked at once the editor is there: it goes
    // with the server.
    HostLoop loop(nullptr);
    HostLoop::Loop hostsLoop(loop);
    const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1100, 679, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    HostFrame frame(display, window, withRunLoop ? &hostsLoop : nullptr);
    auto host = std::make_unique<RawHost>(bundle, 2);
    host->activate();
    host->startBlocks(256, true);
    host->setEditorFrame(&frame);
    const bool attached = host->attachEditorView(window);
    const Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    // The page may take long to come where other work keeps the cores busy: what is
    // tried here is the closing.
    bool embedded = false;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(120);
         attached && !embedded && Clock::now() < giveUp;) {
        if (withRunLoop)
            loop.run(10, [](const XEvent&) {});
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        embedded = pageEmbedded(display, window, xembedInfo);
    }
    std::cout << nlohmann::json{{"attached", attached}, {"embedded", embedded}}.dump() << std::endl;
    // Until the word to close comes, the host's loop runs (where it has one).
    if (withRunLoop)
        loop.run(
            60000, [](const XEvent&) {}, true);
    std::string line;
    std::getline(std::cin, line);
    const auto closing = Clock::now();
    host->closeEditorView();
    const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - closing).count();
    std::cout << nlohmann::json{{"closeMs", std::round(closeMs * 10.0) / 10.0}}.dump() << std::endl;
    // The host's loop runs on a while, as it does after an editor closed.
    if (withRunLoop)
        loop.run(300, [](const XEvent&) {});
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host->stopBlocks();
    host.reset();
    std::cout << nlohmann::json{{"ended", true}}.dump() << std::endl;
    // The host's dead connection is left as it is.
    std::_Exit(0);
}

} // namespace qvltest
