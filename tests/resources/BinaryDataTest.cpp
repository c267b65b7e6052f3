// The embedded-resource lookup and the generated datasets as files and as
// embedded blocks.
#include "resources/BinaryData.h"

#include "castor/bino.h"
#include "castor/hrirtools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <istream>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks the embedded resources from three sides: the dataset files in the build folder, the
// lookup by index and name, and the dataset contents as read from memory. The table below gives
// the expected name, file, rate, response length and size of each dataset, and several tests walk
// it. The lookup tests go from index to name to data and back to the file name, and also try names
// that must fail. The last test feeds each embedded block through a stream into the dataset reader
// and compares the result with the same table.
struct DatasetName {
    const char* resource;
    const char* file;
    std::uint32_t rate;
    std::uint32_t taps;
    int bytes;
};

// The order matters, since the table test compares these rows with the first ten entries index by
// index. Taps are 128 * rate / 44100 rounded up: 96000 gives 278.6, so 279. Each tap adds 70128
// bytes: the 12 more at 48000 turn 9307172 into 10148708. A change of response length therefore
// changes both columns.
const DatasetName datasets[] = {
    {"hrtf_music_hd_44100_bino", "hrtf_music_hd_44100.bino", 44100, 128, 9307172},
    {"hrtf_music_hd_48000_bino", "hrtf_music_hd_48000.bino", 48000, 140, 10148708},
    {"hrtf_music_hd_88200_bino", "hrtf_music_hd_88200.bino", 88200, 256, 18283556},
    {"hrtf_music_hd_96000_bino", "hrtf_music_hd_96000.bino", 96000, 279, 19896500},
    {"hrtf_music_hd_192000_bino", "hrtf_music_hd_192000.bino", 192000, 558, 39462212},
    {"hrtf_movie_hd_44100_bino", "hrtf_movie_hd_44100.bino", 44100, 128, 9307172},
    {"hrtf_movie_hd_48000_bino", "hrtf_movie_hd_48000.bino", 48000, 140, 10148708},
    {"hrtf_movie_hd_88200_bino", "hrtf_movie_hd_88200.bino", 88200, 256, 18283556},
    {"hrtf_movie_hd_96000_bino", "hrtf_movie_hd_96000.bino", 96000, 279, 19896500},
    {"hrtf_movie_hd_192000_bino", "hrtf_movie_hd_192000.bino", 192000, 558, 39462212},
};

TEST(BinaryData, TheBuildGeneratesEveryDatasetWithItsExactSize)
{
    const std::filesystem::path dir = std::filesystem::path(QVL_BINARY_DIR) / "resources" / "datasets";
    for (const auto& d : datasets) {
        SCOPED_TRACE(d.file);
        // Must stop the test on a missing file, because file_size throws when there is nothing to
        // measure.
        ASSERT_TRUE(std::filesystem::exists(dir / d.file));
        EXPECT_EQ(std::filesystem::file_size(dir / d.file), static_cast<std::uintmax_t>(d.bytes));
    }
}

TEST(BinaryData, TheTableHoldsTheDatasetsAndEveryPageFileInTheModulesOrder)
{
    const char* const pageFiles[] = {
        "QVL_html",
        "QVL_css",
        "VX_css",
        "Coolvetica_woff",
        "VX_js",
        "Audio_js",
        "tween_esm_js",
        "three_core_min_js",
        "three_module_min_js",
        "check_native_interop_js",
        "index_js",
        "package_json",
        "EXEPixelPerfectEdited_woff2",
        "main_js",
        "background_png",
        "led_on_png",
        "led_png",
        "kavro_svg",
        "compass_svg",
        "noise_jpg",
        "stainless_steel_jpg",
        "screen_shadow_png",
        "button_shadow_png",
        "button_shadow_active_png",
        "button_glow_png",
        "knob_shadow_png",
        "knob_ring_png",
        "scan_lines_png",
    };
    // The count is asserted first, so the two loops below cover the whole table: a surplus entry
    // at the end would otherwise go unnoticed.
    ASSERT_EQ(BinaryData::getNamedResourceCount(), 10 + static_cast<int>(std::size(pageFiles)));
    for (int i = 0; i < 10; ++i)
        EXPECT_STREQ(BinaryData::getNamedResourceName(i), datasets[i].resource);
    for (int i = 0; i < static_cast<int>(std::size(pageFiles)); ++i)
        EXPECT_STREQ(BinaryData::getNamedResourceName(10 + i), pageFiles[i]);
    // The display font is a WOFF file, the background a PNG (3838 x 2372).
    int size = 0;
    const char* font = BinaryData::getNamedResource("Coolvetica_woff", size);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(std::string(font, 4), "wOFF");
    // Read as unsigned bytes, since a PNG header stores width and height as big-endian words at
    // bytes 16 and 20. The width 3838 is 14 * 256 + 254; as a signed char the 254 would turn into
    // -2 and spoil the joined value.
    const auto* png = reinterpret_cast<const unsigned char*>(BinaryData::getNamedResource("background_png", size));
    ASSERT_NE(png, nullptr);
    // Guards the reads up to byte 23 below.
    ASSERT_GT(size, 24);
    EXPECT_EQ((png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]), 3838);
    EXPECT_EQ((png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23]), 2372);
    // One below the first index and one past the last must both give null.
    EXPECT_EQ(BinaryData::getNamedResourceName(-1), nullptr);
    EXPECT_EQ(BinaryData::getNamedResourceName(BinaryData::getNamedResourceCount()), nullptr);
}

TEST(BinaryData, ThePageModuleIsOneFileWithItsViewsJoinedIn)
{
    // main.js is joined from the page's modules: it asks for no module of its own
    // folder, only for the framework's files beside it, and still holds every view.
    int size = 0;
    const char* data = BinaryData::getNamedResource("main_js", size);
    ASSERT_NE(data, nullptr);
    // Built from pointer and size, so the search covers the whole resource and does not depend on
    // a closing zero byte.
    const std::string text(data, static_cast<std::size_t>(size));
    EXPECT_EQ(text.find("from \"./"), std::string::npos);
    EXPECT_EQ(text.find("import(\""), std::string::npos);
    EXPECT_NE(text.find("from \"../lib/js/VX.js\""), std::string::npos);
    for (const char* view :
         {"class SphereView", "class LevelMeters", "class LayoutEditor", "class RoutingTable", "class QVLPlugin"})
        EXPECT_NE(text.find(view), std::string::npos) << view;
    // The modules joined into main.js must not be embedded a second time under their own names.
    for (const char* module : {"Helpers_js", "Meters_js", "Sphere_js", "LayoutEditor_js", "RoutingTable_js"})
        EXPECT_EQ(BinaryData::getNamedResource(module, size), nullptr) << module;
}

TEST(BinaryData, EveryEntryIsFoundByItsNameWithItsFileName)
{
    for (int i = 0; i < BinaryData::getNamedResourceCount(); ++i) {
        const char* name = BinaryData::getNamedResourceName(i);
        SCOPED_TRACE(name);
        // Starts at an impossible size, so a lookup that finds the data but forgets to set the
        // size fails the next check.
        int size = -1;
        EXPECT_NE(BinaryData::getNamedResource(name, size), nullptr);
        EXPECT_GT(size, 0);
        const std::string file = BinaryData::getNamedResourceOriginalFilename(name);
        // A resource name is the file name with each dot turned into an underscore:
        // hrtf_music_hd_44100.bino becomes hrtf_music_hd_44100_bino. Other characters stay as they
        // are, so a file whose name needs more than that would fail here.
        std::string expected = file;
        for (char& c : expected)
            if (c == '.')
                c = '_';
        EXPECT_EQ(expected, name);
    }
}

TEST(BinaryData, NamesThatAreNoEntryFindNothing)
{
    // The hash of "..._bino" with its last two letters "no" equals that of "oP":
    // ('n' + 1) * 31 + ('o' - 31) = 'n' * 31 + 'o'. Only the name itself may match.
    static_assert(BinaryData::resourceHash("hrtf_music_hd_44100_bino") ==
                  BinaryData::resourceHash("hrtf_music_hd_44100_bioP"));
    const char* wrong[] = {
        "hrtf_movie_hd_48000.bino", // file name instead of resource name
        "HRTF_movie_hd_48000_bino", // case differs
        "hrtf_music_hd_22050_bino", // a rate without a dataset
        "hrtf_music_hd_44100_bioP", // equal hash, other name
        "hrtf_music_hd_44100_bino_", "", nullptr,
    };
    for (const char* name : wrong) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        // A value other than 0, so the test shows that a failed lookup resets the size itself.
        int size = 123;
        EXPECT_EQ(BinaryData::getNamedResource(name, size), nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename(name), nullptr);
    }
}

TEST(BinaryData, HashFollowsTheThirtyOneRuleWithSignedBytes)
{
    EXPECT_EQ(BinaryData::resourceHash(""), 0);
    EXPECT_EQ(BinaryData::resourceHash("a"), 97);
    // Each step multiplies the hash so far by 31 and adds the next byte: 97 * 31 + 98 = 3105.
    EXPECT_EQ(BinaryData::resourceHash("ab"), 97 * 31 + 98);
    EXPECT_EQ(BinaryData::resourceHash("\xff"), -1); // a byte above 127 counts negative
}

TEST(BinaryData, EveryEmbeddedDatasetReadsAndPassesItsChecks)
{
    for (const auto& d : datasets) {
        SCOPED_TRACE(d.resource);
        int size = 0;
        const char* data = BinaryData::getNamedResource(d.resource, size);
        ASSERT_NE(data, nullptr);
        // The size must be right before the last four bytes are read relative to it.
        ASSERT_EQ(size, d.bytes);
        std::uint32_t lastWord = 0;
        // Copied instead of read through a cast pointer, because the embedded bytes need not be
        // aligned for a 32-bit word.
        std::memcpy(&lastWord, data + size - 4, 4);
        EXPECT_EQ(lastWord, 1u);

        castor::membuf buf(data, static_cast<std::size_t>(size));
        std::istream in(&buf);
        castor::hrirtools<float> set(in);
        // The fields below mean something only after a successful read, so a bad status ends the
        // test here.
        ASSERT_EQ(set.status, 1);
        EXPECT_EQ(set.permuted, 0u);
        EXPECT_EQ(set.frequency, d.rate);
        EXPECT_EQ(set.azimut.numel(), castor::bino::shippedDirections);
        EXPECT_EQ(set.left.cols, d.taps);
        EXPECT_EQ(set.table.numel(), castor::bino::shippedCells);
        // The peak is taken over all directions of one ear. Both ears must reach 0.9 on their own,
        // so a level error in one cannot hide behind the other.
        float peakLeft = 0, peakRight = 0;
        for (float v : set.left.values)
            peakLeft = std::max(peakLeft, std::abs(v));
        for (float v : set.right.values)
            peakRight = std::max(peakRight, std::abs(v));
        EXPECT_FLOAT_EQ(peakLeft, 0.9f);
        EXPECT_FLOAT_EQ(peakRight, 0.9f);
    }
}

} // namespace
