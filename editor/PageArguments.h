#pragma once
// How the editor's native functions read what the page passes them: plain functions
// of the framework's core values, which the page-message fuzzer runs as they are.

#include <juce_core/juce_core.h>

namespace VX {
// A value from the page as an integer, truncated toward zero; values beyond the range
// of int are held at its ends and anything that is not a number reads as 0.
int pageInteger(const juce::var& value);

// Pixels, truncated toward zero and kept within int (heights of any stored value).
int toPixels(float v);

// The height a window of this ratio and these width limits is given for a stored or
// requested one: 0 (or less) asks for the default size, any other height is brought
// within what the window can take.
int windowHeightWithin(int height, float aspectRatio, int minWidth, int maxWidth);

// Parameter names one "getPluginState" call may ask for (the page asks for six). A call
// with more is refused whole, so that no call can keep the message thread for long.
constexpr int maxRequestedNames = 1024;
} // namespace VX
