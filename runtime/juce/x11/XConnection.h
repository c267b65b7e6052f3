#pragma once
// The plug-in and its X server. The framework's message thread opens an X display as
// it starts, whether or not a window is ever asked for (the framework gives no way to
// defer it), and two things of that must not reach a host that never asked for X:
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

} // namespace qvlx11
