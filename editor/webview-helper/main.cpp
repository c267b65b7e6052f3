// The browser helper: one GTK window (a GtkPlug, embedded into the editor through
// XEmbed) holding one WebKitGTK view. It talks to the plug-in over the socket it
// inherits and ends as soon as that socket closes.
//
// The view serves juce://juce.backend/ from the plug-in (every request is passed
// on and answered asynchronously), navigates nowhere else, opens no windows,
// keeps no data on disk, and accepts script messages only from pages under that
// root.

#include "editor/TopLevelWindow.h"
#include "editor/WebViewProtocol.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
using namespace VX::WebViewProtocol;

constexpr const char* resourceRoot = "juce://juce.backend/";
constexpr const char* messageHandlerName = "qvlBackend";

struct Helper {
    int fd = -1;
    std::optional<GdkRGBA> ground; // the window's colour before the page draws
    FrameDecoder decoder;
    std::string outgoing;
    guint writeWatch = 0;

    GtkWidget* plug = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::uint32_t nextRequestId = 1;
    std::map<std::uint32_t, WebKitURISchemeRequest*> pendingRequests;
};

Helper helper;

bool isUnderRoot(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(resourceRoot); }

// The plug-in has gone (or broke the protocol): leave at once, from whatever
// main-loop level this runs in, with WebKit's own processes (in the helper's process
// group, when the plug-in started it in one of its own), which would otherwise
// stay until each noticed that its connection to this one had closed.
[[noreturn]] void quit()
{
    if (getpgrp() == getpid())
        kill(0, SIGKILL);
    _exit(0);
}

// The plug-in's end of the socket closing ends the helper at once, at any stage of
// its life: also while GTK and WebKit are still being set up, before the main loop
// that reads the socket runs (the editor may be closed as soon as it opened).
void quitWhenTheSocketCloses(int fd)
{
    std::thread([fd] {
        pollfd hangUp{fd, POLLRDHUP, 0};
        for (;;) {
            const int n = poll(&hangUp, 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
                quit();
        }
    }).detach();
}

//==============================================================================
gboolean onWritable(gint, GIOCondition, gpointer);

void flush()
{
    while (!helper.outgoing.empty()) {
        const auto n = send(helper.fd, helper.outgoing.data(), helper.outgoing.size(), MSG_NOSIGNAL);
        if (n > 0) {
            helper.outgoing.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        quit();
    }

    if (!helper.outgoing.empty() && helper.writeWatch == 0)
        helper.writeWatch = g_unix_fd_add(helper.fd, G_IO_OUT, onWritable, nullptr);
}

gboolean onWritable(gint, GIOCondition, gpointer)
{
    helper.writeWatch = 0;
    flush();
    return G_SOURCE_REMOVE;
}

void post(MessageType type, std::string text = {}, std::uint32_t id = 0, std::int64_t number = 0)
{
    Message m;
    m.type = type;
    m.id = id;
    m.number = number;
    m.text = std::move(text);
    helper.outgoing += encode(m);
    flush();
}

//==============================================================================
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!isUnderRoot(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "outside the resource root");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    const auto id = helper.nextRequestId++;
    helper.pendingRequests[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    post(MessageType::resourceRequest, path != nullptr && *path != 0 ? path : "/", id);
}

void answerRequest(Message&& m)
{
    const auto it = helper.pendingRequests.find(m.id);
    if (it == helper.pendingRequests.end())
        return;
    auto* request = it->second;
    helper.pendingRequests.erase(it);

    const auto size = static_cast<gint64>(m.data.size());
    auto* bytes = g_bytes_new(m.data.data(), m.data.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, size);

    const auto status = static_cast<guint>(m.number);
    webkit_uri_scheme_response_set_status(response, status,
                                          status == 200   ? "OK"
                                          : status == 404 ? "Not Found"
                                                          : nullptr);
    if (!m.text.empty())
        webkit_uri_scheme_response_set_content_type(response, m.text.c_str());

    webkit_uri_scheme_request_finish_with_response(request, response);

    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
}

//==============================================================================
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isUnderRoot(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    webkit_policy_decision_ignore(decision);
    post(MessageType::navigationRefused, uri != nullptr ? uri : "");
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer)
{
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    post(MessageType::navigationRefused, uri != nullptr ? uri : "");
    return nullptr;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED)
        post(MessageType::loadCommitted, uri != nullptr ? uri : "");
    else if (event == WEBKIT_LOAD_FINISHED)
        post(MessageType::loadFinished, uri != nullptr ? uri : "");
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    post(MessageType::webProcessEnded, reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    // Only a page under the resource root may talk to the plug-in.
    if (!isUnderRoot(webkit_web_view_get_uri(helper.view)))
        return;

    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;

    // A message larger than the plug-in takes is not passed on, only its size (the
    // page's own script sends none: this one came around it).
    char* text = jsc_value_to_string(value);
    const auto size = text != nullptr ? std::strlen(text) : 0;
    if (size > maxScriptMessageSize)
        post(MessageType::scriptMessageRefused, {}, 0, static_cast<std::int64_t>(size));
    else
        post(MessageType::scriptMessage, text != nullptr ? text : "");
    g_free(text);
}

void onEvaluated(GObject* source, GAsyncResult* result, gpointer data)
{
    const auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);

    if (value == nullptr) {
        if (id != 0)
            post(MessageType::evaluateResult, error != nullptr ? error->message : "evaluation failed", id, 0);
        if (error != nullptr)
            g_error_free(error);
        return;
    }

    if (id != 0) {
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        post(MessageType::evaluateResult, json != nullptr ? json : "null", id, 1);
        g_free(json);
    }
    g_object_unref(value);
}

//==============================================================================
void installUserScript(const std::string& source)
{
    if (source.empty())
        return;

    const char* allowList[] = {"juce://juce.backend/*", nullptr};
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(helper.content, script);
    webkit_user_script_unref(script);

    g_signal_connect(helper.content, "script-message-received::qvlBackend", G_CALLBACK(onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(helper.content, messageHandlerName);
}

void handle(Message&& m)
{
    switch (m.type) {
    case MessageType::init: installUserScript(m.text); break;
    case MessageType::navigate:
        if (isUnderRoot(m.text.c_str()))
            webkit_web_view_load_uri(helper.view, m.text.c_str());
        else
            post(MessageType::navigationRefused, m.text);
        break;
    case MessageType::evaluate:
        webkit_web_view_evaluate_javascript(helper.view, m.text.data(), static_cast<gssize>(m.text.size()), nullptr,
                                            nullptr, nullptr, onEvaluated, GUINT_TO_POINTER(m.id));
        break;
    case MessageType::resourceResponse: answerRequest(std::move(m)); break;
    case MessageType::setVisible:
        if (m.number != 0)
            gtk_widget_show(GTK_WIDGET(helper.view));
        else
            gtk_widget_hide(GTK_WIDGET(helper.view));
        break;
    default: break;
    }
}

gboolean onReadable(gint fd, GIOCondition condition, gpointer)
{
    char buffer[65536];
    for (;;) {
        const auto n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            helper.decoder.feed(buffer, static_cast<std::size_t>(n));
            while (auto m = helper.decoder.next())
                handle(std::move(*m));
            if (helper.decoder.failed())
                quit();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return G_SOURCE_CONTINUE;
        quit(); // the plug-in closed its end, or the socket broke
    }
}

// A click into the page gives the page the keyboard: the plug's window takes the
// X input focus, as a top-level window would from a window manager, and is told
// through XEmbed that it is active and focused (the embedder's own focus handling
// keeps keys in a window of its own).
void sendXEmbed(GdkWindow* window, long message, long detail)
{
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = GDK_WINDOW_XID(window);
    e.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(gdk_window_get_display(window), "_XEMBED");
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = message;
    e.xclient.data.l[2] = detail;
    XSendEvent(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), False, NoEventMask, &e);
}

gboolean onButtonPress(GtkWidget* widget, GdkEventButton*, gpointer)
{
    auto* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    if (window == nullptr)
        return FALSE;

    auto* display = gdk_window_get_display(window);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
    sendXEmbed(window, 1 /* XEMBED_WINDOW_ACTIVATE */, 0);
    sendXEmbed(window, 4 /* XEMBED_FOCUS_IN */, 0 /* XEMBED_FOCUS_CURRENT */);
    gdk_x11_display_error_trap_pop_ignored(display);
    return FALSE;
}

// A window's parent; None for a top-level window (or one that is gone).
Window parentOf(Display* display, Window w)
{
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &count) == 0)
        return None;
    if (children != nullptr)
        XFree(children);
    return parent == root ? None : parent;
}

// The window a key the page leaves alone goes to: the host's top-level window that
// holds the plug. None while the plug is not embedded.
Window hostWindowOf(Display* display, Window plug)
{
    const Atom wmState = XInternAtom(display, "WM_STATE", True);
    return VX::topLevelWindowOf(
        plug, [&](Window w) { return parentOf(display, w); },
        [&](Window w) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            const bool marked = wmState != None &&
                                XGetWindowProperty(display, w, wmState, 0, 0, False, AnyPropertyType, &type, &format,
                                                   &items, &after, &data) == Success &&
                                type != None;
            if (data != nullptr)
                XFree(data);
            return marked;
        });
}

// The keys whose press went on to the host and whose release has not yet: each
// press gets its release, or the host would keep a key (Ctrl, Shift) held down.
std::map<unsigned int, Window> keysDownOnHost; // key code -> the host window sent the press
// The keys whose press was given to the page (and has not come back from it). Their
// releases are the page's; a release whose press this window never saw (it went
// straight to the host, before the keyboard came here) goes on to the host.
std::set<unsigned int> keysDownAtPage;

void sendKeyToHost(Display* display, Window host, bool press, unsigned int state, unsigned int keycode, Time time)
{
    XEvent e{};
    e.xkey.type = press ? KeyPress : KeyRelease;
    e.xkey.display = display;
    e.xkey.window = host;
    e.xkey.root = DefaultRootWindow(display);
    e.xkey.subwindow = None;
    e.xkey.time = time;
    e.xkey.state = state & 0x1fff; // the core modifier and button bits
    e.xkey.keycode = keycode;
    e.xkey.same_screen = True;
    Window root = None, child = None;
    unsigned int mask = 0;
    XQueryPointer(display, host, &root, &child, &e.xkey.x_root, &e.xkey.y_root, &e.xkey.x, &e.xkey.y, &mask);
    XSendEvent(display, host, False, press ? KeyPressMask : KeyReleaseMask, &e);
    XFlush(display);
}

// Every key event that goes on to the host goes in the order it happened, whatever
// the time WebKit takes over a press it was given: one queue of key events, sent from
// its head as soon as the head's fate is known. A press given to the page (while it is
// typed into) waits until WebKit has answered for it: it comes back when the page left
// it alone (and goes on), or the page says it has seen it without its coming back
// (the page used it; it goes nowhere). A release goes where its press went.
struct QueuedKey {
    enum class Fate { pending, forward, releaseIfDown, drop };
    Fate fate = Fate::pending;
    bool press = false;
    unsigned int keycode = 0;
    guint state = 0;
    guint32 time = 0;
    std::uint64_t seq = 0;
};
std::deque<QueuedKey> keyQueue;
// The events given to the page, oldest first, that the page has not yet said it saw.
std::deque<std::uint64_t> keysAtPage;
std::uint64_t nextKeySeq = 1;

void sendQueuedKeys(GtkWidget* widget)
{
    auto* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    if (window == nullptr)
        return;
    auto* display = GDK_WINDOW_XDISPLAY(window);
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    while (!keyQueue.empty() && keyQueue.front().fate != QueuedKey::Fate::pending) {
        const auto key = keyQueue.front();
        keyQueue.pop_front();
        const auto down = keysDownOnHost.find(key.keycode);
        const bool pressAtPage = !key.press && keysDownAtPage.erase(key.keycode) > 0;
        if (key.fate == QueuedKey::Fate::drop ||
            (key.fate == QueuedKey::Fate::releaseIfDown && down == keysDownOnHost.end() && pressAtPage))
            continue;
        const Window host =
            !key.press && down != keysDownOnHost.end() ? down->second : hostWindowOf(display, GDK_WINDOW_XID(window));
        if (host == None)
            continue;
        sendKeyToHost(display, host, key.press, key.state, key.keycode, key.time);
        if (key.press) {
            keysDownOnHost[key.keycode] = host;
            keysDownAtPage.erase(key.keycode);
        } else if (down != keysDownOnHost.end())
            keysDownOnHost.erase(down);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
}

QueuedKey& queueKey(GdkEventKey* event, QueuedKey::Fate fate)
{
    keyQueue.push_back(
        {fate, event->type == GDK_KEY_PRESS, event->hardware_keycode, event->state, event->time, nextKeySeq++});
    return keyQueue.back();
}

// Whether the X keyboard focus is with the host's window: on it or on a window within
// it (the editor's, the plug: keys then reach the host's window straight or through
// here), or following the pointer.
bool keyboardWithHost(Display* display, Window plug)
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == PointerRoot)
        return true;
    const Window host = hostWindowOf(display, plug);
    for (Window w = focus; w != None && host != None; w = parentOf(display, w))
        if (w == host)
            return true;
    return false;
}

// Whether the key is down on the keyboard now.
bool keyIsDown(const char (&keys)[32], unsigned int keycode)
{
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// The plug lost the keyboard with keys still down on the host: what waits goes as far
// as it is known (presses the page has not answered for go nowhere). Where the
// keyboard went elsewhere the keys still down are released on the host (their own
// releases will go where the keyboard went). Where it stays with the host's window
// (the plug had it only while the pointer was over the page, and the pointer left)
// the keys the user still holds stay down there: their releases reach the host's
// window straight, or through here should the pointer come back first, and a Ctrl
// or Shift held across the move still goes with the key pressed after it.
gboolean onPlugFocusOut(GtkWidget* widget, GdkEventFocus*, gpointer)
{
    for (auto& key : keyQueue)
        if (key.fate == QueuedKey::Fate::pending)
            key.fate = QueuedKey::Fate::drop;
    sendQueuedKeys(widget);
    keysAtPage.clear();
    keysDownAtPage.clear();
    auto* window = gtk_widget_get_window(widget);
    if (window == nullptr || keysDownOnHost.empty())
        return FALSE;
    auto* display = GDK_WINDOW_XDISPLAY(window);
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    char down[32] = {};
    const bool stays = keyboardWithHost(display, GDK_WINDOW_XID(window));
    if (stays)
        XQueryKeymap(display, down);
    for (auto key = keysDownOnHost.begin(); key != keysDownOnHost.end();) {
        if (stays && keyIsDown(down, key->first)) {
            ++key;
            continue;
        }
        sendKeyToHost(display, key->second, false, 0, key->first, CurrentTime);
        key = keysDownOnHost.erase(key);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    return FALSE;
}

// The plug has the keyboard again: a key kept down on the host when it left and let go
// of meanwhile was released there straight.
gboolean onPlugFocusIn(GtkWidget* widget, GdkEventFocus*, gpointer)
{
    auto* window = gtk_widget_get_window(widget);
    if (window == nullptr || keysDownOnHost.empty())
        return FALSE;
    char down[32] = {};
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    XQueryKeymap(GDK_WINDOW_XDISPLAY(window), down);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    std::erase_if(keysDownOnHost, [&](const auto& key) { return !keyIsDown(down, key.first); });
    return FALSE;
}

//==============================================================================
// The editor's own windows between the host's window and the plug. A host may give
// one of them the keyboard focus (an XEmbed embedder gives it to its client whenever
// its own window gains it); the X server then sends it every key pressed while the
// pointer is not over the page, and no further than to it: each would be lost. The
// helper listens to those windows: the focus goes back to the host's window at once,
// and a key that reached one of them goes on to the host in its place among the others.
std::vector<Window> editorWindows;

void watchEditorWindows(Display* display, Window plug)
{
    for (const auto w : editorWindows)
        XSelectInput(display, w, NoEventMask);
    editorWindows.clear();
    const Window host = hostWindowOf(display, plug);
    if (host == None)
        return;
    for (Window w = parentOf(display, plug); w != None && w != host; w = parentOf(display, w)) {
        editorWindows.push_back(w);
        XSelectInput(display, w, FocusChangeMask | KeyPressMask | KeyReleaseMask);
    }
}

bool isEditorWindow(Window w)
{
    return std::find(editorWindows.begin(), editorWindows.end(), w) != editorWindows.end();
}

void passOnEditorKey(const XKeyEvent& e)
{
    keyQueue.push_back(
        {QueuedKey::Fate::forward, e.type == KeyPress, e.keycode, e.state, static_cast<guint32>(e.time), nextKeySeq++});
}

Bool isEditorKey(Display*, XEvent* e, XPointer)
{
    return (e->type == KeyPress || e->type == KeyRelease) && isEditorWindow(e->xkey.window);
}

// One of the editor's windows was given the focus: it goes to the host's window, and
// the keys that reached the editor's window before it did go on to the host before any
// pressed after (nothing else reaches the X server meanwhile).
void giveFocusBack(Display* display, Window plug)
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const Window host = hostWindowOf(display, plug);
    if (!isEditorWindow(focus) || host == None)
        return;
    XGrabServer(display);
    XSetInputFocus(display, host, RevertToParent, CurrentTime);
    XSync(display, False);
    for (XEvent e; XCheckIfEvent(display, &e, isEditorKey, nullptr);)
        passOnEditorKey(e.xkey);
    XUngrabServer(display);
    XFlush(display);
}

GdkFilterReturn onEditorWindowEvent(GdkXEvent* native, GdkEvent*, gpointer)
{
    auto* e = static_cast<XEvent*>(native);
    if (!isEditorWindow(e->xany.window) || helper.plug == nullptr)
        return GDK_FILTER_CONTINUE;
    auto* window = gtk_widget_get_window(helper.plug);
    if (window == nullptr)
        return GDK_FILTER_REMOVE;
    auto* display = GDK_WINDOW_XDISPLAY(window);
    gdk_x11_display_error_trap_push(gdk_window_get_display(window));
    if (e->type == FocusIn)
        giveFocusBack(display, GDK_WINDOW_XID(window));
    else if (e->type == KeyPress || e->type == KeyRelease)
        passOnEditorKey(e->xkey);
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
    sendQueuedKeys(helper.plug);
    return GDK_FILTER_REMOVE;
}

// Whether the page is being typed into (a text field or editable element has the
// focus), as the script below reports it. Until then keys never reach the page: a
// page that has no use for a key still takes it (the space bar scrolls, Return and
// the arrows act on what has the focus). The script also says when the page has seen
// a key event it was given (after WebKit has answered for it: a task later).
bool pageTakesKeys = false;

constexpr const char* keyboardScript = R"JS((function () {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvlKeyboard;
  if (!channel)
    return;
  const text = new Set(["text", "search", "url", "tel", "email", "password", "number", "date", "time", "datetime-local", "month", "week"]);
  const typing = () => {
    const e = document.activeElement;
    return !!e && (e.isContentEditable || e.tagName === "TEXTAREA"
                   || (e.tagName === "INPUT" && text.has(e.type) && !e.readOnly && !e.disabled));
  };
  let last = false;
  const report = () => {
    if (typing() !== last)
      channel.postMessage(last = !last);
  };
  document.addEventListener("focusin", report, true);
  document.addEventListener("focusout", () => setTimeout(report, 0), true);
  const seen = () => {
    const used = typing() ? "seen" : "free";
    setTimeout(() => channel.postMessage(used), 0);
  };
  window.addEventListener("keydown", seen, true);
  window.addEventListener("keyup", seen, true);
})();
)JS";

void onKeyboardMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    if (!isUnderRoot(webkit_web_view_get_uri(helper.view)))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_boolean(value)) {
        pageTakesKeys = jsc_value_to_boolean(value);
        return;
    }
    // The page has seen the oldest event it was given: a press of it that did not
    // come back was used by the page, unless nothing was being typed into when it
    // came (the focus had just left a text field): then the page has no use for it,
    // whatever the browser did with it (a scroll), and it goes on.
    if (keysAtPage.empty())
        return;
    char* said = jsc_value_to_string(value);
    const bool free = said != nullptr && std::string_view(said) == "free";
    g_free(said);
    const auto seq = keysAtPage.front();
    keysAtPage.pop_front();
    for (auto& key : keyQueue)
        if (key.seq == seq && key.fate == QueuedKey::Fate::pending)
            key.fate = free ? QueuedKey::Fate::forward : QueuedKey::Fate::drop;
    sendQueuedKeys(GTK_WIDGET(helper.view));
}

// Keys reach the view first. While the page is typed into it gets them (a release
// of a key whose press went on to the host follows its press instead); otherwise
// they go on to the host, after whatever waits before them.
gboolean onKeyToPage(GtkWidget* widget, GdkEventKey* event, gpointer)
{
    // A key the host sent here itself (some embedders pass keys on) does not go back.
    if (event->send_event)
        return FALSE;
    const bool press = event->type == GDK_KEY_PRESS;
    // A key WebKit gives back passes here again (onKeyUnused takes it).
    for (const auto& key : keyQueue)
        if (key.press == press && key.keycode == event->hardware_keycode && key.time == event->time)
            return FALSE;
    if (!pageTakesKeys || (!press && keysDownOnHost.contains(event->hardware_keycode))) {
        queueKey(event, press ? QueuedKey::Fate::forward : QueuedKey::Fate::releaseIfDown);
        sendQueuedKeys(widget);
        return TRUE;
    }
    if (press)
        keysDownAtPage.insert(event->hardware_keycode);
    keysAtPage.push_back(queueKey(event, press ? QueuedKey::Fate::pending : QueuedKey::Fate::releaseIfDown).seq);
    return FALSE;
}

// A key the page was given but left alone comes back from WebKit to the widgets
// and reaches the plug's window last, here: it goes on in its place in the queue.
// Any other key that gets here (the view did not have the focus) goes on after what
// waits.
gboolean onKeyUnused(GtkWidget* widget, GdkEventKey* event, gpointer)
{
    if (event->send_event)
        return FALSE;
    const bool press = event->type == GDK_KEY_PRESS;
    for (auto& key : keyQueue)
        if (key.press == press && key.keycode == event->hardware_keycode && key.time == event->time) {
            if (key.fate == QueuedKey::Fate::pending)
                key.fate = QueuedKey::Fate::forward;
            sendQueuedKeys(widget);
            return TRUE;
        }
    queueKey(event, press ? QueuedKey::Fate::forward : QueuedKey::Fate::releaseIfDown);
    sendQueuedKeys(widget);
    return TRUE;
}

// The view has the plug's focus from the start (and gets it back should nothing
// have it): with no focused widget, GTK's own key bindings of the window take a
// key (the space bar activates, the arrows move the focus) before anyone sees it.
gboolean onPlugKey(GtkWidget* plug, GdkEventKey*, gpointer)
{
    if (gtk_window_get_focus(GTK_WINDOW(plug)) == nullptr)
        gtk_widget_grab_focus(GTK_WIDGET(helper.view));
    return FALSE;
}

// A script of the helper's own in every page under the resource root, from the
// document's start, with the channel `channel` on which it talks to this process.
void installHelperScript(const char* source, const char* channel, GCallback onMessage)
{
    const char* allowList[] = {"juce://juce.backend/*", nullptr};
    auto* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(helper.content, script);
    webkit_user_script_unref(script);
    g_signal_connect(helper.content, ("script-message-received::" + std::string(channel)).c_str(), onMessage, nullptr);
    webkit_user_content_manager_register_script_message_handler(helper.content, channel);
}

// While the window changes size, the page as it was last drawn stands in for it,
// where it was, unchanged (neither stretched nor moved), on the ground colour where a
// grown window gained room, until WebKit has drawn the page at the new size. Without
// it the window would show what WebKit draws meanwhile: the page laid out half-way
// for the new size (its scripts size it after the resize event), or a flat ground for
// as long as WebKit takes to lay out and paint the page anew. The page tells when it
// has been drawn at a new size (the script below, after the rendering update that
// followed its resize event); the picture WebKit made in that update reaches this
// process before the page's message does.
struct StandIn {
    cairo_surface_t* picture = nullptr; // the page as the view showed it
    guint expiry = 0;
};

StandIn standIn;

// No picture smaller than this stands in (the view starts at one pixel).
constexpr int standInMinimumSide = 32;
// How long a picture stands in at most when the page says nothing (it is not
// loaded yet, or hangs): after this, what WebKit has is shown.
constexpr guint standInLimitMs = 5000;

void releaseSurface(cairo_surface_t*& surface)
{
    if (surface != nullptr)
        cairo_surface_destroy(surface);
    surface = nullptr;
}

void dropStandIn()
{
    if (standIn.expiry != 0)
        g_source_remove(standIn.expiry);
    standIn.expiry = 0;
    if (standIn.picture == nullptr)
        return;
    releaseSurface(standIn.picture);
    gtk_widget_queue_draw(helper.plug);
}

gboolean onStandInExpired(gpointer)
{
    standIn.expiry = 0;
    dropStandIn();
    return G_SOURCE_REMOVE;
}

// The picture is kept where the window's are (on the X server): copying the view's
// picture, and copying it back wherever the view draws, costs the server a copy.
cairo_surface_t* windowSurface(int width, int height)
{
    return gdk_window_create_similar_surface(gtk_widget_get_window(helper.plug), CAIRO_CONTENT_COLOR, width, height);
}

// The plug's window is given a new size: the picture the view shows now (the page at
// the old size) is kept to stand in, unless one already does (the size changed again
// before the page was drawn at the last one).
gboolean onPlugConfigure(GtkWidget*, GdkEventConfigure* event, gpointer)
{
    auto* view = GTK_WIDGET(helper.view);
    const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    if (event->width == width && event->height == height)
        return FALSE;
    if (standIn.picture == nullptr) {
        if (width < standInMinimumSide || height < standInMinimumSide || !gtk_widget_get_mapped(view))
            return FALSE;
        // Only as much of it as the window shows at its new size (a window made smaller
        // cuts it at its new edges): the copy of the largest page would cost the X server
        // three times the copy of the default one.
        standIn.picture = windowSurface(std::min(width, event->width), std::min(height, event->height));
        auto* cr = cairo_create(standIn.picture);
        if (helper.ground) {
            gdk_cairo_set_source_rgba(cr, &*helper.ground);
            cairo_paint(cr);
        }
        gtk_widget_draw(view, cr);
        cairo_destroy(cr);
    }
    if (standIn.expiry != 0)
        g_source_remove(standIn.expiry);
    standIn.expiry = g_timeout_add(standInLimitMs, onStandInExpired, nullptr);
    return FALSE;
}

// Drawn over the view (after it) while a picture stands in.
gboolean drawStandIn(GtkWidget*, cairo_t* cr, gpointer)
{
    if (standIn.picture == nullptr)
        return FALSE;
    if (helper.ground) {
        gdk_cairo_set_source_rgba(cr, &*helper.ground);
        cairo_paint(cr);
    }
    cairo_set_source_surface(cr, standIn.picture, 0, 0);
    cairo_paint(cr);
    return FALSE;
}

constexpr const char* frameScript = R"JS((function () {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvlFrame;
  if (!channel)
    return;
  window.addEventListener("resize", () => requestAnimationFrame(() => setTimeout(() => {
    channel.postMessage(window.innerWidth + "x" + window.innerHeight);
  }, 0)));
})();
)JS";

// The page has been drawn at the size it names: once that is the view's size, WebKit
// has the picture, and it is shown.
void onFrameMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    if (standIn.picture == nullptr || !isUnderRoot(webkit_web_view_get_uri(helper.view)))
        return;
    char* said = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const auto size = std::to_string(gtk_widget_get_allocated_width(GTK_WIDGET(helper.view))) + "x" +
                      std::to_string(gtk_widget_get_allocated_height(GTK_WIDGET(helper.view)));
    const bool current = said != nullptr && size == said;
    g_free(said);
    if (current)
        dropStandIn();
}

// alert, confirm and prompt would open windows of their own and run a nested
// main loop; the page gets the answers of a dismissed dialog instead.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
{
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
}

void onEmbedded(GtkPlug* plug, gpointer)
{
    if (!gtk_plug_get_embedded(plug))
        return;
    gtk_widget_show(GTK_WIDGET(plug));
    if (auto* window = gtk_widget_get_window(GTK_WIDGET(plug))) {
        gdk_x11_display_error_trap_push(gdk_window_get_display(window));
        watchEditorWindows(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window));
        giveFocusBack(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window));
        gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(window));
        sendQueuedKeys(GTK_WIDGET(plug));
    }
}

gboolean onPlugDelete(GtkWidget*, GdkEvent*, gpointer)
{
    return TRUE; // the window belongs to the editor; only the socket ends the helper
}

struct Arguments {
    int fd = -1;
    bool hardwareAcceleration = true;
    bool consoleToStdout = false;
    std::optional<GdkRGBA> background;
};

// "RRGGBB" as six hexadecimal digits; nothing for anything else.
std::optional<GdkRGBA> parseColour(std::string_view hex)
{
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    const auto v = std::strtoul(std::string(hex).c_str(), nullptr, 16);
    return GdkRGBA{((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, 1.0};
}

Arguments parseArguments(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a.starts_with("--socket-fd="))
            args.fd = std::atoi(argv[i] + 12);
        else if (a == "--no-gpu")
            args.hardwareAcceleration = false;
        else if (a == "--console")
            args.consoleToStdout = true;
        else if (a.starts_with("--background="))
            args.background = parseColour(a.substr(13));
    }
    return args;
}

unsigned toByte(double channel) { return static_cast<unsigned>(channel * 255.0 + 0.5); }

// Until the page draws its first frame the window shows the embedder's ground
// colour, never the theme's or the browser's default white: the view's own
// background, the plug window's style and the X window's background all have it.
void paintGround(const GdkRGBA& colour)
{
    webkit_web_view_set_background_color(helper.view, &colour);

    char css[96];
    std::snprintf(css, sizeof(css), "window { background-color: rgb(%u,%u,%u); background-image: none; }",
                  toByte(colour.red), toByte(colour.green), toByte(colour.blue));
    auto* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(helper.plug), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Whether the browser may paint with the GPU: only where there is one to use. With
// no render node (a virtual display, a server, a container) GL is Mesa's software
// rasteriser, and painting and compositing through it costs many times the CPU of
// WebKit's own painting without compositing.
bool gpuAvailable()
{
    if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        software != nullptr && *software != 0 && std::string_view(software) != "0")
        return false;
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (std::string_view(name).starts_with("renderD")) {
            const auto path = std::string("/dev/dri/") + name;
            found = access(path.c_str(), R_OK | W_OK) == 0;
            if (found)
                break;
        }
    }
    g_dir_close(dir);
    return found;
}

void setWindowBackground(GtkWidget* widget, const GdkRGBA& colour)
{
    auto* window = gtk_widget_get_window(widget);
    if (window == nullptr)
        return;
    const unsigned long pixel = (toByte(colour.red) << 16) | (toByte(colour.green) << 8) | toByte(colour.blue);
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), pixel);
}
} // namespace

int main(int argc, char** argv)
{
    const auto args = parseArguments(argc, argv);
    helper.fd = args.fd;
    if (helper.fd < 0 || fcntl(helper.fd, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: started without its socket\n", argv[0]);
        return 2;
    }

    // Nothing else the host may have left open reaches WebKit's processes.
    close_range(static_cast<unsigned>(helper.fd) + 1, ~0u, 0);
    fcntl(helper.fd, F_SETFD, FD_CLOEXEC);
    fcntl(helper.fd, F_SETFL, fcntl(helper.fd, F_GETFL) | O_NONBLOCK);
    std::signal(SIGPIPE, SIG_IGN);
    quitWhenTheSocketCloses(helper.fd);

    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 3;
    }

    auto* context = webkit_web_context_new_ephemeral();
    // A memory cache (nothing is kept on disk: the context is ephemeral): without one
    // every image the page's scripts load again, and every module the preload
    // scanner found, is asked of the plug-in a second time.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(context, "juce", onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "juce");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "juce");

    auto* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, args.consoleToStdout);
    webkit_settings_set_hardware_acceleration_policy(settings, args.hardwareAcceleration && gpuAvailable()
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    helper.content = webkit_user_content_manager_new();
    helper.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                               "user-content-manager", helper.content, nullptr));

    g_signal_connect(helper.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(helper.view, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(helper.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(helper.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
    g_signal_connect(helper.view, "button-press-event", G_CALLBACK(onButtonPress), nullptr);
    g_signal_connect(helper.view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
    g_signal_connect(helper.view, "key-press-event", G_CALLBACK(onKeyToPage), nullptr);
    g_signal_connect(helper.view, "key-release-event", G_CALLBACK(onKeyToPage), nullptr);
    installHelperScript(keyboardScript, "qvlKeyboard", G_CALLBACK(onKeyboardMessage));
    installHelperScript(frameScript, "qvlFrame", G_CALLBACK(onFrameMessage));

    // The plug's window exists but is shown only once the editor has embedded it:
    // shown before, it would appear on the desktop by itself for a moment.
    helper.plug = gtk_plug_new(0);
    g_signal_connect(helper.plug, "delete-event", G_CALLBACK(onPlugDelete), nullptr);
    g_signal_connect(helper.plug, "embedded", G_CALLBACK(onEmbedded), nullptr);
    g_signal_connect(helper.plug, "key-press-event", G_CALLBACK(onPlugKey), nullptr);
    g_signal_connect(helper.plug, "key-release-event", G_CALLBACK(onPlugKey), nullptr);
    g_signal_connect_after(helper.plug, "key-press-event", G_CALLBACK(onKeyUnused), nullptr);
    g_signal_connect_after(helper.plug, "key-release-event", G_CALLBACK(onKeyUnused), nullptr);
    g_signal_connect(helper.plug, "focus-out-event", G_CALLBACK(onPlugFocusOut), nullptr);
    g_signal_connect(helper.plug, "focus-in-event", G_CALLBACK(onPlugFocusIn), nullptr);
    gdk_window_add_filter(nullptr, onEditorWindowEvent, nullptr);
    g_signal_connect(helper.plug, "configure-event", G_CALLBACK(onPlugConfigure), nullptr);
    g_signal_connect_after(helper.plug, "draw", G_CALLBACK(drawStandIn), nullptr);
    gtk_container_add(GTK_CONTAINER(helper.plug), GTK_WIDGET(helper.view));
    gtk_widget_grab_focus(GTK_WIDGET(helper.view));
    helper.ground = args.background;
    if (args.background)
        paintGround(*args.background);
    gtk_widget_show(GTK_WIDGET(helper.view));
    gtk_widget_realize(helper.plug);
    if (args.background)
        setWindowBackground(helper.plug, *args.background);

    g_unix_fd_add(helper.fd, G_IO_IN, onReadable, nullptr);
    post(MessageType::ready, {}, 0, static_cast<std::int64_t>(gtk_plug_get_id(GTK_PLUG(helper.plug))));

    gtk_main();
    quit();
}
