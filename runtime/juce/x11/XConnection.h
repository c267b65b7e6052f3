#pragma once
// The plug-in and its X server. The framework's message thread opens an X display as
// it starts, whether or not a window is ever asked for, and nothing of that must reach
// a host that never asked for X:
//  - a plug-in instance defers the display until its first editor: until then the
//    display name the framework reads is one no server answers to, and the framework's
//    windowing is made again, with the real name, when an editor is asked for;
//  - with DISPLAY unset the framework would dial ":0.0", a server the host did not
//    name: the display name it reads is then one no server answers to, and no
//    connection is made;
//  - when the server of an open display goes away, Xlib ends the process (in its
//    default I/O-error handler, else after it), and a request the server refuses ends
//    it too when the host left Xlib's error handler in force: guardXConnection() lets
//    the plug-in carry on without the display instead, with error handlers that pass
//    the host's own displays on to the handlers before them and the display's exit
//    handler (libX11 1.7 and later; with an older one nothing changes). Xlib's handlers
//    are one pair for the process, and a host may install its own at any time: ours
//    are put back in force before each of the framework's X calls, keeping the host's
//    for the host's displays.
//  - a window asked for after the display was lost (or while no server answered)
//    opens on a new connection to the display DISPLAY names then, or is refused: the
//    framework's windowing is made again, and the dead display's windows go first;
//  - the atoms of the window manager's protocols, which the framework looks up only
//    if they exist, are made on the display (a server where no window manager ever ran
//    has none, and the editor's window would be refused its properties).
struct _XDisplay;

namespace qvlx11 {

// Installs the carry-on handlers for the framework's display, when one is open, and
// puts them back in force when a host replaced them. Any thread; on the message thread
// (or holding its lock) it also readies the framework for windows on the display.
void guardXConnection() noexcept;

// How many times a lost X connection was carried on from (for tests and the log).
int lostConnections() noexcept;
// How many times the framework's windowing was made on a new connection (a window that
// was made on an earlier one belongs to a display that is gone or was let go).
int connectionsMade() noexcept;

// Before the framework starts (a plug-in instance is created): no X display is opened
// until openDisplayForWindows(). No effect once a window has been wanted.
void deferDisplayUntilAWindow() noexcept;
// Before a window is made (an editor): opens the display DISPLAY names, if it was
// deferred, found no server or was lost, and guards it. Answers whether a display is
// there to make windows on. Any thread; the message thread is held meanwhile.
bool openDisplayForWindows();
// A connection of the plug-in's own beside the framework's, opened on the same server:
// its loss is carried on from as the framework's is, `lost` being called (on the thread
// whose X call met it; no X call on the display may follow) instead of the process
// ending, and a request the server refuses on it is not the host's to hear of. Up to
// four at a time; false when it cannot be guarded (then it must not be used). Released
// before the display is closed.
bool guardOwnConnection(::_XDisplay* display, void (*lost)(::_XDisplay*, void*), void* context) noexcept;
void releaseOwnConnection(::_XDisplay* display) noexcept;
// Before the framework's windows are taken down from a thread of the host's. The
// framework's X calls on a lost display do nothing from the moment the loss is met (on
// the dead display they would wait for ever), whatever thread makes them and whenever:
// here what is left of the lost display's X functions is freed where the caller is the
// message thread or holds its lock. Any thread; never waits.
void settleLostDisplay();
// On the message thread: hands the framework the events Xlib has already read off its
// connection. The framework takes events when the connection is readable; a reply one
// of its calls waits for outside that (a window's geometry, asked after a resize)
// reads the events that came before it into Xlib's queue, where they would wait for
// the next event from the server, maybe for ever: an embedded window's "mapped" flag
// was lost so, and the editor's page never showed. guardXConnection() has this done
// every 50 ms once the framework has a display.
void dispatchEventsAlreadyRead() noexcept;

} // namespace qvlx11
