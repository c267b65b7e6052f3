#pragma once
// A connection of the tool's own to the X display the editor shows on.
#include <string>

#include "tools/qvl-host/XlibHeaders.h"

namespace qvlhost {

// What to do when there is no X display to show the window on.
std::string noDisplayText();

struct XConnection {
    XConnection();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    Display* display = nullptr;
};

} // namespace qvlhost
