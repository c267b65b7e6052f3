// The value link between the edit controller and the processor (plugin/vst3/ValueLink.h)
// through the built VST3 in a raw host: a value the host sets on the controller while
// its transport plays, which the framework's controller then leaves to a block that
// has not come yet, is in the next save, whether the host connects the two directly or
// copies their messages; a link message the controller cannot look up (a component
// gone, another module's, a forged one) changes nothing and harms nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/hosts/RawHost.h"
#include "tests/integration/HostRunner.h"

namespace {

using qvltest::RawHost;

// The Volume a save holds after the host set -9 dB on the controller while it plays,
// before a block could deliver it.
double volumeSavedBeforeTheBlock(RawHost& host)
{
    host.activate(48000.0, 512);
    host.setPlaying(true);
    host.startBlocks(256);
    host.waitBlocks(3);
    host.stopBlocks();
    host.setParameter("Volume", 0.25); // -9 dB
    return RawHost::savedValue(host.save(), "Volume");
}

// A host that copies messages keeps the controller's link to the component as one that
// delivers them directly does; a link message that is stale (a gone instance's), from
// another process or forged is ignored, and the live link stays.
TEST(ValueLink, HoldsThroughACopyingHostAndIgnoresStaleOrForeignLinks)
{
    for (const auto messages : {RawHost::Messages::direct, RawHost::Messages::copiedByHost}) {
        SCOPED_TRACE(messages == RawHost::Messages::direct ? "direct" : "copied by the host");
        RawHost host(qvltest::pluginPath(), 2, messages);
        EXPECT_NEAR(volumeSavedBeforeTheBlock(host), -9.0, 1e-3);
    }

    const std::string linkId = "QVL value link";
    std::map<std::string, std::int64_t> stale;
    {
        RawHost gone(qvltest::pluginPath(), 2, RawHost::Messages::copiedByHost);
        stale = gone.messageToController(linkId);
    }
    ASSERT_FALSE(stale.empty()) << "the host made and copied the link's message";
    RawHost host(qvltest::pluginPath(), 2, RawHost::Messages::copiedByHost);
    auto foreign = host.messageToController(linkId);
    for (auto& [name, value] : foreign)
        value ^= 0x5a5a5a5a5a5a5a5a; // another module's, in another process
    auto forged = stale;
    for (auto& [name, value] : forged)
        value = 0x10;
    for (const auto& message : {stale, foreign, forged})
        host.sendToController(linkId, message);
    EXPECT_NEAR(volumeSavedBeforeTheBlock(host), -9.0, 1e-3) << "the live link stays";
}

// A controller that never got the link (its message lost by a proxy that delivers the
// others) rounds a fraction given to a stepped parameter to the choice the processor
// plays for it, as a linked controller reads it from the processor: fractions on either
// side of each half-way point between two choices, and at the ends.
TEST(ValueLink, AnUnlinkedControllerRoundsFractionsAsTheProcessorPlaysThem)
{
    RawHost linked(qvltest::pluginPath());
    RawHost unlinked(qvltest::pluginPath(), 2, RawHost::Messages::heldByHost);
    ASSERT_FALSE(unlinked.messageToController("QVL value link").empty()) << "the component sent the link";
    unlinked.dropHeldMessages("QVL value link");
    unlinked.deliverMessages();
    for (RawHost* host : {&linked, &unlinked})
        host->activate(48000.0, 512);
    const auto stepped = linked.steppedParameters();
    ASSERT_EQ(unlinked.steppedParameters(), stepped);
    for (const auto& [title, steps] : stepped) {
        std::vector<double> fractions = {0.0, 1.0, 0.412111, 0.61, 0.97};
        for (int k = 0; k < steps; ++k)
            for (const double beside : {-0.02, 0.02})
                fractions.push_back((k + 0.5 + beside) / steps);
        for (const double fraction : fractions) {
            SCOPED_TRACE(title + " given " + std::to_string(fraction));
            linked.setParameter(title, fraction);
            unlinked.setParameter(title, fraction);
            const double played = linked.parameter(title);
            EXPECT_NEAR(played * steps, std::round(played * steps), 1e-6) << "a linked controller reads no choice";
            EXPECT_NEAR(unlinked.parameter(title), played, 1e-9) << "the unlinked controller reads another choice";
        }
    }
    for (RawHost* host : {&linked, &unlinked})
        host->deactivate();
}

// The framework's component pairs only with a live controller of this module: a forged
// number, or the real message of a controller already gone delivered late, is ignored.
// Here a proxy holds the messages of one instance while its component is sent forged
// numbers, a gone controller's and another live instance's; then it delivers the real
// ones: the two instances are paired each with its own, and both work.
TEST(Pairing, OnlyALiveControllerOfThisModuleIsTaken)
{
    const std::string pairingId = "JuceVST3EditController";
    std::map<std::string, std::int64_t> gone;
    {
        RawHost earlier(qvltest::pluginPath(), 2, RawHost::Messages::heldByHost);
        gone = earlier.messageToComponent(pairingId);
    }
    ASSERT_EQ(gone.count(pairingId), 1u) << "the framework's controller sends its address through a proxy";
    RawHost other(qvltest::pluginPath(), 2, RawHost::Messages::copiedByHost);
    const auto foreign = other.messageToComponent(pairingId);
    ASSERT_EQ(foreign.count(pairingId), 1u);

    RawHost host(qvltest::pluginPath(), 2, RawHost::Messages::heldByHost);
    const std::int64_t numbers[] = {
        1, -1, 1094795585, std::int64_t{1} << 47, gone.at(pairingId), foreign.at(pairingId)};
    for (const std::int64_t n : numbers)
        host.sendToComponent(pairingId, {{pairingId, n}});
    host.deliverMessages();
    EXPECT_NEAR(volumeSavedBeforeTheBlock(host), -9.0, 1e-3);
    EXPECT_NEAR(volumeSavedBeforeTheBlock(other), -9.0, 1e-3);
}

} // namespace
