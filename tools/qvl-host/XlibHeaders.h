#pragma once
// Xlib and the extensions the editor and watch commands use, included after the
// framework's headers: Xlib's KeyPress, a macro, would hide the framework's key class.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef KeyPress // Xlib's event type; the name is the framework's key class here
constexpr int xKeyPress = KeyRelease - 1;
