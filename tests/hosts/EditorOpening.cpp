/*
 * Takes three snapshots of a playing host's running counters and turns their differences into
 * figures for two spans, one without the editor and one from just before it is attached. The
 * snapshots also serve as indices into the per-block lists, which are fetched once the block
 * thread has been told to stop. The display connection and parent window are made before the
 * editor view and outlast it.
 */
#include "tests/hosts/EditorOpening.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/hosts/RawHost.h"

namespace qvltest {

namespace {

// The block thread's figures between two moments.
struct Span {
    // Running totals at one moment; the block count is also the index of the next block to run.
    long firstBlock = 0, thread = 0;
};

Span markSpan(const RawHost& host) { return {host.blocks(), host.blockThreadFaults()}; }

} // namespace

nlohmann::json measureEditorOpening(const std::string& bundle, int channels, double rate, int block,
                                    std::chrono::milliseconds settle, std::chrono::milliseconds window)
{
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return {{"error", "no display"}};
    const ::Window parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(display, parent);
    // Waits until the server has handled the requests above, so the window exists before its id is
    // handed to the editor.
    XSync(display, False);

    RawHost host(bundle, channels);
    host.setRealTimeBlocks(true);
    host.activate(rate, block);
    host.startBlocks(block, true);
    std::this_thread::sleep_for(settle);

    const Span without = markSpan(host);
    std::this_thread::sleep_for(window);
    // Taken before the attach call, so faults during the view's creation count in the second span,
    // which lasts that call plus `window`.
    const Span opening = markSpan(host);
    const bool attached = host.attachEditorView(parent);
    std::this_thread::sleep_for(window);
    const Span end = markSpan(host);

    host.resizeEditorView(640, 480);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    host.closeEditorView();
    host.stopBlocks();

    const auto faults = host.pageFaultsPerBlock();
    const auto micros = host.processMicrosPerBlock();
    nlohmann::json answer{{"realTime", host.realTimeBlocksRun()},
                          {"attached", attached},
                          {"childProcessesRefused", RawHost::moduleCount("childProcessesRefused")}};
    // The blocks before: those right after the activation.
    const auto settling = std::min<std::size_t>(static_cast<std::size_t>(without.firstBlock), faults.size());
    // The cap on `settling` keeps the end iterator within the list.
    answer["settlingFaults"] = std::vector<int>(faults.begin(), faults.begin() + static_cast<long>(settling));
    // Spans are half open: snapshots at 100, 150 and 210 blocks give indices 100 to 149, then 150
    // to 209.
    for (const auto& [from, to] : {std::pair{without, opening}, std::pair{opening, end}}) {
        long processFaults = 0, faultedBlocks = 0;
        int longest = 0;
        for (long k = from.firstBlock; k < to.firstBlock; ++k) {
            const auto i = static_cast<std::size_t>(k);
            processFaults += faults[i];
            faultedBlocks += faults[i] > 0;
            longest = std::max(longest, micros[i]);
        }
        answer["blocks"].push_back(to.firstBlock - from.firstBlock);
        answer["threadFaults"].push_back(to.thread - from.thread);
        answer["processFaults"].push_back(processFaults);
        answer["faultedBlocks"].push_back(faultedBlocks);
        answer["longestMs"].push_back(longest / 1000.0);
    }
    host.deactivate();
    XDestroyWindow(display, parent);
    XCloseDisplay(display);
    return answer;
}

} // namespace qvltest
