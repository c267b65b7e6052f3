/*
 * Converts presets to JSON text and back, and pins both the exact text and the errors. The trip is
 * not lossless: number kinds collapse to double, and some values are not written or are ignored on
 * reading. Malformed input surfaces as the JSON library's own exceptions, as Base64Error for blob
 * data or as PresetError for limits set by the runtime. The last tests read lists of named
 * presets, whose entries are presets of the same form.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/PresetJson.h"

using GRAPH::PatcherState;
using GRAPH::presetFromJSONText;
using GRAPH::presetToJSONText;
using Json = GRAPH::Json;

namespace {
// Returns the library's error id when parsing throws an E, and -1 when nothing is thrown. An
// exception of another type escapes and fails the test.
template <typename E> int errorId(const std::string& text)
{
    try {
        presetFromJSONText(text);
    } catch (const E& e) {
        return e.id;
    }
    return -1;
}
} // namespace

TEST(PresetJson, ExactTexts)
{
    PatcherState s;
    s.add("__presetid", "graph");
    s.getSubState("Mode").add("value", 1.0);
    // Keys come out in byte order, so "Mode" precedes "__presetid" ('M' is 77, '_' is 95), and a
    // whole double keeps its ".0".
    EXPECT_EQ(presetToJSONText(s), R"({"Mode":{"value":1.0},"__presetid":"graph"})");

    auto contour = presetFromJSONText(R"({"Contour": {"value": 3}})");
    EXPECT_EQ(contour->getSubState("Contour").getDouble("value"), 3.0);
    EXPECT_EQ(presetToJSONText(*contour), R"({"Contour":{"value":3.0}})");

    PatcherState empty;
    EXPECT_EQ(presetToJSONText(empty), "{}");
}

TEST(PresetJson, NumberKindsListsAndArrays)
{
    PatcherState s;
    s.add("f", 0.5f);
    s.add("u", std::uint32_t(7));
    s.add("u64", std::uint64_t(1) << 40);
    // Written as null, which the reader ignores, so the key is missing after the round trip.
    s.add("empty", GRAPH::list());
    s.add("l", GRAPH::list{1, 2.5});
    // Signed 64-bit and boolean values are left out of the text, as this and the next key show.
    s.add("skipped", std::int64_t(3));
    s.add("flag", true);
    for (std::uint64_t i = 0; i < 3; ++i)
        s.getSubStateAt("voices", i).add("v", double(i));
    // The creating lookup alone makes element 0, hence the [{}] in the text.
    s.getSubStateAt("none", 0);
    // Leave an empty array: create one and then replace it by an empty map.
    s.getSubStateAt("zero", 0);
    // find gives a const pointer, so the cast is needed to empty the array in place. An array
    // without elements is left out of the text.
    std::get<std::shared_ptr<GRAPH::SubStateArray>>(const_cast<GRAPH::ValueHolder*>(s.find("zero"))->value)->clear();

    const std::string text = presetToJSONText(s);
    EXPECT_EQ(text, R"({"empty":null,"f":0.5,"l":[1.0,2.5],"none":[{}],"u":7,"u64":1099511627776,)"
                    R"("voices":[{"v":0.0},{"v":1.0},{"v":2.0}]})");

    auto back = presetFromJSONText(text);
    EXPECT_EQ(back->getDouble("f"), 0.5);
    // The text does not record the number kind: a uint32 or a float comes back as a double, and
    // getUInt32 would no longer match.
    EXPECT_EQ(back->getDouble("u"), 7.0);
    EXPECT_FALSE(back->containsValue("empty"));
    EXPECT_EQ(back->getList("l")[1], 2.5);
    EXPECT_EQ(back->find("voices")->getSubStateCount(), 3u);
    EXPECT_EQ(back->getSubStateAt("voices", 2).getDouble("v"), 2.0);
}

TEST(PresetJson, BlobRoundTrip)
{
    PatcherState s;
    GRAPH::DataBlob blob;
    blob.type = {GRAPH::DataType::Float32AudioBuffer, 2, 48000.0};
    blob.bytes = {1, 2, 3, 4};
    s.add("buf", std::move(blob));
    const std::string text = presetToJSONText(s);
    // Four bytes make one full group of three plus one left over, hence the two padding
    // characters.
    EXPECT_EQ(
        text,
        R"({"buf":{"binary":true,"data":"AQIDBA==","type":{"channels":2,"samplerate":48000.0,"type":"Float32AudioBuffer"}}})");
    auto back = presetFromJSONText(text);
    const GRAPH::DataBlob& b = back->getDataBlob("buf");
    EXPECT_EQ(b.type.type, GRAPH::DataType::Float32AudioBuffer);
    EXPECT_EQ(b.type.channels, 2u);
    EXPECT_EQ(b.type.samplerate, 48000.0);
    EXPECT_EQ(b.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // Without "data" the blob is empty, and a TypedArray needs neither channels nor samplerate.
    auto typed = presetFromJSONText(R"({"b":{"binary":true,"type":{"type":"TypedArray"}}})");
    EXPECT_EQ(typed->getDataBlob("b").type.type, GRAPH::DataType::TypedArray);
    EXPECT_EQ(typed->getDataBlob("b").size(), 0u);
    // "binary" not true: an ordinary sub-state.
    auto plain = presetFromJSONText(R"({"b":{"binary":false,"x":1}})");
    EXPECT_EQ(plain->getSubState("b").getDouble("x"), 1.0);
}

TEST(PresetJson, ErrorsAreTypedExceptions)
{
    using nlohmann::json;
    EXPECT_EQ(errorId<json::parse_error>(""), 101);
    EXPECT_EQ(errorId<json::parse_error>("{\"a\":1,}"), 101);
    EXPECT_EQ(errorId<json::parse_error>("{/*c*/}"), 101);
    // A preset's members need keys, and asking for the key of a number or an array element raises
    // 207. null and [] have no elements to visit, so they give an empty preset instead.
    EXPECT_EQ(errorId<json::invalid_iterator>("5"), 207);
    EXPECT_EQ(errorId<json::invalid_iterator>("[1]"), 207);
    // The first element decides: a number makes this a list, and the later text then fails to
    // convert. An array that starts with text is ignored as a whole.
    EXPECT_EQ(errorId<json::type_error>(R"({"a":[1,"x"]})"), 302);
    EXPECT_EQ(errorId<json::type_error>(R"({"b":{"binary":true,"type":{}}})"), 302);
    // An audio buffer type needs its channel count as well as the samplerate.
    EXPECT_EQ(errorId<json::type_error>(R"({"b":{"binary":true,"type":{"type":"Float64AudioBuffer","samplerate":1}}})"),
              302);
    EXPECT_THROW(presetFromJSONText(R"({"b":{"binary":true,"data":"AQID BA=="}})"), GRAPH::Base64Error);
    EXPECT_THROW(presetFromJSONText(R"({"b":{"binary":true,"data":"AQIDBA"}})"), GRAPH::Base64Error);

    // Out-of-range channel counts never reach an unchecked conversion.
    for (const char* channels : {"-1", "-0.5", "1e300", "18446744073709551616.0"})
        EXPECT_THROW(
            presetFromJSONText(
                std::string(R"({"b":{"binary":true,"type":{"type":"Float32AudioBuffer","samplerate":1,"channels":)") +
                channels + "}}}"),
            GRAPH::PresetError)
            << channels;
    auto truncated = presetFromJSONText(
        R"({"b":{"binary":true,"type":{"type":"Float32AudioBuffer","samplerate":1,"channels":2.7}}})");
    EXPECT_EQ(truncated->getDataBlob("b").type.channels, 2u);

    PatcherState bad;
    bad.add("t", "\xff");
    // A lone 0xFF is not valid UTF-8, which the library rejects when writing. errorId covers only
    // parsing, so the lambda catches this one.
    EXPECT_EQ(
        [&] {
            try {
                presetToJSONText(bad);
            } catch (const json::type_error& e) {
                return e.id;
            }
            return -1;
        }(),
        316);
}

TEST(PresetJson, IgnoredValues)
{
    auto s = presetFromJSONText(R"({"a":["x",1],"b":true,"c":null,"d":[],"e":"txt"})");
    EXPECT_FALSE(s->containsValue("a"));
    EXPECT_FALSE(s->containsValue("b"));
    EXPECT_FALSE(s->containsValue("c"));
    EXPECT_FALSE(s->containsValue("d"));
    EXPECT_STREQ(s->getString("e"), "txt");
    EXPECT_TRUE(presetFromJSONText("null")->isEmpty());
    EXPECT_TRUE(presetFromJSONText("[]")->isEmpty());
}

TEST(PresetJson, DepthLimit)
{
    // Builds depth - 1 wrappers around one innermost object, so the argument is the number of
    // nested objects; 64 is the deepest accepted.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 1; i < depth; ++i)
            text += "{\"s\":";
        text += "{\"v\":1}";
        for (int i = 1; i < depth; ++i)
            text += "}";
        return text;
    };
    EXPECT_NO_THROW(presetFromJSONText(nested(64)));
    EXPECT_THROW(presetFromJSONText(nested(65)), GRAPH::PresetError);
    // Far too deep for any recursion: refused before parsing, brackets in strings ignored.
    EXPECT_THROW(presetFromJSONText(std::string(1000000, '[')), GRAPH::PresetError);
    // 100 braces would exceed the limit if the scan counted those inside strings.
    EXPECT_NO_THROW(presetFromJSONText("{\"s\":\"" + std::string(100, '{') + "\"}"));
    EXPECT_THROW(GRAPH::PresetList(std::string(100000, '[')), GRAPH::PresetError);

    // A JSON value built in memory is checked too.
    Json deep = {{"v", 1}};
    // 70 wrappers around the first object make 71 levels. This entry point takes a value, not
    // text, so the scan before parsing cannot catch it.
    for (int i = 0; i < 70; ++i)
        deep = Json{{"s", deep}};
    PatcherState s;
    EXPECT_THROW(GRAPH::presetFromJSON(deep, s), GRAPH::PresetError);

    // And so is a state built in code.
    PatcherState root;
    GRAPH::PatcherStateInterface* node = &root;
    // Each lookup creates the missing child, giving 71 levels with the root.
    for (int i = 0; i < 70; ++i)
        node = &node->getSubState("s");
    EXPECT_THROW(presetToJSONText(root), GRAPH::PresetError);
}

TEST(NamedPresets, ListAndIndices)
{
    const char* text = R"([{"name":"untitled","preset":{"Mode":{"value":1}}},"skip",{"name":"bare"}])";
    GRAPH::PresetList presets(text);
    // The text entry is passed over and takes no index, so "bare" follows at 1.
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets.presetNameAtIndex(0), "untitled");
    EXPECT_EQ(presets.presetNameAtIndex(1), "bare");
    EXPECT_EQ(presets.presetNameAtIndex(2), "");
    EXPECT_EQ(presets.presetAtIndex(2), nullptr);
    auto p = presets.presetAtIndex(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getSubState("Mode").getDouble("value"), 1.0);
    // An entry without "preset" yields an empty preset; null is kept for an index out of range.
    EXPECT_TRUE(presets.presetAtIndex(1)->isEmpty());

    std::vector<GRAPH::SharedNamedPreset> partial;
    EXPECT_THROW(GRAPH::namedPresetsFromJSONText(R"([{"name":"a"},{"preset":{}}])", partial),
                 nlohmann::json::type_error);
    // Entries are appended as they are read, so those before the one lacking a name stay in the
    // vector after the throw.
    EXPECT_EQ(partial.size(), 1u);

    // An object's member values are visited; a single object value is itself the entry.
    std::vector<GRAPH::SharedNamedPreset> fromObject;
    GRAPH::namedPresetsFromJSONText(R"({"a":{"name":"x","preset":{}},"b":3})", fromObject);
    ASSERT_EQ(fromObject.size(), 1u);
    // The name comes from the entry's "name" member, not from the key "a"; the number under "b" is
    // skipped.
    EXPECT_EQ(fromObject[0]->name, "x");
    EXPECT_EQ(GRAPH::PresetList("null").size(), 0u);
    EXPECT_THROW(GRAPH::PresetList(""), nlohmann::json::parse_error);
}
