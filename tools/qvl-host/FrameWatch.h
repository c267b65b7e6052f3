#pragma once
// What the window shows while the editor's steps run, by kind of picture.
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "tools/qvl-host/ScreenReader.h"

namespace qvlhost {

using Clock = std::chrono::steady_clock;

// What the window showed while the steps ran: each time the picture's kind
// changed, the time since the editor was created and the new kind. "ground" is
// the near-black ground alone, "white" a window mostly light (an empty browser
// view), "page" anything else.
struct FrameWatch {
    Display* display = nullptr;
    juce::Rectangle<int> area;
    Clock::time_point origin;
    nlohmann::json runs = nlohmann::json::array();
    std::string last;
    int grabs = 0;
    std::unique_ptr<ScreenReader> reader;

    static std::string kindOf(XImage* image)
    {
        long samples = 0, light = 0, black = 0;
        for (int y = 0; y < image->height; y += 4)
            for (int x = 0; x < image->width; x += 4) {
                const unsigned long p = pixelAt(image, x, y);
                const int r = int((p & image->red_mask) >> 16), g = int((p & image->green_mask) >> 8),
                          b = int(p & image->blue_mask);
                ++samples;
                if (r > 200 && g > 200 && b > 200)
                    ++light;
                if (std::max({r, g, b}) < 24)
                    ++black;
            }
        if (light * 5 > samples)
            return "white";
        return black * 100 >= samples * 99 ? "ground" : "page";
    }

    void grab()
    {
        if (area.isEmpty())
            return;
        if (reader == nullptr)
            reader = std::make_unique<ScreenReader>(display);
        XSync(display, False);
        XImage* image = reader->read(area);
        if (image == nullptr)
            return;
        const auto kind = kindOf(image);
        ++grabs;
        if (kind == last)
            return;
        last = kind;
        runs.push_back(
            {{"ms", std::chrono::duration<double, std::milli>(Clock::now() - origin).count()}, {"kind", kind}});
    }
};

// The message loop run for ms, the watch (if any) looking at the window at every turn.
void pumpFor(std::chrono::milliseconds ms, FrameWatch* watch = nullptr);

} // namespace qvlhost
