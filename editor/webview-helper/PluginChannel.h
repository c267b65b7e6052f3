// The helper's side of the socket to the plug-in: messages out and in, the resource
// requests the plug-in answers, and the page's events it is told of.
#pragma once

#include "editor/WebViewProtocol.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>

namespace VX::WebViewHelper {

// The plug-in has gone (or broke the protocol): leave at once, from whatever
// main-loop level this runs in, with WebKit's own processes.
[[noreturn]] void quit();

// The plug-in's end of the socket closing ends the helper at once, at any stage of
// its life.
void quitWhenTheSocketCloses(int fd);

void post(WebViewProtocol::MessageType type, std::string text = {}, std::uint32_t id = 0, std::int64_t number = 0);

// The socket has something to read: every whole message in it is handled.
gboolean onReadable(gint fd, GIOCondition condition, gpointer);

// A request for a resource under juce:// goes to the plug-in, which answers it later.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer);

// The view's signals the plug-in is told of.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer);
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer);
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);

} // namespace VX::WebViewHelper
