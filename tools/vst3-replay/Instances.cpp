/*
 * Runs several sessions of one plug-in on the same noise and measures how the left/right balance
 * of each changes once yaw messages go out. The sessions are set up one after another; then every
 * chunk passes through each in turn and is appended to that instance's own output. The balances
 * are read from the tail of these growing outputs, once before the first message and once after
 * the settling time.
 */
#include "tools/vst3-replay/Instances.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/Headless.h"
#include "tools/vst3-replay/BlockPlan.h"
#include "tools/vst3-replay/CommandLine.h"
#include "tools/vst3-replay/ControllerLink.h"
#include "tools/vst3-replay/Levels.h"
#include "tools/vst3-replay/OscSender.h"
#include "tools/vst3-replay/Session.h"
#include "tools/vst3-replay/Signal.h"
#include "tools/vst3-replay/StateFiles.h"

namespace qvlreplay {

using qvltool::Options;
using qvltool::parseInteger;

void runInstances(const Options& o, const Profile& profile, int trackerPort, nlohmann::json& answer)
{
    // The caller must have made sure that --instances is given, as its value is dereferenced here.
    const int count = (int)parseInteger(*o.get("instances"), "--instances", 1, 16);
    const int channels = (int)parseInteger(o.get("channels").value_or("2"), "--channels", 1, 64);
    const double rate = parseRate(o.get("rate").value_or("48000"));
    qvltool::checkSupportedRate(rate, "--rate");
    const double seconds = parseNumber(o.get("seconds").value_or("1"), "--seconds", 0.5, 60);
    const double settle = parseNumber(o.get("settle").value_or("1.5"), "--settle", 0.1, 60);
    const float turn = (float)parseNumber(o.get("turn").value_or("0.75"), "--turn", 0, 1);
    // At 48000 Hz a chunk is 2400 frames and a window 24000, so ten chunks fill a window. The
    // lower limit of 0.5 on --seconds gives the first measurement a full one.
    const int block = 512, chunk = (int)std::lround(0.05 * rate), window = (int)std::lround(0.5 * rate);

    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<Session>(o.positional[0], profile));
        auto& session = *sessions.back();
        // The state goes in before the --set values, so that these are applied on top of it.
        if (auto statePath = o.get("state-in"))
            session.restoreState(readBytes(*statePath));
        setParameters(session, o.all("set"));
        if (!session.arrange(channels))
            throw std::runtime_error("the plug-in refused the arrangement");
        session.activate(rate, block);
    }

    juce::AudioBuffer<float> input(channels, chunk), part;
    Signal noise;
    noise.kind = "noise";
    noise.channel = -1;
    fillSignal(input, noise);
    std::vector<juce::AudioBuffer<float>> outputs((std::size_t)count);
    BlockPlan plan = parseBlocks(std::to_string(block), 1);
    auto renderChunk = [&] {
        for (int i = 0; i < count; ++i) {
            sessions[(std::size_t)i]->render(input, part, plan, false);
            auto& out = outputs[(std::size_t)i];
            const int at = out.getNumSamples();
            // Keeps the old samples while growing by one chunk, because a window spans several
            // chunks. The copy below needs two channels and a whole chunk in part.
            out.setSize(2, at + chunk, true, true);
            for (int c = 0; c < 2; ++c)
                out.copyFrom(c, at, part, c, 0, chunk);
        }
    };
    auto balances = [&](const char* key, nlohmann::json& into) {
        for (int i = 0; i < count; ++i) {
            const auto& out = outputs[(std::size_t)i];
            const int from = std::max(0, out.getNumSamples() - window);
            // Ears at -20 and -26 dB give 6; two silent ears give 0, as both levels are then -200.
            into[(std::size_t)i][key] = levelDb(out, 0, from, window) - levelDb(out, 1, from, window);
        }
    };

    nlohmann::json each = nlohmann::json::array();
    for (int i = 0; i < count; ++i)
        each.push_back({{"instance", i}});
    for (int done = 0; done < (int)std::lround(seconds * rate); done += chunk)
        renderChunk();
    balances("before", each);

    // The angle travels over UDP and the message thread: sent again with every chunk,
    // and blocks keep coming at about real time meanwhile, as from a playing host.
    OscSender tracker(trackerPort);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    int rendered = 0;
    // Both conditions count: a short --settle still renders a full window after the first message,
    // so "after" holds no audio from before it.
    while (rendered < window || juce::Time::getMillisecondCounterHiRes() - start < settle * 1000.0) {
        tracker.send("/yaw", turn);
        renderChunk();
        rendered += chunk;
        juce::Thread::sleep(40);
    }
    balances("after", each);
    answer["instances"] = each;
    answer["trackerPort"] = trackerPort;
    // Popping from the back fixes the order of release, which the vector's own destructor does not
    // promise.
    while (!sessions.empty())
        sessions.pop_back();
}

} // namespace qvlreplay
