#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <variant>

#include "runtime/PatcherState.h"
#include "runtime/ReadyPreset.h"
#include "tests/support/AllocCounter.h"

using GRAPH::PatcherState;
using GRAPH::ValueHolder;

TEST(PatcherState, AddKeepsTheFirstValue)
{
    PatcherState s;
    EXPECT_TRUE(s.isEmpty());
    s.add("x", 1.0);
    s.add("x", 2.0);
    EXPECT_EQ(s.getDouble("x"), 1.0);
    s.add("t", "graph");
    s.add("t", "other");
    EXPECT_STREQ(s.getString("t"), "graph");
    s.add("l", GRAPH::list{1, 2, 3});
    EXPECT_EQ(s.getList("l").size(), 3u);
    s.add("u", std::uint32_t(7));
    EXPECT_EQ(s.getUInt32("u"), 7u);
    EXPECT_EQ(s.find("u")->getType(), ValueHolder::UINT32);
    s.add("b", true);
    s.add("p", static_cast<void*>(&s));
    EXPECT_EQ(s.find("b")->getType(), ValueHolder::BOOLEAN);
    EXPECT_EQ(s.find("p")->getType(), ValueHolder::BOOLEAN);
    EXPECT_EQ(s.getPointer("p"), &s);
}

TEST(PatcherState, WrongOrMissingAlternative)
{
    PatcherState s;
    s.add("f", 0.5f);
    EXPECT_THROW(s.getDouble("f"), std::bad_variant_access);
    EXPECT_EQ(s.getFloat("f"), 0.5f); // still a float

    EXPECT_THROW(s.getDouble("missing"), std::bad_variant_access);
    EXPECT_TRUE(s.containsValue("missing")); // an empty value was inserted
    EXPECT_EQ(s.find("missing")->getType(), ValueHolder::NONE);

    const PatcherState& cs = s;
    try {
        cs.getSubState("nope");
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    EXPECT_THROW(cs.getSubState("f"), std::bad_variant_access);
    EXPECT_THROW(cs.getSubStateAt("nope", 0), std::out_of_range);
    EXPECT_THROW(cs.getSubStateAt("f", 0), std::bad_variant_access);
}

TEST(PatcherState, CreatingLookups)
{
    PatcherState s;
    s.add("d", 1.0);
    s.getSubState("d").add("value", 2.0);
    EXPECT_EQ(s.find("d")->getType(), ValueHolder::SUBSTATE);
    EXPECT_EQ(s.getSubState("d").getDouble("value"), 2.0);

    s.getSubStateAt("early", 2).add("v", 1.0);
    EXPECT_EQ(s.find("early")->getType(), ValueHolder::SUBSTATEMAP);
    EXPECT_EQ(s.find("early")->getSubStateCount(), 1u);
    EXPECT_EQ(s.find("d")->getSubStateCount(), 0u);

    // The array has no index 0: copying it fails, the visit of index 0 is missing.
    PatcherState dest;
    EXPECT_THROW(GRAPH::copyPreset(s, dest), std::out_of_range);
}

TEST(PatcherState, CopyPresetCopiesValuesAndSubStates)
{
    PatcherState src;
    src.add("__presetid", "graph");
    src.getSubState("Mode").add("value", 1.0);
    for (std::uint64_t i = 0; i < 3; ++i)
        src.getSubStateAt("__sps", i).add("value", double(i));
    src.add("i", std::int64_t(5));
    src.add("u64", std::uint64_t(9));
    GRAPH::DataBlob blob;
    blob.bytes = {1, 2, 3};
    src.add("blob", std::move(blob));

    PatcherState dst;
    dst.getSubState("Mode").add("value", 7.0); // present values win
    GRAPH::copyPreset(src, dst);
    EXPECT_FALSE(dst.containsValue("__presetid"));
    EXPECT_FALSE(dst.containsValue("i"));
    EXPECT_EQ(dst.getSubState("Mode").getDouble("value"), 7.0);
    EXPECT_EQ(dst.getUInt64("u64"), 9u);
    EXPECT_EQ(dst.find("__sps")->getSubStateCount(), 3u);
    EXPECT_EQ(dst.getSubStateAt("__sps", 2).getDouble("value"), 2.0);
    EXPECT_EQ(dst.getDataBlob("blob").bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_NE(dst.getDataBlob("blob").bytes.data(), src.getDataBlob("blob").bytes.data());

    PatcherState fresh;
    GRAPH::copyPreset(src, fresh);
    EXPECT_EQ(fresh.getSubState("Mode").getDouble("value"), 1.0);
}

TEST(PatcherState, OwnedValuesAndDummy)
{
    PatcherState s;
    GRAPH::MemoryBlock mem(static_cast<char*>(std::malloc(16)));
    s.add("m", std::move(mem));
    GRAPH::MemoryBlock taken = s.takeMemory("m");
    EXPECT_NE(taken.get(), nullptr);
    EXPECT_EQ(s.takeMemory("m").get(), nullptr); // a null is left behind

    GRAPH::DataRef ref;
    ref.requestSizeInBytes(8);
    ref.allocateIfNeeded();
    s.add("ref", std::move(ref));
    EXPECT_EQ(s.getDataRef("ref").getSizeInBytes(), 8u);

    GRAPH::DummyPreset dummy;
    EXPECT_TRUE(dummy.isEmpty());
    EXPECT_TRUE(dummy.isDummy());
    EXPECT_FALSE(s.isDummy());
}

namespace {
// A preset as a saved state brings it: values, sub-states, an array of sub-states,
// and a member stored as a number where the reader expects a sub-state.
void fillRestoredPreset(PatcherState& p)
{
    p.add("__presetid", "graph");
    p.getSubState("Volume").add("value", -6.0);
    p.getSubState("Mode").add("value", 1.0f);
    auto& sps = p.getSubState("__sps");
    sps.getSubState("uzi");
    for (std::uint64_t i = 0; i < 2; ++i)
        sps.getSubState("CONTOUR").getSubStateAt("early", i).add("value", 10.0 + i);
    sps.add("routing", 3.0);
}

// What a patcher applying the preset asks, present and missing alike, as numbers.
std::array<double, 14> readAsPatcherDoes(GRAPH::PatcherStateInterface& p)
{
    auto& sps = p.getSubState("__sps");
    auto& contour = sps.getSubState("CONTOUR");
    return {double(p.containsValue("Volume")),
            p.getSubState("Volume").getDouble("value"),
            double(p.containsValue("Head Tracker")),
            double(p.getSubState("Head Tracker").isEmpty()),
            double(sps.getSubState("uzi").isEmpty()),
            contour.getSubStateAt("early", 1).getDouble("value"),
            double(contour.getSubStateAt("early", 7).isEmpty()),
            double(contour.getSubStateAt("late", 0).isEmpty()),
            double(sps.getSubState("routing").isEmpty()),
            double(sps.getSubState("TOVIK").getSubState("p_obj-4").isEmpty()),
            double(sps.getSubState("TOVIK").getSubStateAt("voices", 3).isEmpty()),
            double(p.getSubState("Mode").containsValue("value")),
            double(p.getSubState("Mode").isEmpty()),
            double(sps.getSubState("CONTOUR").getSubStateAt("early", 0).containsValue("value"))};
}
} // namespace

// A ReadyPreset, made on the restoring thread, answers the reads a patcher makes as
// the ordinary preset does (missing keys and sub-states included) without allocating
// or freeing, so that a restored preset is applied on the audio thread without the
// heap; an ordinary preset reads present keys without allocating too.
TEST(PatcherState, ReadyPresetReadsAsTheOrdinaryOneWithoutAllocating)
{
    PatcherState ordinary;
    fillRestoredPreset(ordinary);
    PatcherState source;
    fillRestoredPreset(source);
    auto ready = GRAPH::ReadyPreset::from(source);
    EXPECT_TRUE(source.isEmpty()); // its values went over
    EXPECT_STREQ(ready->getString("__presetid"), "graph");

    std::array<double, 14> readyAnswers{};
    {
        qvltest::AllocationScope scope;
        readyAnswers = readAsPatcherDoes(*ready);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(scope.freeCount(), 0u);
    }
    EXPECT_EQ(readyAnswers, readAsPatcherDoes(ordinary));
    EXPECT_EQ(readyAnswers, readAsPatcherDoes(*ready)); // a second reading answers the same

    {
        qvltest::AllocationScope scope;
        EXPECT_EQ(ordinary.getSubState("Volume").getDouble("value"), -6.0);
        EXPECT_TRUE(ordinary.containsValue("__sps"));
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(scope.freeCount(), 0u);
    }

    // Nothing is inserted: what it lacks stays missing, a wrong kind still raises.
    EXPECT_THROW(ready->getSubState("nope").getDouble("value"), std::bad_variant_access);
    EXPECT_THROW(ready->getDouble("missing"), std::bad_variant_access);
    EXPECT_THROW(ready->getSubState("Mode").getDouble("value"), std::bad_variant_access);
    EXPECT_FALSE(ready->containsValue("missing"));
    EXPECT_FALSE(ready->containsValue("nope"));
    EXPECT_TRUE(ready->getSubState("nope").isEmpty());
    EXPECT_EQ(ready->find("__sps")->getType(), ValueHolder::SUBSTATE);
    EXPECT_EQ(ready->getSubState("__sps").getSubState("CONTOUR").getSubStateAt("early", 0).getDouble("value"), 10.0);
}
