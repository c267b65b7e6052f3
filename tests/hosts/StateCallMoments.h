#pragma once
// The moments around activations on the host's audio thread at which the preparation
// tests and session_bench make state calls (getState, setState) through the raw host.
#include <chrono>
#include <functional>
#include <thread>

#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace qvltest {

enum class StateCallMoment {
    idle,            // the plug-in playing and nothing else going on, right before an activation
    afterActivation, // 0 to 600 ms after the host's audio thread set up another rate and activated
    noBlockYet,      // the host stopped its blocks, set up again on another thread, sent no block yet
};

// At 48 and 192 kHz (the rates changing among four), for getState and then setState:
// `trials` rounds of an idle call and one after an activation, then `setUpAgainTrials`
// calls with no block yet. Each call is made through measure(moment, call); done(rate,
// name) follows each call's rounds.
inline void
stateCallsAroundActivations(int trials, int setUpAgainTrials,
                            const std::function<void(StateCallMoment, const std::function<void()>&)>& measure,
                            const std::function<void(double rate, const char* name)>& done)
{
    for (const double rate : {48000.0, 192000.0}) {
        const double other = rate == 48000.0 ? 44100.0 : 48000.0;
        RawHost host(pluginPath());
        host.activate(other, 512);
        host.startBlocks(256);
        host.waitBlocks(20);
        const auto state = host.save();
        const struct {
            const char* name;
            std::function<void()> call;
        } calls[] = {
            {"getState", [&] { host.save(); }},
            {"setState", [&] { host.restore(state); }},
        };
        const int moments[] = {0, 2, 5, 10, 20, 40, 80, 150, 300, 600}; // ms after the activation returned
        const double rates[] = {rate, 88200.0, other, 96000.0};
        for (const auto& c : calls) {
            for (int trial = 0; trial < trials; ++trial) {
                measure(StateCallMoment::idle, c.call);
                host.reactivateOnBlockThread(rates[trial % 4]);
                std::this_thread::sleep_for(std::chrono::milliseconds(moments[(trial / 2) % 10]));
                measure(StateCallMoment::afterActivation, c.call);
                host.waitBlocks(20);
            }
            for (int trial = 0; trial < setUpAgainTrials; ++trial) {
                host.stopBlocks();
                std::thread([&] {
                    host.deactivate();
                    host.activate(rates[trial % 4], 512);
                }).join();
                measure(StateCallMoment::noBlockYet, c.call);
                host.startBlocks(256);
                host.waitBlocks(20);
            }
            done(rate, c.name);
        }
        host.stopBlocks();
    }
}

} // namespace qvltest
