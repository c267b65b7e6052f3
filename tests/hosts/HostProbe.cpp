// A host process for what needs a process of its own, answering in JSON on its
// standard output:
//   qvl-host-probe tls MODULE.so FILLER.so...  uses up the static TLS block with copies
//       of the filler libraries (largest first), then loads the module and asks it for
//       its factory: {"fillers": N, "loaded": bool, "error": TEXT, "classes": N}
//   qvl-host-probe x BUNDLE  creates an instance and its editor view (the plug-in opens
//       the X display that DISPLAY names), activates it, prints {"loaded": true}, and waits for a line on
//       its standard input ("lost": the X server has gone meanwhile, and it waits until
//       the plug-in has carried on from the lost connection); then processes and saves
//       again, and prints {"lostXConnections": N, "saved": bytes}; then attaches the
//       view it made before to a window (an X window id no display has: there is none
//       to show it on) and prints {"attachedWithoutADisplay": bool}. Ends with 0 when it
//       got there.
//   qvl-host-probe again BUNDLE open|left|closed|made  shows the editor in a window of its
//       own on the display DISPLAY names, with "closed" closes it then (removes and
//       releases the view), and prints {"attached": bool}; with "made" it only creates
//       the view (and prints {"attached": false}). Waits for "lost" (the X server has gone,
//       or reset) and for the plug-in to carry on, and prints {"lostXConnections": N}.
//       Then waits for a display name (the server restarted, or another) and shows the
//       editor there in a new window of its own: with "open" by removing the view and
//       attaching it again, with "left" likewise while the editor of another instance,
//       shown in another window at the start, is left attached there until then (and
//       closed right after), with "closed" in a new view, with "made" by attaching the
//       view it made; prints {"attached": bool, "embedded": bool (the page's browser
//       window came into the editor's window, mapped), "drawn": bool (the page then
//       showed there), "attachMs" (how long attached() held the host's thread),
//       "drawnMs" (from attached() until the page showed)} once the page shows or after
//       a minute for each, waits for a line and ends with 0.
//   qvl-host-probe editor BUNDLE  creates an instance, activates it, processes, prints
//       {"loaded": true}, waits for a line, creates the editor view, prints
//       {"editor": bool}, waits for a line and ends with 0.
//   qvl-host-probe handlers BUNDLE HOST_DISPLAY  creates an instance and its editor view
//       (the plug-in opens the X display that DISPLAY names) and releases the view, then
//       opens a display of its own and installs its own Xlib error handlers, as a host's
//       windowing does when it starts; activates and prints {"loaded": true}. At "lost"
//       (the plug-in's X server has gone) it waits for the plug-in to carry on, looking
//       at its own display meanwhile, and prints {"lostXConnections": N, "hostsHandler":
//       {"plugins": N, "own": N}} (the calls of its I/O-error handler per display). At
//       "own" (its own server has gone too) it looks at its display until its handler is
//       called for it, and ends with 0 there, printing {"ownDisplayLost": true}.
//   qvl-host-probe window BUNDLE  with Xlib's own error handlers (which end the process),
//       shows the editor in a window of its own on the display DISPLAY names, prints
//       {"attached": bool, "protocols": bool (the plug-in's window names the window
//       manager's protocols it takes part in)} once the plug-in has had time to hear
//       from the server, waits for a line, closes the editor and ends with 0.
//   qvl-host-probe cycles BUNDLE N  opens the editor in a window of its own on the display
//       DISPLAY names and closes it, N times in this one process, while blocks play: each
//       time once the page's browser window is embedded and its web process runs. After
//       each closing it watches the editor's processes (the browser helper this process
//       started and every process of its process group: WebKit's) until none is left
//       running, and prints {"cycles": N, "embedded": N, "goneMs": [ms per cycle, -1:
//       some still ran after 10 s], "aliveAfter200ms": N, "aliveAfter1s": N,
//       "unreapedAfter1s": N (helpers ended but not reaped by
//       this process a second after closing), "lateAfter1s": [for each process still
//       running a second after a closing: {"cycle", "name", "state" (of its threads still
//       running, as /proc shows them: R, S, D ...), "wchan" (where the first of them waits
//       in the kernel)}]}.
//   qvl-host-probe opening BUNDLE  plays 12 channels at 48 kHz in blocks of 128 on a block
//       thread paced as a sound card (at a real-time priority where granted), shows the
//       editor on the display DISPLAY names, gives it another size and closes it
//       (tests/hosts/EditorOpening.h: the block thread's faults and longest block over
//       3 s without the editor and 3 s from its showing), and prints that with "copies"
//       (the process's copies and shells made since it started, by the call that made
//       them: tests/hosts/ProcessesMade.h), "spawned" (the programs it spawned) and
//       "children" (the names of its child processes still there, ended or not).
//   qvl-host-probe side-by-side BUNDLE shared|apart FIRST BX1,BY1,BX2,BY2 GX,GY MX,MY,MW,MH [PICTURE]
//       two instances' editors in windows of the host's own on the display DISPLAY names,
//       the host's run loop one object for both views or one each, editor FIRST (0 or 1)
//       closed first; the page's two buttons at BX1,BY1 and BX2,BY2, its ground at GX,GY
//       and its meters in MX,MY,MW,MH (see HostWindows.h).
//   qvl-host-probe close BUNDLE loop|no-loop  one editor, closed at a line on standard
//       input (its X server may have gone meanwhile, or go while it closes), with the
//       host's run loop or none; says how long the closing took (see HostWindows.h).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pluginterfaces/base/ipluginbase.h>

#include "tests/hosts/EditorOpening.h"
#include "tests/hosts/ProcessesMade.h"
#include "tests/hosts/RawHost.h"
#include "tests/hosts/HostWindows.h"

namespace {

int fillThenLoad(const std::string& module, const std::vector<std::string>& fillers)
{
    const auto dir = std::filesystem::temp_directory_path() / ("qvl-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int loaded = 0;
    for (const auto& filler : fillers)
        for (int k = 0; k < 100000; ++k) {
            const auto copy = dir / (std::to_string(loaded) + ".so");
            std::filesystem::copy_file(filler, copy, std::filesystem::copy_options::overwrite_existing);
            if (dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
                break;
            ++loaded;
        }
    std::filesystem::remove_all(dir);
    nlohmann::json answer{{"fillers", loaded}, {"loaded", false}, {"error", ""}, {"classes", 0}};
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        answer["error"] = dlerror();
    } else {
        answer["loaded"] = true;
        if (auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry")))
            entry(handle);
        using Factory = Steinberg::IPluginFactory*(PLUGIN_API*)();
        if (auto get = reinterpret_cast<Factory>(dlsym(handle, "GetPluginFactory")))
            if (auto* factory = get())
                answer["classes"] = factory->countClasses();
    }
    std::cout << answer.dump() << std::endl;
    return 0;
}

// Activates, processes a few blocks, and says so: {"loaded": true}.
void activateAndPlay(qvltest::RawHost& host)
{
    host.activate();
    host.startBlocks();
    host.waitBlocks(5);
    std::cout << nlohmann::json{{"loaded", true}}.dump() << std::endl;
}

int loseTheXServer(const std::string& bundle)
{
    qvltest::RawHost host(bundle, 2);
    host.createEditorView();
    activateAndPlay(host);
    // "lost": the X server has gone; the plug-in's message thread meets the closed
    // connection as soon as it looks.
    std::string line;
    std::getline(std::cin, line);
    std::uint64_t lost = 0;
    for (int i = 0; i < 60000 && line == "lost" && (lost = qvltest::RawHost::moduleCount("lostXConnections")) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host.waitBlocks(20);
    host.deactivate();
    const auto saved = host.save();
    std::cout << nlohmann::json{{"lostXConnections", lost}, {"saved", saved.size()}}.dump() << std::endl;
    const bool attached = host.attachEditorView(0x2a00001);
    std::cout << nlohmann::json{{"attachedWithoutADisplay", attached}}.dump() << std::endl;
    return 0;
}

int editorLater(const std::string& bundle)
{
    qvltest::RawHost host(bundle, 2);
    activateAndPlay(host);
    std::string line;
    std::getline(std::cin, line);
    const bool editor = host.createEditorView();
    std::cout << nlohmann::json{{"editor", editor}}.dump() << std::endl;
    std::getline(std::cin, line);
    host.stopBlocks();
    return 0;
}

// The host's own Xlib handlers and what they were called for.
::Display* ownDisplay = nullptr;
std::atomic<int> calledForPlugins{0};
std::atomic<int> calledForOwn{0};

int hostsIOError(::Display* display)
{
    if (display != ownDisplay) {
        calledForPlugins.fetch_add(1);
        return 0;
    }
    calledForOwn.fetch_add(1);
    std::cout << nlohmann::json{{"ownDisplayLost", true}}.dump() << std::endl;
    _exit(0);
}

int hostsError(::Display*, XErrorEvent*) { return 0; }

// Reads what is waiting on the host's own display, as its message loop would.
void lookAtOwnDisplay(int milliseconds)
{
    for (int i = 0; i < milliseconds; ++i) {
        XPending(ownDisplay);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int handlersAfterThePlugins(const std::string& bundle, const std::string& hostDisplay)
{
    qvltest::RawHost host(bundle, 2);
    host.createEditorView();
    host.closeEditorView();
    ownDisplay = XOpenDisplay(hostDisplay.c_str());
    if (ownDisplay == nullptr) {
        std::cerr << "no display " << hostDisplay << "\n";
        return 1;
    }
    XSetIOErrorHandler(hostsIOError);
    XSetErrorHandler(hostsError);
    activateAndPlay(host);
    std::string line;
    std::getline(std::cin, line);
    std::uint64_t lost = 0;
    for (int i = 0; i < 6000 && (lost = qvltest::RawHost::moduleCount("lostXConnections")) == 0; ++i)
        lookAtOwnDisplay(10);
    host.waitBlocks(20);
    std::cout << nlohmann::json{{"lostXConnections", lost},
                                {"hostsHandler", {{"plugins", calledForPlugins.load()}, {"own", calledForOwn.load()}}}}
                     .dump()
              << std::endl;
    std::getline(std::cin, line);
    lookAtOwnDisplay(60000);
    return 1;
}

// The type of a window's property and how many items it holds (None when there is no
// such property).
struct Property {
    Atom type = None;
    unsigned long items = 0;
};
Property propertyOf(::Display* display, ::Window window, Atom name)
{
    Property property;
    int format = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, 8, False, AnyPropertyType, &property.type, &format,
                           &property.items, &left, &data) != Success)
        property = {};
    if (data != nullptr)
        XFree(data);
    return property;
}

// Whether a window inside `parent` (its children only, or with `deep` any window below
// it) is one `wanted` answers true for.
template <class Wanted> bool anyWindowInside(::Display* display, ::Window parent, bool deep, const Wanted& wanted)
{
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i)
        found = wanted(children[i]) || (deep && anyWindowInside(display, children[i], deep, wanted));
    if (children != nullptr)
        XFree(children);
    return found;
}

// Whether a window inside `parent` (the plug-in's) names the window manager's protocols
// it takes part in.
bool windowProtocols(::Display* display, ::Window parent)
{
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    return anyWindowInside(display, parent, false, [&](::Window window) {
        const auto property = propertyOf(display, window, protocols);
        return property.type == XA_ATOM && property.items > 0;
    });
}

// A window of the host's own, mapped, on a new connection to the display DISPLAY names
// (the connection is kept open: when its server goes away it is no more used).
::Window hostsWindow(::Display*& display)
{
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 0;
    const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
}

// Whether a window inside `parent` is a browser window embedded there (it names the
// XEMBED protocol it takes part in) and is viewable.
bool browserEmbedded(::Display* display, ::Window parent, Atom xembedInfo)
{
    return anyWindowInside(display, parent, true, [&](::Window window) {
        XWindowAttributes attributes{};
        return propertyOf(display, window, xembedInfo).type != None &&
               XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
    });
}

// Whether the page is drawn in the window: the part of it on the screen shows many
// colours (the page's text and shading), not the one or two of an empty window.
bool pageDrawn(::Display* display, ::Window window)
{
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return false;
    const int width = std::min(attributes.width, WidthOfScreen(attributes.screen));
    const int height = std::min(attributes.height, HeightOfScreen(attributes.screen));
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    std::vector<unsigned long> colours;
    for (int y = 0; y < height && colours.size() < 32; y += 2)
        for (int x = 0; x < width && colours.size() < 32; x += 2)
            if (const unsigned long p = XGetPixel(image, x, y);
                std::find(colours.begin(), colours.end(), p) == colours.end())
                colours.push_back(p);
    XDestroyImage(image);
    return colours.size() >= 32;
}

int editorAgain(const std::string& bundle, const std::string& editor)
{
    qvltest::RawHost host(bundle, 2);
    host.activate();
    host.startBlocks();
    ::Display* display = nullptr;
    const ::Window first = hostsWindow(display);
    if (first == 0)
        return 1;
    const bool attached = editor == "made" ? !host.createEditorView() : host.attachEditorView(first);
    if (editor == "closed")
        host.closeEditorView();
    // With "left", another instance's editor in a window of its own stays attached to it
    // through the loss of its display, until the editor is shown again.
    std::unique_ptr<qvltest::RawHost> other;
    ::Display* othersDisplay = nullptr;
    if (editor == "left") {
        other = std::make_unique<qvltest::RawHost>(bundle, 2);
        if (!other->attachEditorView(hostsWindow(othersDisplay)))
            return 1;
    }
    std::cout << nlohmann::json{{"attached", attached}}.dump() << std::endl;
    std::string line;
    std::getline(std::cin, line);
    std::uint64_t lost = 0;
    for (int i = 0; i < 60000 && line == "lost" && (lost = qvltest::RawHost::moduleCount("lostXConnections")) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << nlohmann::json{{"lostXConnections", lost}}.dump() << std::endl;
    // The host's own connection went with the server: it is left as it is.
    std::getline(std::cin, line);
    setenv("DISPLAY", line.c_str(), 1);
    const ::Window second = hostsWindow(display);
    if (second == 0)
        return 1;
    if (editor == "open" || editor == "left")
        host.removeEditorView();
    using Clock = std::chrono::steady_clock;
    const auto attaching = Clock::now();
    const bool again = host.attachEditorView(second);
    const auto attachMs = std::chrono::duration<double, std::milli>(Clock::now() - attaching).count();
    other.reset();
    const Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    bool embedded = false, drawn = false;
    for (int i = 0; i < 6000 && again && !(embedded = browserEmbedded(display, second, xembedInfo)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 6000 && embedded && !(drawn = pageDrawn(display, second)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto drawnMs = std::chrono::duration<double, std::milli>(Clock::now() - attaching).count();
    std::cout << nlohmann::json{{"attached", again},
                                {"embedded", embedded},
                                {"drawn", drawn},
                                {"attachMs", std::round(attachMs)},
                                {"drawnMs", drawn ? std::round(drawnMs) : -1.0}}
                     .dump()
              << std::endl;
    std::getline(std::cin, line);
    host.closeEditorView();
    host.stopBlocks();
    XDestroyWindow(display, second);
    XCloseDisplay(display);
    return 0;
}

int editorInAWindow(const std::string& bundle)
{
    ::Display* display = nullptr;
    const ::Window window = hostsWindow(display);
    if (window == 0)
        return 1;
    qvltest::RawHost host(bundle, 2);
    const bool attached = host.attachEditorView(window);
    // Time for the server's answers to the window's requests to reach the plug-in.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    XSync(display, False);
    std::cout << nlohmann::json{{"attached", attached}, {"protocols", windowProtocols(display, window)}}.dump()
              << std::endl;
    std::string line;
    std::getline(std::cin, line);
    host.closeEditorView();
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}

// A process's parent, process group and state, from /proc; nothing when it is gone.
struct ProcessEntry {
    int parent = 0, group = 0;
    char state = 0;
    std::string name;
};
std::optional<ProcessEntry> processEntry(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat))
        return std::nullopt;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return std::nullopt;
    ProcessEntry entry;
    entry.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    rest >> entry.state >> entry.parent >> entry.group;
    return entry;
}

// Calls f(state, the thread's /proc folder) for each thread of a process that has not
// ended (a process whose first thread has ended shows as a zombie while the others are
// still being taken down), until f returns false.
template <class F> void eachRunningThread(int pid, F&& f)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "stat");
        std::string stat;
        if (!std::getline(file, stat))
            continue;
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X')
            continue;
        if (!f(stat[close + 2], task.path()))
            return;
    }
}

// Whether a process still runs: any of its threads has not ended.
bool stillRuns(int pid)
{
    bool any = false;
    eachRunningThread(pid, [&](char, const std::filesystem::path&) { return !(any = true); });
    return any;
}

// The states of a process's threads that have not ended (R, S, D ...), and the kernel
// function the first of them waits in.
std::pair<std::string, std::string> runningThreads(int pid)
{
    std::string states, wchan;
    eachRunningThread(pid, [&](char state, const std::filesystem::path& task) {
        if (states.find(state) == std::string::npos)
            states += state;
        if (wchan.empty())
            std::getline(std::ifstream(task / "wchan"), wchan);
        return true;
    });
    return {states, wchan};
}

std::vector<int> allPids()
{
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The editor's processes: the helpers this process started and every process in their
// process groups (WebKit's, which join the helper's).
std::vector<int> editorProcesses(const std::vector<int>& helpers)
{
    std::vector<int> found;
    for (const int pid : allPids())
        if (const auto entry = processEntry(pid)) {
            const bool helper = entry->parent == getpid() && entry->name.starts_with("quenvale-webvie");
            const bool inGroup = std::find(helpers.begin(), helpers.end(), entry->group) != helpers.end();
            if (helper || inGroup)
                found.push_back(pid);
        }
    return found;
}

int openAndClose(const std::string& bundle, int cycles)
{
    qvltest::RawHost host(bundle, 2);
    host.activate();
    host.startBlocks(256, true);
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 1;
    const Atom xembedInfo = XInternAtom(display, "_XEMBED_INFO", False);
    nlohmann::json gone = nlohmann::json::array(), late = nlohmann::json::array();
    int embeddedCount = 0, after200 = 0, after1s = 0, unreaped = 0;
    using Clock = std::chrono::steady_clock;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
        if (!host.attachEditorView(window))
            return 1;
        // Open until the page's browser window is embedded and its web process runs.
        std::vector<int> helpers, watched;
        bool embedded = false, webProcess = false;
        for (int i = 0; i < 6000 && !(embedded && webProcess); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            embedded = embedded || browserEmbedded(display, window, xembedInfo);
            helpers.clear();
            for (const int pid : allPids())
                if (const auto entry = processEntry(pid); entry && entry->parent == getpid() &&
                                                          entry->name.starts_with("quenvale-webvie") &&
                                                          entry->state != 'Z')
                    helpers.push_back(pid);
            watched = editorProcesses(helpers);
            webProcess = std::any_of(watched.begin(), watched.end(), [](int pid) {
                const auto entry = processEntry(pid);
                return entry && entry->name.starts_with("WebKitWebProces");
            });
        }
        embeddedCount += embedded && webProcess;
        const auto closed = Clock::now();
        host.closeEditorView();
        XDestroyWindow(display, window);
        XSync(display, False);
        // Until none of them runs (an ended helper not yet reaped counts apart), and
        // until none is left unreaped or a second has passed.
        double goneMs = -1.0;
        bool lateNoted = false;
        for (;;) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
            int running = 0, zombies = 0;
            for (const int pid : editorProcesses(helpers))
                if (std::find(watched.begin(), watched.end(), pid) == watched.end())
                    watched.push_back(pid);
            // (WebKit's processes, orphaned, are reaped by whoever adopts them.)
            for (const int pid : watched)
                if (const auto entry = processEntry(pid))
                    stillRuns(pid) ? ++running : zombies += entry->parent == getpid();
            if (running == 0 && goneMs < 0.0)
                goneMs = ms;
            if (running > 0 && ms >= 1000.0 && !lateNoted) {
                lateNoted = true;
                for (const int pid : watched)
                    if (const auto entry = processEntry(pid); entry && stillRuns(pid)) {
                        const auto [states, wchan] = runningThreads(pid);
                        late.push_back({{"cycle", cycle}, {"name", entry->name}, {"state", states}, {"wchan", wchan}});
                    }
            }
            if (ms >= 1000.0 || (running == 0 && zombies == 0)) {
                unreaped += ms >= 1000.0 && running == 0 && zombies > 0;
                if (running == 0 || ms >= 10000.0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        after200 += goneMs < 0.0 || goneMs > 200.0;
        after1s += goneMs < 0.0 || goneMs > 1000.0;
        gone.push_back(std::round(goneMs * 10.0) / 10.0);
    }
    host.stopBlocks();
    XCloseDisplay(display);
    std::cout << nlohmann::json{{"cycles", cycles},        {"embedded", embeddedCount},
                                {"goneMs", gone},          {"aliveAfter200ms", after200},
                                {"aliveAfter1s", after1s}, {"unreapedAfter1s", unreaped},
                                {"lateAfter1s", late}}
                     .dump()
              << std::endl;
    return 0;
}

int editorOpening(const std::string& bundle)
{
    using namespace std::chrono_literals;
    auto answer = qvltest::measureEditorOpening(bundle, 12, 48000.0, 128, 2s, 3s);
    const auto made = qvltest::processes::made();
    answer["copies"] = made.copies;
    answer["spawned"] = made.spawned;
    answer["children"] = nlohmann::json::array();
    for (const int pid : allPids())
        if (const auto entry = processEntry(pid); entry && entry->parent == getpid())
            answer["children"].push_back(entry->name);
    std::cout << answer.dump() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "tls")
        return fillThenLoad(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 2 && args[0] == "x")
        return loseTheXServer(args[1]);
    if (args.size() == 2 && args[0] == "editor")
        return editorLater(args[1]);
    if (args.size() == 3 && args[0] == "handlers")
        return handlersAfterThePlugins(args[1], args[2]);
    if (args.size() == 2 && args[0] == "window")
        return editorInAWindow(args[1]);
    if (args.size() == 3 && args[0] == "again" &&
        (args[2] == "open" || args[2] == "left" || args[2] == "closed" || args[2] == "made"))
        return editorAgain(args[1], args[2]);
    if ((args.size() == 7 || args.size() == 8) && args[0] == "side-by-side") {
        qvltest::Setup setup;
        setup.shared = args[2] == "shared";
        setup.firstClosed = std::atoi(args[3].c_str()) != 0 ? 1 : 0;
        std::sscanf(args[4].c_str(), "%d,%d,%d,%d", &setup.buttons[0].x, &setup.buttons[0].y, &setup.buttons[1].x,
                    &setup.buttons[1].y);
        std::sscanf(args[5].c_str(), "%d,%d", &setup.ground.x, &setup.ground.y);
        std::sscanf(args[6].c_str(), "%d,%d,%d,%d", &setup.meters.x, &setup.meters.y, &setup.meters.w, &setup.meters.h);
        setup.picture = args.size() == 8 ? args[7] : std::string();
        return qvltest::editorsSideBySide(args[1], setup);
    }
    if (args.size() == 3 && args[0] == "close" && (args[2] == "loop" || args[2] == "no-loop"))
        return qvltest::closeAroundTheLoss(args[1], args[2] == "loop");
    if (args.size() == 3 && args[0] == "cycles")
        return openAndClose(args[1], std::max(1, std::atoi(args[2].c_str())));
    if (args.size() == 2 && args[0] == "opening")
        return editorOpening(args[1]);
    std::cerr << "usage: qvl-host-probe tls MODULE.so FILLER.so... | x BUNDLE | editor BUNDLE | handlers BUNDLE "
                 "HOST_DISPLAY | window BUNDLE | again BUNDLE open|left|closed|made | cycles BUNDLE N | opening BUNDLE "
                 "| side-by-side BUNDLE ... | close BUNDLE loop|no-loop\n";
    return 2;
}
