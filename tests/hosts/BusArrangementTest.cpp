// What setBusArrangements answers through the built VST3 in a raw host: accepted means
// taken as given (the host then sets up with what it asked for); otherwise the host asks
// the plug-in what it has (getBusArrangement) and the plug-in keeps that.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;
namespace Arr = Steinberg::Vst::SpeakerArr;

// An arrangement the plug-in can take is accepted as given; any other (a missing input
// or output arrangement, a bus it has not, one input channel) is refused and leaves the
// buses as they were.
TEST(BusArrangements, AcceptedOnlyAsGivenAndOtherwiseKeptAsTheyWere)
{
    struct Case {
        const char* what;
        std::vector<Steinberg::Vst::SpeakerArrangement> ins, outs;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"2 in, no output arrangement", {Arr::kStereo}, {}, false},
        {"no input arrangement, stereo out", {}, {Arr::kStereo}, false},
        {"a second output bus the plug-in has not", {Arr::kStereo}, {Arr::kStereo, Arr::kStereo}, false},
        {"one input channel", {Arr::kMono}, {Arr::kStereo}, false},
        {"6 in, stereo out", {Arr::k51}, {Arr::kStereo}, true},
        {"stereo in, mono out (the output is not checked)", {Arr::kStereo}, {Arr::kMono}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawHost host(qvltest::pluginPath()); // stereo in, stereo out
        const int answer = host.setBusArrangements(c.ins, c.outs);
        EXPECT_EQ(answer == Steinberg::kResultTrue, c.accepted);
        const bool expectGiven = c.accepted;
        EXPECT_EQ(host.busArrangement(true, 0), expectGiven ? c.ins[0] : Arr::kStereo);
        EXPECT_EQ(host.busArrangement(false, 0), expectGiven ? c.outs[0] : Arr::kStereo);
    }
}

} // namespace
