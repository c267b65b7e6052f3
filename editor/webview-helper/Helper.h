// The state the browser helper's parts share: the socket to the plug-in, the plug
// window and the view it holds; and what every part asks of the page.
#pragma once

#include "editor/WebViewProtocol.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace VX::WebViewHelper {

struct Helper {
    int fd = -1;
    std::optional<GdkRGBA> ground; // the window's colour before the page draws
    WebViewProtocol::FrameDecoder decoder;
    std::string outgoing;
    guint writeWatch = 0;

    GtkWidget* plug = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::uint32_t nextRequestId = 1;
    std::map<std::uint32_t, WebKitURISchemeRequest*> pendingRequests;
};

extern Helper helper;

// Whether the address is under the root the plug-in serves (juce://juce.backend/).
bool isUnderRoot(const char* uri);

// A script of the helper's own in every page under the resource root, from the
// document's start, with the channel `channel` on which it talks to this process.
void installHelperScript(const char* source, const char* channel, GCallback onMessage);

} // namespace VX::WebViewHelper
