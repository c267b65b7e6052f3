// qvl-host watch: another program's top-level window (the editor benchmark's plain
// WebKitGTK window) given each size in turn, as a host sizes the editor, and watched
// as the editor's resize steps are: the same "settled" answer.
#include <juce_graphics/juce_graphics.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/qvl-host/Answer.h"
#include "tools/qvl-host/Commands.h"
#include "tools/qvl-host/EditorSteps.h"
#include "tools/qvl-host/SettleWatch.h"
#include "tools/qvl-host/XConnection.h"

namespace qvlhost {

using qvltool::Options;
using qvltool::parseInteger;
using qvltool::UsageError;

int runWatch(const Options& o)
{
    const auto id = o.get("window");
    const auto sizes = o.get("sizes");
    if (!id || !sizes || !o.positional.empty())
        throw UsageError("usage: qvl-host watch --window XID --sizes W,H[;W,H...] [--display :N]");
    const auto window = static_cast<Window>(parseInteger(*id, "--window", 1, 0xffffffffLL));
    std::vector<std::vector<int>> wanted;
    for (const auto& size : splitSteps(*sizes))
        wanted.push_back(integers(size, 2, "--sizes"));
    if (wanted.empty())
        throw UsageError("--sizes names no size (W,H;W,H...)");
    XConnection x;
    // A window that is gone (or never was) is an answer, not the end of the program.
    const auto oldHandler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    struct RestoreHandler {
        XErrorHandler handler;
        ~RestoreHandler() { XSetErrorHandler(handler); }
    } restore{oldHandler};
    const auto areaOf = [&]() -> juce::Rectangle<int> {
        XWindowAttributes attributes{};
        int left = 0, top = 0;
        Window child = 0;
        if (XGetWindowAttributes(x.display, window, &attributes) == 0 ||
            !XTranslateCoordinates(x.display, window, attributes.root, 0, 0, &left, &top, &child))
            return {};
        return {left, top, attributes.width, attributes.height};
    };
    if (areaOf().isEmpty())
        throw std::runtime_error("no window " + *id + " on the display");
    nlohmann::json settled = nlohmann::json::array();
    for (const auto& size : wanted) {
        const auto oldArea = areaOf();
        const auto before = SettleWatch::look(x.display, oldArea);
        const auto resized = Clock::now();
        XResizeWindow(x.display, window, static_cast<unsigned>(size[0]), static_cast<unsigned>(size[1]));
        XFlush(x.display);
        const auto watched = SettleWatch::watch(x.display, areaOf, resized, oldArea, &before);
        const auto area = areaOf();
        settled.push_back(resizeAnswer("resize:" + std::to_string(size[0]) + "," + std::to_string(size[1]),
                                       area.getWidth(), area.getHeight(), watched));
    }
    printAnswer({{"settled", settled}});
    return 0;
}

} // namespace qvlhost
