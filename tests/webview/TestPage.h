#pragma once
// A small page served from memory through the resource provider: an HTML file,
// two ES modules of its own and the JUCE front-end library from web/node_modules.

#include "editor/WebBrowserComponent.h"

namespace VX::TestPage {
// The colour the page paints over its whole area.
inline const juce::Colour background{34, 204, 68};

// Serves the page; every path that was asked for is appended to requested (if given).
WebBrowserComponent::ResourceProvider makeProvider(juce::StringArray* requested = nullptr);

// The options the tests use: the page, native functions "add" and "echo" (echo
// also appends its argument to echoed), initialisation data, the helper.
WebBrowserComponent::Options makeOptions(const juce::File& helper, juce::StringArray* requested,
                                         juce::Array<juce::var>* echoed);

// Where the front-end library is installed; empty when the set-up script has not run.
juce::File frontEndLibraryFolder();
} // namespace VX::TestPage
