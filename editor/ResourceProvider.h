#pragma once
// How the page's requests map to embedded resources: resource names, MIME types
// and reading a stream into a resource body. Used by the editor's resource
// provider (VX::JuceAudioEditor::getResource).

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace VX {
// The whole stream from position 0: a zero-filled vector of the stream's total
// length, filled until it is full or a read returns less than 1 byte. A stream of
// unknown length gives an empty vector.
std::vector<std::byte> readStreamToBytes(juce::InputStream& stream);

// The MIME type for a file extension (any letter case), or the empty text for one
// the page does not use.
juce::String mimeTypeForExtension(const juce::String& extension);

// The embedded resource name of a resolved request path: its file name (the text
// after the last "/"), every "." replaced by "_" and every "-" removed
// ("lib/js/tween.esm.js" -> "tween_esm_js"). Folders play no part.
juce::String resourceNameForPath(const juce::String& resolvedPath);

// The extension of a resolved request path: the text after its last "." (the
// whole path when it has none).
juce::String extensionOfPath(const juce::String& resolvedPath);
} // namespace VX
