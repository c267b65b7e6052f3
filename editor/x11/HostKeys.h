#pragma once
// The keys pressed over the editor's own window go on to the host's window that
// holds it.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <mutex>

namespace VX {
// Watches the editor's own X windows (its window and the host's windows around it,
// up to the host's top-level window) from the moment they exist, on a connection and
// a thread of its own: a host may give the editor's window the keyboard focus (an
// XEmbed embedder gives it to its client whenever its own window gains it, here the
// moment the window opens), and every key pressed before it came back would be lost,
// as the window takes no keys. The focus goes back to the host's window at once,
// whatever the host's message thread is doing (it may be busy for tens of
// milliseconds just then), and each key that reached one of the windows goes on to
// the host's window, in the order pressed, once. The thread does nothing else and
// ends with the watcher.
class HostKeyWatcher {
public:
    HostKeyWatcher();
    ~HostKeyWatcher();

    // Watches `window` and the windows around it below its host's top-level window
    // (those watched before, should they differ, no longer); on a new connection when
    // the framework's display changed or the server went away. Called whenever the
    // window may have been made or moved into another window; cheap when nothing
    // changed. False where there is no X display to watch on, or the window is itself
    // top-level.
    bool watch(unsigned long window);

private:
    bool watchNow(unsigned long window);
    void stop();

    struct State;
    std::unique_ptr<State> state;
    // A host may call in from more than one thread (its own, holding the message
    // thread, and the message thread's timer); a call made from within one is let go.
    std::recursive_mutex calls;
    bool inCall = false;

    JUCE_DECLARE_NON_COPYABLE(HostKeyWatcher)
};

// The window itself takes no keys from here on: it has no use for keys (the page
// takes what it uses and passes the rest on), and a key it took would be lost to the
// host, as in the first seconds, before the page's view is there to pass it on. A key
// pressed over the window, or while it has the focus, reaches the watcher instead,
// which passes it on to the host's window (and gives the focus back). A window of its
// own on the desktop (no host's window around it) keeps its keys. Called again
// whenever the window may have taken the focus (it takes it when shown or clicked);
// cheap when there is nothing to do.
void passKeysOn(juce::ComponentPeer& peer, HostKeyWatcher& watcher);
} // namespace VX
