#include "editor/x11/KeyPassing.h"

#include "editor/x11/TopLevelWindow.h"
#include "editor/webview-helper/Helper.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string_view>

namespace VX::WebViewHelper {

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

// Whether the page is being typed into (a text field or editable element has the
// focus), as the script below reports it. Until then keys never reach the page: a
// page that has no use for a key still takes it (the space bar scrolls, Return and
// the arrows act on what has the focus). The script also says when the page has seen
// a key event it was given (after WebKit has answered for it: a task later).
bool pageTakesKeys = false;

const char* const keyboardScript = R"JS((function () {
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

} // namespace VX::WebViewHelper
