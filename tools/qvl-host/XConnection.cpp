/*
 * Opens the X display that DISPLAY names and closes it with the object; a failed open becomes an
 * exception whose text says what was tried and how to start a virtual display.
 */
#include "tools/qvl-host/XConnection.h"

#include <cstdlib>
#include <stdexcept>

namespace qvlhost {

std::string noDisplayText()
{
    // (Without DISPLAY and --display, main names a display that cannot exist.)
    const std::string name = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    return (name.empty() || name == ":65535" ? std::string("no X display is named (neither DISPLAY nor --display)")
                                             : "cannot open the X display " + name) +
           ": the editor shows its window on one; without a screen start a virtual one "
           "(Xvfb :99 -screen 0 1400x900x24 &) and give --display :99";
}

XConnection::XConnection()
{
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        throw std::runtime_error(noDisplayText());
}

// A constructor that throws runs no destructor, so display is not null here.
XConnection::~XConnection() { XCloseDisplay(display); }

} // namespace qvlhost
