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
//    default I/O-error handler, else after it): guardXConnection() lets the plug-in
//    carry on without the display instead, with an I/O-error handler that passes the
//    host's own displays on to the handler before it and the display's exit handler
//    (libX11 1.7 and later; with an older one nothing changes).
namespace qvlx11 {

// Installs the carry-on handler on the framework's display, when one is open and the
// handler is not installed yet. Any thread; cheap after the first call.
void guardXConnection() noexcept;

// How many times a lost X connection was carried on from (for tests and the log).
int lostConnections() noexcept;

// Before the framework starts (a plug-in instance is created): no X display is opened
// until openDisplayForWindows(). No effect once a window has been wanted.
void deferDisplayUntilAWindow() noexcept;
// Before a window is made (an editor): opens the display DISPLAY names, if it was
// deferred, and guards it. Any thread; the message thread is held meanwhile.
void openDisplayForWindows();

} // namespace qvlx11
