// Request paths to embedded resource names, MIME types and stream reading.
#include "editor/JuceWebBrowserComponent.h"
#include "editor/ResourceProvider.h"

#include <gtest/gtest.h>

namespace {
using VX::JuceWebBrowserComponent;

// The root is cut off the front of the path and the rest is the resource name, so "/ui/x.css"
// under "/ui/" gives "x.css". When nothing is left, or the path lacks the root, the answer is
// QVL.html.
TEST(ResourcePaths, ResolvedAgainstTheRoot)
{
    const struct {
        const char* path;
        const char* root;
        const char* resolved;
    } cases[] = {
        {"/", "/", "QVL.html"},
        {"", "/", "QVL.html"},
        {"/css/QVL.css", "/", "css/QVL.css"},
        {"/draw.json", "/", "draw.json"},
        {"/lib/js/juce/index.js", "/", "lib/js/juce/index.js"},
        {"/a/b", "", "/a/b"}, // no root: the whole path
        {"/ui/x.css", "/ui/", "x.css"},
        {"/other/x.css", "/ui/", "QVL.html"}, // root missing
    };
    for (const auto& c : cases)
        EXPECT_EQ(JuceWebBrowserComponent::resolveResourcePath(c.path, c.root), c.resolved) << c.path;
}

// Folders are dropped, dots turn into underscores and hyphens vanish, so "font/my-font.woff2"
// becomes "myfont_woff2". Since "lib/css/VX.css" and "VX.css" both give "VX_css", two embedded
// files of the same name in different folders could not be told apart by it.
TEST(ResourcePaths, NamesDependOnlyOnTheFileName)
{
    const struct {
        const char* path;
        const char* name;
        const char* extension;
    } cases[] = {
        {"css/QVL.css", "QVL_css", "css"},
        {"lib/css/VX.css", "VX_css", "css"},
        {"VX.css", "VX_css", "css"},
        {"lib/js/tween.esm.js", "tween_esm_js", "js"},
        {"img/stainless_steel.jpg", "stainless_steel_jpg", "jpg"},
        {"lib/js/juce/check_native_interop.js", "check_native_interop_js", "js"},
        {"font/my-font.woff2", "myfont_woff2", "woff2"},
        {"a.b/noextension", "noextension", "b/noextension"}, // the text after the last "."
        {"QVL.html", "QVL_html", "html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VX::resourceNameForPath(c.path), c.name) << c.path;
        EXPECT_EQ(VX::extensionOfPath(c.path), c.extension) << c.path;
    }
}

// Case does not matter, the whole extension has to match ("woff2" is known, "woff" is not), and an
// unknown one gives an empty string.
TEST(ResourcePaths, MimeTypes)
{
    const struct {
        const char* extension;
        const char* mime;
    } cases[] = {
        {"htm", "text/html"},
        {"html", "text/html"},
        {"txt", "text/plain"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"css", "text/css"},
        {"map", "application/json"},
        {"js", "text/javascript"},
        {"woff2", "font/woff2"},
        {"JS", "text/javascript"},
        {"Html", "text/html"},
        {"woff", ""},
        {"bino", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VX::mimeTypeForExtension(c.extension), c.mime) << c.extension;
}

// A stream that hands out at most a few bytes per read and may end early.
class TrickleStream : public juce::InputStream {
public:
    // The declared length is kept apart from the data, so a test can claim more bytes than there
    // are, or -1 for an unknown length.
    TrickleStream(std::string d, juce::int64 declared) : data(std::move(d)), declaredLength(declared) {}
    juce::int64 getTotalLength() override { return declaredLength; }
    bool isExhausted() override { return position >= data.size(); }
    int read(void* dest, int max) override
    {
        // position never passes data.size(), so the subtraction cannot wrap; at the end it gives 0
        // and the read returns 0.
        const auto n = std::min<std::size_t>({static_cast<std::size_t>(max), 3u, data.size() - position});
        std::memcpy(dest, data.data() + position, n);
        position += n;
        return static_cast<int>(n);
    }
    juce::int64 getPosition() override { return static_cast<juce::int64>(position); }
    bool setPosition(juce::int64 p) override
    {
        // The clamp keeps position between 0 and data.size(), which the subtraction in read relies
        // on.
        position = static_cast<std::size_t>(std::clamp<juce::int64>(p, 0, static_cast<juce::int64>(data.size())));
        return true;
    }

private:
    std::string data;
    juce::int64 declaredLength;
    std::size_t position = 0;
};

std::string asText(const std::vector<std::byte>& bytes)
{
    // The size is passed along so that zero bytes stay in the string instead of ending it.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(ResourceStreams, ReadFromTheStartUntilFullOrEnded)
{
    TrickleStream whole("0123456789", 10);
    // Starting at 7 shows that the reader goes back to the start; the ten bytes then take at least
    // four reads, 3 + 3 + 3 + 1.
    whole.setPosition(7);
    EXPECT_EQ(asText(VX::readStreamToBytes(whole)), "0123456789");

    // A stream shorter than it claims leaves zeros at the end.
    TrickleStream shortStream("abc", 5);
    EXPECT_EQ(asText(VX::readStreamToBytes(shortStream)), std::string("abc\0\0", 5));

    // Unknown length: nothing.
    TrickleStream unknown("abc", -1);
    EXPECT_TRUE(VX::readStreamToBytes(unknown).empty());
}
} // namespace
