#include "editor/webview-helper/StandIn.h"

#include "editor/webview-helper/Helper.h"

#include <algorithm>
#include <string>

namespace VX::WebViewHelper {

// While the window changes size, the page as it was last drawn stands in for it,
// where it was, unchanged (neither stretched nor moved), on the ground colour where a
// grown window gained room, until WebKit has drawn the page at the new size. Without
// it the window would show what WebKit draws meanwhile: the page laid out half-way
// for the new size (its scripts size it after the resize event), or a flat ground for
// as long as WebKit takes to lay out and paint the page anew. The page tells when it
// has been drawn at a new size (the script below, after the rendering update that
// followed its resize event); the picture WebKit made in that update reaches this
// process before the page's message does.
struct StandIn {
    cairo_surface_t* picture = nullptr; // the page as the view showed it
    guint expiry = 0;
};

StandIn standIn;

// No picture smaller than this stands in (the view starts at one pixel).
constexpr int standInMinimumSide = 32;
// How long a picture stands in at most when the page says nothing (it is not
// loaded yet, or hangs): after this, what WebKit has is shown.
constexpr guint standInLimitMs = 5000;

void releaseSurface(cairo_surface_t*& surface)
{
    if (surface != nullptr)
        cairo_surface_destroy(surface);
    surface = nullptr;
}

void dropStandIn()
{
    if (standIn.expiry != 0)
        g_source_remove(standIn.expiry);
    standIn.expiry = 0;
    if (standIn.picture == nullptr)
        return;
    releaseSurface(standIn.picture);
    gtk_widget_queue_draw(helper.plug);
}

gboolean onStandInExpired(gpointer)
{
    standIn.expiry = 0;
    dropStandIn();
    return G_SOURCE_REMOVE;
}

// The picture is kept where the window's are (on the X server): copying the view's
// picture, and copying it back wherever the view draws, costs the server a copy.
cairo_surface_t* windowSurface(int width, int height)
{
    return gdk_window_create_similar_surface(gtk_widget_get_window(helper.plug), CAIRO_CONTENT_COLOR, width, height);
}

// The plug's window is given a new size: the picture the view shows now (the page at
// the old size) is kept to stand in, unless one already does (the size changed again
// before the page was drawn at the last one).
gboolean onPlugConfigure(GtkWidget*, GdkEventConfigure* event, gpointer)
{
    auto* view = GTK_WIDGET(helper.view);
    const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    if (event->width == width && event->height == height)
        return FALSE;
    if (standIn.picture == nullptr) {
        if (width < standInMinimumSide || height < standInMinimumSide || !gtk_widget_get_mapped(view))
            return FALSE;
        // Only as much of it as the window shows at its new size (a window made smaller
        // cuts it at its new edges): the copy of the largest page would cost the X server
        // three times the copy of the default one.
        // (Drawn before it stands in: while one does, the view does not draw.)
        auto* picture = windowSurface(std::min(width, event->width), std::min(height, event->height));
        auto* cr = cairo_create(picture);
        if (helper.ground) {
            gdk_cairo_set_source_rgba(cr, &*helper.ground);
            cairo_paint(cr);
        }
        gtk_widget_draw(view, cr);
        cairo_destroy(cr);
        standIn.picture = picture;
    }
    if (standIn.expiry != 0)
        g_source_remove(standIn.expiry);
    standIn.expiry = g_timeout_add(standInLimitMs, onStandInExpired, nullptr);
    return FALSE;
}

// The view's drawing, skipped while a picture stands in over all of it, where WebKit
// paints without compositing: each of its updates meanwhile would otherwise be copied
// to the window (some 20 ms for the largest page on a busy machine) only to be covered,
// delaying the update that ends the stand-in. (With compositing the view draws on:
// WebKit may wait for its frames to be shown before it renders the next one.)
gboolean skipViewUnderStandIn(GtkWidget*, cairo_t*, gpointer)
{
    return standIn.picture != nullptr &&
           webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(helper.view)) ==
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// Drawn over the view (after it) while a picture stands in.
gboolean drawStandIn(GtkWidget*, cairo_t* cr, gpointer)
{
    if (standIn.picture == nullptr)
        return FALSE;
    if (helper.ground) {
        gdk_cairo_set_source_rgba(cr, &*helper.ground);
        cairo_paint(cr);
    }
    cairo_set_source_surface(cr, standIn.picture, 0, 0);
    cairo_paint(cr);
    return FALSE;
}

const char* const frameScript = R"JS((function () {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvlFrame;
  if (!channel)
    return;
  window.addEventListener("resize", () => requestAnimationFrame(() => setTimeout(() => {
    channel.postMessage(window.innerWidth + "x" + window.innerHeight);
  }, 0)));
})();
)JS";

// The page has been drawn at the size it names: once that is the view's size, WebKit
// has the picture, and it is shown.
void onFrameMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    if (standIn.picture == nullptr || !isUnderRoot(webkit_web_view_get_uri(helper.view)))
        return;
    char* said = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const auto size = std::to_string(gtk_widget_get_allocated_width(GTK_WIDGET(helper.view))) + "x" +
                      std::to_string(gtk_widget_get_allocated_height(GTK_WIDGET(helper.view)));
    const bool current = said != nullptr && size == said;
    g_free(said);
    if (!current)
        return;
    dropStandIn();
    // The page is shown now, not at the window's next frame (up to a refresh interval
    // later: its last one drew the stand-in over WebKit's new picture a moment ago).
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(gtk_widget_get_window(helper.plug), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

} // namespace VX::WebViewHelper
