#pragma once
// Reading the screen's pixels: a picture at a time, or again and again while a window
// is watched.
#include <juce_graphics/juce_graphics.h>

#include "tools/qvl-host/XlibHeaders.h"

namespace qvlhost {

// A pixel of a picture read from the screen: straight from its memory where it holds
// 32-bit pixels in this machine's byte order (XGetPixel, a call per pixel, made the
// watch's look at the largest window take longer than the grab itself).
unsigned long pixelAt(const XImage* image, int x, int y);

// The pixels of a rectangle of the screen as the X server shows them.
juce::Image grabScreen(Display* display, juce::Rectangle<int> area);

bool sameImage(const juce::Image& a, const juce::Image& b);

// Reads the screen again and again while the window is watched. Through shared memory
// where the X server offers it: a picture of the largest window then costs the server
// a copy of under 2 ms instead of some 10 ms of writing it down the socket, time in
// which it draws nothing else, so that watching would delay what it watches. The
// picture stays the reader's, valid until the next read. The caller syncs with the
// server first (its time of the look taken after that).
class ScreenReader {
public:
    explicit ScreenReader(Display* d) : display(d) {}
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;
    ~ScreenReader() { release(); }

    XImage* read(juce::Rectangle<int> area);

private:
    static int noteError(Display*, XErrorEvent*);

    // A shared image of width x height, made when there is none of that size; false
    // when the server cannot share (another machine's, or no extension), and from
    // then on every read goes through the socket.
    bool prepareShared(int width, int height);
    void release();

    static inline bool attachFailed = false;
    Display* display;
    bool useShared = true, attached = false;
    XShmSegmentInfo segment{};
    XImage* shared = nullptr;
    XImage* copied = nullptr;
};

} // namespace qvlhost
