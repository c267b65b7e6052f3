#include "tools/qvl-host/SettleWatch.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "tools/qvl-host/ScreenReader.h"

namespace qvlhost {

using Picture = SettleWatch::Picture;

nlohmann::json resizeAnswer(const std::string& step, int width, int height, const SettleWatch::Result& watched)
{
    return {{"step", step},
            {"size", {width, height}},
            {"blackFrames", watched.blackFrames},
            {"unfilledFrames", watched.unfilledFrames},
            {"filledMs", watched.filledMs},
            {"settledMs", watched.settledMs},
            {"oldFrames", watched.oldFrames},
            {"standInFrames", watched.standInFrames},
            {"pageMs", watched.pageMs}};
}

namespace {

Picture pictureOf(XImage* image)
{
    SettleWatch::Picture picture;
    picture.width = image->width;
    picture.height = image->height;
    picture.pixels.reserve(size_t(picture.columns()) * size_t(picture.rows()));
    const unsigned long mask = image->red_mask | image->green_mask | image->blue_mask;
    for (int y = 0; y < image->height; y += SettleWatch::Picture::step)
        for (int x = 0; x < image->width; x += SettleWatch::Picture::step)
            picture.pixels.push_back(std::uint32_t(pixelAt(image, x, y) & mask));
    return picture;
}

// Two colours apart by more than the steps a redrawn edge may take.
bool differ(std::uint32_t a, std::uint32_t b)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > 16)
            return true;
    return false;
}

// At most one sample in a hundred of the part both cover may differ.
bool sameWhereBoth(const SettleWatch::Picture& a, const SettleWatch::Picture& b)
{
    const int width = std::min(a.width, b.width), height = std::min(a.height, b.height);
    long samples = 0, different = 0;
    for (int y = 0; y < height; y += SettleWatch::Picture::step)
        for (int x = 0; x < width; x += SettleWatch::Picture::step) {
            ++samples;
            different += differ(a.at(x, y), b.at(x, y));
        }
    return samples > 0 && different * 100 <= samples;
}

} // namespace

SettleWatch::Picture SettleWatch::look(Display* display, juce::Rectangle<int> area)
{
    ScreenReader reader(display);
    XSync(display, False);
    XImage* image = reader.read(area);
    return image != nullptr ? pictureOf(image) : Picture{};
}

bool SettleWatch::samePage(const Picture& frame, const Picture& page)
{
    return frame.width == page.width && frame.height == page.height && sameWhereBoth(frame, page);
}

bool SettleWatch::oldInPlace(const Picture& frame, const Picture& old)
{
    if (!sameWhereBoth(frame, old))
        return false;
    // Beyond the old picture: one colour (the ground, or black, which is counted apart).
    std::unordered_map<std::uint32_t, long> colours;
    long samples = 0;
    for (int y = 0; y < frame.height; y += Picture::step)
        for (int x = 0; x < frame.width; x += Picture::step)
            if (x >= old.width || y >= old.height) {
                ++samples;
                ++colours[frame.at(x, y)];
            }
    long commonest = 0;
    for (const auto& [colour, count] : colours)
        commonest = std::max(commonest, count);
    return commonest * 100 >= samples * 99;
}

std::vector<int> SettleWatch::sample(XImage* image)
{
    constexpr int rows = 24, run = 8;
    std::vector<int> colours;
    for (int r = 0; r < rows; ++r) {
        const int y = (2 * r + 1) * image->height / (2 * rows);
        for (int x0 = 0; x0 < image->width; x0 += run) {
            int sum[3] = {};
            const int n = std::min(run, image->width - x0);
            for (int x = x0; x < x0 + n; ++x) {
                const unsigned long p = pixelAt(image, x, y);
                sum[0] += int((p & image->red_mask) >> 16);
                sum[1] += int((p & image->green_mask) >> 8);
                sum[2] += int(p & image->blue_mask);
            }
            for (const int c : sum)
                colours.push_back(c / n);
        }
    }
    return colours;
}

bool SettleWatch::sameForm(const std::vector<int>& a, const std::vector<int>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > 6)
            return false;
    return true;
}

SettleWatch::Blankness SettleWatch::blankness(XImage* image, juce::Rectangle<int> part)
{
    part = part.getIntersection({image->width, image->height});
    if (part.isEmpty())
        return {};
    long samples = 0, black = 0;
    std::unordered_map<unsigned long, long> colours;
    colours.reserve(4096);
    for (int y = part.getY(); y < part.getBottom(); y += 4)
        for (int x = part.getX(); x < part.getRight(); x += 4) {
            const unsigned long p = pixelAt(image, x, y) & (image->red_mask | image->green_mask | image->blue_mask);
            ++samples;
            ++colours[p];
            black += std::max({(p & image->red_mask) >> 16, (p & image->green_mask) >> 8, p & image->blue_mask}) <= 3;
        }
    long commonest = 0;
    for (const auto& [colour, count] : colours)
        commonest = std::max(commonest, count);
    return {double(black) / double(samples), double(commonest) / double(samples)};
}

namespace {

// Where black means nothing was drawn: the part a grown window gained (its old
// area, at the top left, still shows the old picture), or all of a window that
// did not grow. The page itself has little black (a few corners).
juce::Rectangle<int> newPart(juce::Rectangle<int> area, juce::Rectangle<int> oldArea)
{
    if (oldArea.isEmpty() || !area.contains(oldArea) || area == oldArea)
        return area;
    const auto right = area.withLeft(oldArea.getRight());
    return right.getWidth() * area.getHeight() >= area.getWidth() * (area.getBottom() - oldArea.getBottom())
               ? right
               : area.withTop(oldArea.getBottom());
}

// A picture with this much black, or of one colour, where the page should be shows
// no page there.
constexpr double blankShare = 0.5;

} // namespace

SettleWatch::Result SettleWatch::settle(Display* display, const std::function<juce::Rectangle<int>()>& areaOf,
                                        Clock::time_point since, juce::Rectangle<int> oldArea, std::vector<Look>* looks)
{
    Result result;
    ScreenReader reader(display);
    std::vector<int> form;
    auto formedAt = since;
    long lastBlackSlot = -1;
    // How many 50 ms slots of the first two seconds showed a picture, and the last of
    // them. Those before the present form (the slot it began in among them, when an
    // earlier picture showed there too) are the unfilled ones.
    int shownSlots = 0;
    long lastShownSlot = -1;
    const auto msSince = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - since).count();
    };
    while (Clock::now() - since < limit) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
        const auto screen = juce::Rectangle<int>(WidthOfScreen(DefaultScreenOfDisplay(display)),
                                                 HeightOfScreen(DefaultScreenOfDisplay(display)));
        const auto area = areaOf().getIntersection(screen);
        if (area.isEmpty())
            continue;
        // One picture of the whole window for every look at it.
        XSync(display, False);
        const auto grabbed = Clock::now();
        XImage* image = reader.read(area);
        if (image == nullptr)
            continue;
        if (looks != nullptr) {
            auto picture = pictureOf(image);
            if (!looks->empty() && looks->back().picture == picture)
                ++looks->back().count;
            else
                looks->push_back({msSince(grabbed), std::move(picture), 1});
        }
        auto now = sample(image);
        const auto blank =
            blankness(image, newPart(area, oldArea.getIntersection(screen)).translated(-area.getX(), -area.getY()));
        const auto slot = long(msSince(grabbed) / 50.0);
        const bool newSlot = slot < 40 && slot != lastShownSlot;
        if (newSlot)
            lastShownSlot = slot;
        if (blank.black >= blankShare || blank.flat >= blankShare) {
            form.clear(); // nothing drawn there yet: no form to keep
            formedAt = grabbed;
            shownSlots += newSlot;
            result.unfilledFrames = shownSlots;
            if (blank.black >= blankShare && slot != lastBlackSlot && slot < 40) {
                lastBlackSlot = slot;
                ++result.blackFrames;
            }
            result.filledMs = -1.0;
            continue;
        }
        if (!sameForm(now, form)) {
            // A new form: every picture before it was not the page as it stays.
            result.unfilledFrames = shownSlots;
            form = std::move(now);
            formedAt = grabbed;
            result.filledMs = msSince(grabbed);
        }
        shownSlots += newSlot;
        if (grabbed - formedAt >= settleTime) {
            result.settledMs = msSince(formedAt);
            return result;
        }
    }
    // Never settled: no picture counts as the page at the new size.
    result.filledMs = -1.0;
    result.unfilledFrames = shownSlots;
    return result;
}

SettleWatch::Result SettleWatch::watch(Display* display, const std::function<juce::Rectangle<int>()>& areaOf,
                                       Clock::time_point since, juce::Rectangle<int> oldArea, const Picture* before)
{
    std::vector<Look> looks;
    auto result = settle(display, areaOf, since, oldArea, before != nullptr ? &looks : nullptr);
    if (before == nullptr || before->pixels.empty())
        return result;
    // The page as it stays: 2 s after the picture settled (or the watch gave up).
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    const auto page = look(display, areaOf());
    result.oldFrames = result.standInFrames = 0;
    for (const auto& [ms, picture, count] : looks) {
        if (samePage(picture, page)) {
            if (result.pageMs < 0.0)
                result.pageMs = ms;
            continue;
        }
        result.pageMs = -1.0;
        (oldInPlace(picture, *before) ? result.oldFrames : result.standInFrames) += count;
    }
    return result;
}

} // namespace qvlhost
