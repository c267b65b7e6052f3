/*
 * Maps a request path to the name and MIME type of an embedded resource and copies a resource's
 * stream into memory. The functions keep no state between calls apart from a constant type table.
 */
#include "editor/ResourceProvider.h"

#include <map>

namespace VX {
std::vector<std::byte> readStreamToBytes(juce::InputStream& stream)
{
    const auto total = stream.getTotalLength();
    std::vector<std::byte> bytes(total > 0 ? static_cast<std::size_t>(total) : 0u);
    stream.setPosition(0);

    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // A read takes its length as an int, so longer streams are fetched in pieces of at most 1
        // GiB.
        const auto wanted = static_cast<int>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        const auto got = stream.read(bytes.data() + filled, wanted);
        if (got < 1)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

juce::String mimeTypeForExtension(const juce::String& extension)
{
    // Built once, on the first call; the keys are lower case because the lookup lowers the
    // extension.
    static const std::map<juce::String, juce::String> types{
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
    };

    const auto it = types.find(extension.toLowerCase());
    return it != types.end() ? it->second : juce::String();
}

juce::String resourceNameForPath(const juce::String& resolvedPath)
{
    // "img/a-b.min.js" becomes "ab_min_js"; files that differ only in folder or hyphens therefore
    // share one name.
    return resolvedPath.fromLastOccurrenceOf("/", false, false).replaceCharacter('.', '_').removeCharacters("-");
}

juce::String extensionOfPath(const juce::String& resolvedPath)
{
    return resolvedPath.fromLastOccurrenceOf(".", false, false);
}
} // namespace VX
