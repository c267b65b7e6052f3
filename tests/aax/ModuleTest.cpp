// The built AAX module, loaded and asked for its description by a recording host.
#include <dlfcn.h>

#include <set>

#include <gtest/gtest.h>

#include "tests/aax/RecordingHost.h"

namespace {

using namespace QvlTest;

using RegisterPlugin = Result (*)(Host*, void**);
using RegisterComponent = Result (*)(Host*, std::uint32_t, void**);
using GetClassFactory = Result (*)(Host*, const void*, const void*, void**);
using HostCall = Result (*)(Host*);
using GetSdkVersion = Result (*)(std::uint64_t*);

// These names are looked up at run time with dlsym, so each must match an exported symbol exactly;
// a mangled C++ name would not be found.
constexpr const char* entryPoints[] = {"ACFGetSDKVersion", "ACFStartup",         "ACFShutdown",
                                       "ACFCanUnloadNow",  "ACFGetClassFactory", "ACFRegisterComponent",
                                       "ACFRegisterPlugin"};

// Packs four characters with the first in the highest byte, so "QVL1" gives 0x51564C31. The
// reference to an array of five accepts just a literal of four characters plus its terminator;
// another length does not compile. Going through uint8_t first keeps a negative char from
// spreading its sign bits over the other bytes.
constexpr std::uint32_t code(const char (&c)[5])
{
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

class AaxModule : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The order matters: load, start up, then
    // register. A failed assertion returns from here early, and scanResult then keeps its initial
    // -1.
    static void SetUpTestSuite()
    {
        // RTLD_NOW resolves the module's undefined functions during loading, so a missing one
        // fails here with a dlerror() text and not in a later call. RTLD_LOCAL keeps its symbols
        // out of the global scope, so they are reached through the handle.
        module = dlopen(QVL_AAX_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        // Scanned once, as a host does; the tests read the recording.
        host = new RecordingHost;
        ASSERT_EQ(entry<HostCall>("ACFStartup")(host), success);
        scanResult = entry<RegisterPlugin>("ACFRegisterPlugin")(host, &definition);
    }
    static void TearDownTestSuite()
    {
        // Shutdown is given the host, so it has to come before the delete below. After a failed
        // load there is no module to shut down.
        if (module != nullptr)
            entry<HostCall>("ACFShutdown")(host);
        delete host;
        // The module stays loaded: its framework may leave threads behind.
    }

    // The caller supplies the signature: dlsym returns an untyped pointer, so the compiler cannot
    // check F against the real function.
    template <typename F> static F entry(const char* name) { return reinterpret_cast<F>(dlsym(module, name)); }

    static const RecordedEffect& effect()
    {
        // A wrong count is reported without ending the test; with no effect at all, at(0) then
        // throws instead of reading past the end.
        EXPECT_EQ(host->effects.size(), 1u);
        return *host->effects.at(0).second;
    }

    // Static because GoogleTest builds a new fixture object for each test, while the module, the
    // host and the scan's results are shared by them.
    static inline void* module = nullptr;
    static inline RecordingHost* host = nullptr;
    static inline Result scanResult = -1;
    static inline void* definition = nullptr;
};

TEST_F(AaxModule, ExportsTheSevenEntryPoints)
{
    for (const char* name : entryPoints)
        EXPECT_NE(dlsym(module, name), nullptr) << name;
}

TEST_F(AaxModule, DescribesOneEffectWithThePluginsIdentity)
{
    ASSERT_EQ(scanResult, success);
    EXPECT_NE(definition, nullptr);
    ASSERT_EQ(host->effects.size(), 1u);
    EXPECT_EQ(host->effects[0].first, "com.velmarch.qvlmonitor");
    EXPECT_EQ(host->manufacturer, "KAVRO by Velmarch");
    // The comparison covers order and count, so the package name must have been added exactly
    // twice.
    EXPECT_EQ(host->packageNames, (std::vector<std::string>{"Quenvale Zuzuzor", "Quenvale Zuzuzor"}));
    EXPECT_EQ(host->packageVersion, 0x10000u);
    EXPECT_EQ(effect().names, std::vector<std::string>{"Quenvale Zuzuzor"});
    EXPECT_EQ(effect().categories, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(effect().resources.empty()) << "no page table";
    EXPECT_TRUE(effect().meters.empty());
    EXPECT_TRUE(host->traces.empty());
}

TEST_F(AaxModule, DeclaresEveryInputOfTwoToThirtyTwoChannelsWithStereoOut)
{
    ASSERT_EQ(scanResult, success);
    // All stem formats but mono and ambisonics of orders 5 to 7.
    const std::multiset<StemFormat> expectedInputs = {
        Stem::stereo, Stem::lcr,    Stem::lcrs,      Stem::quad,      Stem::s5_0,     Stem::s5_1,
        Stem::s6_0,   Stem::s6_1,   Stem::s7_0_sdds, Stem::s7_1_sdds, Stem::s7_0_dts, Stem::s7_1_dts,
        Stem::s7_0_2, Stem::s7_1_2, Stem::ambi1,     Stem::ambi2,     Stem::ambi3,    Stem::s5_0_2,
        Stem::s5_1_2, Stem::s5_0_4, Stem::s5_1_4,    Stem::s7_0_4,    Stem::s7_1_4,   Stem::s7_0_6,
        Stem::s7_1_6, Stem::s9_0_4, Stem::s9_1_4,    Stem::s9_0_6,    Stem::s9_1_6,   Stem::ambi4};
    // Guards the list above against a slip in editing. Multisets keep duplicates, so a format
    // declared twice in place of another would still show up in the final comparison.
    ASSERT_EQ(expectedInputs.size(), 30u);
    ASSERT_EQ(effect().components.size(), 30u);
    std::multiset<StemFormat> inputs;
    for (const auto* component : effect().components) {
        const auto& p = component->properties();
        // The keys are checked first because at() throws on a missing one. Property 51 is read as
        // the input format and 52 as the output format.
        ASSERT_TRUE(p.count(51) && p.count(52));
        inputs.insert(static_cast<StemFormat>(p.at(51)));
        EXPECT_EQ(static_cast<StemFormat>(p.at(52)), Stem::stereo);
    }
    EXPECT_EQ(inputs, expectedInputs);
}

TEST_F(AaxModule, EveryComponentCarriesThePropertiesAndDistinctIds)
{
    ASSERT_EQ(scanResult, success);
    const std::map<int, PropertyValue> fixed = {
        {11, PropertyValue(code("Vlmr"))}, {12, PropertyValue(code("QVL1"))}, {60, 1}, {151, 0}, {304, 1}, {309, 1}};
    std::set<PropertyValue> ids;
    for (const auto* component : effect().components) {
        // properties() gives an empty map unless there is exactly one processing entry, so this
        // must hold before the lookups.
        ASSERT_EQ(component->processProcs.size(), 1u);
        const auto& p = component->properties();
        for (const auto& [id, value] : fixed) {
            ASSERT_TRUE(p.count(id)) << "property " << id;
            EXPECT_EQ(p.at(id), value) << "property " << id;
        }
        EXPECT_EQ(p.count(116), 0u) << "side chain";
        ASSERT_TRUE(p.count(13) && p.count(14));
        ids.insert(p.at(13));
        ids.insert(p.at(14));
        EXPECT_TRUE(component->midiNodes.empty());
        EXPECT_TRUE(component->meters.empty());
        EXPECT_EQ(component->sideChainInputs, 0);
        EXPECT_TRUE(component->auxOutputStems.empty());
    }
    // The set drops repeats: 30 components with two ids each must leave 60 entries, and one shared
    // id would leave 59.
    EXPECT_EQ(ids.size(), 2 * effect().components.size()) << "native and AudioSuite ids all distinct";
}

TEST_F(AaxModule, WithoutAnEffectDescriptorNothingIsRegistered)
{
    // A separate host is needed, as the shared one already holds the registrations of the suite's
    // scan.
    RecordingHost refusing;
    refusing.givesDescriptor = false;
    // Starts as a non-null pointer, so the null check below proves that the module cleared it.
    void* none = &refusing;
    EXPECT_EQ(entry<RegisterPlugin>("ACFRegisterPlugin")(&refusing, &none), -20004);
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(refusing.registeredNothing());
}

TEST_F(AaxModule, TheOtherEntryPointsAnswerAsTheSdksDo)
{
    std::uint64_t version = 0;
    EXPECT_EQ(entry<GetSdkVersion>("ACFGetSDKVersion")(&version), success);
    EXPECT_NE(version >> 32, 0u);
    EXPECT_EQ(entry<GetSdkVersion>("ACFGetSDKVersion")(nullptr), errorNullArgument);

    void* out = &version;
    EXPECT_EQ(entry<RegisterComponent>("ACFRegisterComponent")(host, 0, &out), success);
    EXPECT_EQ(out, nullptr);
    // Set again because the previous call left it null, which would make the next null check pass
    // without a write.
    out = &version;
    EXPECT_EQ(entry<GetClassFactory>("ACFGetClassFactory")(host, nullptr, nullptr, &out), errorUnimplemented);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(entry<HostCall>("ACFCanUnloadNow")(host), success);
}

} // namespace
