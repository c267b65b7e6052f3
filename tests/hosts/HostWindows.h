#pragma once
// Editors in windows of a host's own, as a Linux host shows them.
//
// Two instances' editors side by side in one host process, as a Linux host shows them:
// each in a top-level window of the host's own, with a frame that hands the view the
// host's run loop (one object for every view, as Ardour hands them, or one per view),
// served on the host's main thread; noise plays through both. Each editor in turn is
// closed while the other is used (clicks on two buttons of its page, which must reach
// the host as edits and the controller, its meters looked at, keys pressed over it, a
// resize), then shown again. Prints {"opened", "answering": [bool, bool] (a click on
// each page reached the host within a minute), "rounds": [{"closed", "clicks", "edits",
// "controller" (clicks that reached the host, and its controller), "meterPictures"
// (different pictures of the meters in 12 looks 150 ms apart), "keys" (of 3 pressed
// over the page, those that reached the host's window), "reopened"}]}.
#include <string>

namespace qvltest {

struct Point {
    int x = 0, y = 0;
};
struct Region {
    int x = 0, y = 0, w = 1, h = 1;
};

struct Setup {
    bool shared = true;  // one run loop object for both views
    int firstClosed = 0; // the editor closed first
    Point buttons[2];    // two buttons of the page that set one parameter to different values
    Point ground;        // a place on the page that takes no click
    Region meters;       // the page's meters
    std::string picture; // where to write the first window's picture (PPM), if anywhere
};

int editorsSideBySide(const std::string& bundle, const Setup& setup);

// One editor in a window of the host's on the display DISPLAY names, with the host's
// run loop on its main thread (served until the word to close) or none (the framework's
// own message thread serves it): prints {"attached", "embedded"} once the page's
// browser window is in the editor's, then at a line on standard input closes the
// editor (removed(), setFrame(nullptr), release()) and prints {"closeMs"}, then, the
// instance ended, {"ended": true}, and ends with 0. The host's own X connection is not
// looked at after the page was embedded (its server may go away).
int closeAroundTheLoss(const std::string& bundle, bool withRunLoop);

} // namespace qvltest
