// While the window changes size, the page as it was last drawn stands in for it
// until WebKit has drawn the page at the new size.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace VX::WebViewHelper {

// The script that tells when the page has been drawn at a new size, on the channel
// "qvlFrame", and what listens to it.
extern const char* const frameScript;
void onFrameMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);

// The plug's signals: a new size keeps the picture; drawing shows it over the view.
gboolean onPlugConfigure(GtkWidget*, GdkEventConfigure* event, gpointer);
gboolean drawStandIn(GtkWidget*, cairo_t* cr, gpointer);
// The view's "draw": TRUE (not drawn) while the picture stands in over it.
gboolean skipViewUnderStandIn(GtkWidget*, cairo_t* cr, gpointer);

} // namespace VX::WebViewHelper
