// The keyboard between the page and the host: a click gives the page the keyboard,
// keys the page has no use for go on to the host's window in the order they came.
// (The editor's own windows around the plug are the plug-in's to watch.)
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace VX::WebViewHelper {

// The script that tells whether the page is typed into and when it has seen a key,
// on the channel "qvlKeyboard", and what listens to it.
extern const char* const keyboardScript;
void onKeyboardMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);

// The view's signals.
gboolean onButtonPress(GtkWidget* widget, GdkEventButton*, gpointer);
gboolean onKeyToPage(GtkWidget* widget, GdkEventKey* event, gpointer);

// The plug's signals.
gboolean onPlugKey(GtkWidget* plug, GdkEventKey*, gpointer);
gboolean onKeyUnused(GtkWidget* widget, GdkEventKey* event, gpointer);
gboolean onPlugFocusOut(GtkWidget* widget, GdkEventFocus*, gpointer);
gboolean onPlugFocusIn(GtkWidget* widget, GdkEventFocus*, gpointer);

// Every key event whose fate is known goes on to the host, oldest first.
void sendQueuedKeys(GtkWidget* widget);

} // namespace VX::WebViewHelper
