#pragma once
// How long a window's picture takes to settle after the window changed size.
#include <juce_graphics/juce_graphics.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qvl-host/XlibHeaders.h"

namespace qvlhost {

using Clock = std::chrono::steady_clock;

// After the window changed size: how long its picture took to reach the form it
// then keeps (for settleTime), that is until the page filled the new size as it
// stays. The picture is sampled along rows across the window, each row as the mean
// colours of short runs, and two samples are the same form when no run's colour
// differs by more than a few steps (the edges of shapes and text, drawn anew, may
// come out a little differently). Nothing settles while the picture keeps moving
// (meters with signal), up to the limit.
struct SettleWatch {
    static constexpr auto settleTime = std::chrono::milliseconds(600);
    static constexpr auto limit = std::chrono::seconds(10);

    // After the window changed size (from oldArea): the time from `since` until the
    // picture took its last form (settledMs, -1 if it never settled), how many 50 ms
    // slots of the first two seconds saw a picture with black where the page should be
    // (the part of a window grown beyond its old size that nothing has drawn yet, or all
    // of it), in how many such slots a picture showed that was not yet the page at the
    // new size (unfilledFrames: black or a flat ground of any one colour there, or any
    // picture before the one the window then keeps: the old page stretched over the
    // window, cropped, or in a corner) and when the page first filled it, as it then
    // stays (filledMs, -1: never). A picture with nothing drawn is no form: it never
    // counts as settled, however long it stays.
    //
    // With the picture the window showed before it changed size (`before`), every
    // picture grabbed after is also judged against that one and against the picture
    // the window shows 2 s after it settled (the page at the new size): each is the
    // old picture unchanged where it was (not moved, scaled or cropped other than by
    // the window's new edges, with one flat colour where the window gained room), the
    // new page, or neither (standInFrames: a stand-in, the page half laid out, ...;
    // oldFrames: the old picture). pageMs: from `since` until the first picture from
    // which every one is the new page (-1: never).
    struct Result {
        double settledMs = -1.0;
        int blackFrames = 0;
        int unfilledFrames = 0;
        double filledMs = -1.0;
        int oldFrames = -1, standInFrames = -1;
        double pageMs = -1.0;
    };
    // Every fourth pixel of every fourth row of a picture, as 0xRRGGBB.
    struct Picture {
        int width = 0, height = 0;
        std::vector<std::uint32_t> pixels;
        static constexpr int step = 4;
        std::uint32_t at(int x, int y) const { return pixels[size_t(y / step) * size_t(columns()) + size_t(x / step)]; }
        int columns() const { return (width + step - 1) / step; }
        int rows() const { return (height + step - 1) / step; }
        bool operator==(const Picture&) const = default;
    };
    static Picture look(Display* display, juce::Rectangle<int> area);
    // (areaOf: where the window is on the screen, asked at every look.)
    static Result watch(Display* display, const std::function<juce::Rectangle<int>()>& areaOf, Clock::time_point since,
                        juce::Rectangle<int> oldArea = {}, const Picture* before = nullptr);
    // Whether `frame` is `page` (the same size, and no more than one sample in a
    // hundred of another colour), and whether it is `old` where it was (the same over
    // the part both cover, one flat colour beyond `old`).
    static bool samePage(const Picture& frame, const Picture& page);
    static bool oldInPlace(const Picture& frame, const Picture& old);

    // Of the pixels of `part` of `image` (every fourth of every fourth row): the share
    // of black ones (unlit, 0 ... 3 of 255), and the share of the commonest colour.
    struct Blankness {
        double black = 0.0, flat = 0.0;
    };
    static Blankness blankness(XImage* image, juce::Rectangle<int> part);

private:
    // A picture grabbed `ms` after the change, and how many looks in a row saw it.
    struct Look {
        double ms = 0.0;
        Picture picture;
        int count = 0;
    };
    // The watch itself; every look's picture is kept in `looks` when it is given.
    static Result settle(Display* display, const std::function<juce::Rectangle<int>()>& areaOf, Clock::time_point since,
                         juce::Rectangle<int> oldArea, std::vector<Look>* looks);
    static std::vector<int> sample(XImage* image);
    static bool sameForm(const std::vector<int>& a, const std::vector<int>& b);
};

// A resize's entry of the answer's "settled".
nlohmann::json resizeAnswer(const std::string& step, int width, int height, const SettleWatch::Result& watched);

} // namespace qvlhost
