// The browser helper: one GTK window (a GtkPlug, embedded into the editor through
// XEmbed) holding one WebKitGTK view. It talks to the plug-in over the socket it
// inherits and ends as soon as that socket closes.
//
// The view serves juce://juce.backend/ from the plug-in (every request is passed
// on and answered asynchronously), navigates nowhere else, opens no windows,
// keeps no data on disk, and accepts script messages only from pages under that
// root.

#include "editor/WebViewProtocol.h"
#include "editor/webview-helper/Helper.h"
#include "editor/x11/KeyPassing.h"
#include "editor/webview-helper/PluginChannel.h"
#include "editor/webview-helper/StandIn.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

namespace {
using namespace VX::WebViewProtocol;
using namespace VX::WebViewHelper;

// alert, confirm and prompt would open windows of their own and run a nested
// main loop; the page gets the answers of a dismissed dialog instead.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer)
{
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
}

void onEmbedded(GtkPlug* plug, gpointer)
{
    if (!gtk_plug_get_embedded(plug))
        return;
    gtk_widget_show(GTK_WIDGET(plug));
}

gboolean onPlugDelete(GtkWidget*, GdkEvent*, gpointer)
{
    return TRUE; // the window belongs to the editor; only the socket ends the helper
}

struct Arguments {
    int fd = -1;
    bool hardwareAcceleration = true;
    bool consoleToStdout = false;
    std::optional<GdkRGBA> background;
};

// "RRGGBB" as six hexadecimal digits; nothing for anything else.
std::optional<GdkRGBA> parseColour(std::string_view hex)
{
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    const auto v = std::strtoul(std::string(hex).c_str(), nullptr, 16);
    return GdkRGBA{((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, 1.0};
}

Arguments parseArguments(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a.starts_with("--socket-fd="))
            args.fd = std::atoi(argv[i] + 12);
        else if (a == "--no-gpu")
            args.hardwareAcceleration = false;
        else if (a == "--console")
            args.consoleToStdout = true;
        else if (a.starts_with("--background="))
            args.background = parseColour(a.substr(13));
    }
    return args;
}

unsigned toByte(double channel) { return static_cast<unsigned>(channel * 255.0 + 0.5); }

// Until the page draws its first frame the window shows the embedder's ground
// colour, never the theme's or the browser's default white: the view's own
// background, the plug window's style and the X window's background all have it.
void paintGround(const GdkRGBA& colour)
{
    webkit_web_view_set_background_color(helper.view, &colour);

    char css[96];
    std::snprintf(css, sizeof(css), "window { background-color: rgb(%u,%u,%u); background-image: none; }",
                  toByte(colour.red), toByte(colour.green), toByte(colour.blue));
    auto* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(helper.plug), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Whether the browser may paint with the GPU: only where there is one to use. With
// no render node (a virtual display, a server, a container) GL is Mesa's software
// rasteriser, and painting and compositing through it costs many times the CPU of
// WebKit's own painting without compositing.
bool gpuAvailable()
{
    if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
        software != nullptr && *software != 0 && std::string_view(software) != "0")
        return false;
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        if (std::string_view(name).starts_with("renderD")) {
            const auto path = std::string("/dev/dri/") + name;
            found = access(path.c_str(), R_OK | W_OK) == 0;
            if (found)
                break;
        }
    }
    g_dir_close(dir);
    return found;
}

// The warnings of the helper's libraries but WebKit's one about GTK's GL, turned off.
void quietAboutGl(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer)
{
    if (!g_str_has_prefix(message, "Disabled hardware acceleration because GTK failed to initialize GL"))
        g_log_default_handler(domain, level, message, nullptr);
}

void setWindowBackground(GtkWidget* widget, const GdkRGBA& colour)
{
    auto* window = gtk_widget_get_window(widget);
    if (window == nullptr)
        return;
    const unsigned long pixel = (toByte(colour.red) << 16) | (toByte(colour.green) << 8) | toByte(colour.blue);
    XSetWindowBackground(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), pixel);
}
} // namespace

int main(int argc, char** argv)
{
    const auto args = parseArguments(argc, argv);
    helper.fd = args.fd;
    if (helper.fd < 0 || fcntl(helper.fd, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: started without its socket\n", argv[0]);
        return 2;
    }

    // Nothing else the host may have left open reaches WebKit's processes.
    close_range(static_cast<unsigned>(helper.fd) + 1, ~0u, 0);
    fcntl(helper.fd, F_SETFD, FD_CLOEXEC);
    fcntl(helper.fd, F_SETFL, fcntl(helper.fd, F_GETFL) | O_NONBLOCK);
    std::signal(SIGPIPE, SIG_IGN);
    quitWhenTheSocketCloses(helper.fd);

    // Without the GPU, GTK needs no GL of its own: set up, it loads the software GL
    // (Mesa's llvmpipe, with a thread per core and a disk cache), which costs the
    // helper's start and, under load, much of the time the kernel takes to end it
    // when the editor closes (seconds on busy cores). WebKit then says at every start
    // that it paints without the GPU, which it was told to do anyway: that is not said.
    const bool gpu = args.hardwareAcceleration && gpuAvailable();
    if (!gpu) {
        g_setenv("GDK_GL", "disable", TRUE);
        g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING), quietAboutGl, nullptr);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
        return 3;
    }

    auto* context = webkit_web_context_new_ephemeral();
    // A memory cache (nothing is kept on disk: the context is ephemeral): without one
    // every image the page's scripts load again, and every module the preload
    // scanner found, is asked of the plug-in a second time.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(context, "juce", onSchemeRequest, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "juce");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "juce");

    auto* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, args.consoleToStdout);
    webkit_settings_set_hardware_acceleration_policy(settings, gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    helper.content = webkit_user_content_manager_new();
    helper.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                               "user-content-manager", helper.content, nullptr));

    g_signal_connect(helper.view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(helper.view, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(helper.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(helper.view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);
    g_signal_connect(helper.view, "button-press-event", G_CALLBACK(onButtonPress), nullptr);
    g_signal_connect(helper.view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
    g_signal_connect(helper.view, "key-press-event", G_CALLBACK(onKeyToPage), nullptr);
    g_signal_connect(helper.view, "key-release-event", G_CALLBACK(onKeyToPage), nullptr);
    installHelperScript(keyboardScript, "qvlKeyboard", G_CALLBACK(onKeyboardMessage));
    installHelperScript(frameScript, "qvlFrame", G_CALLBACK(onFrameMessage));

    // The plug's window exists but is shown only once the editor has embedded it:
    // shown before, it would appear on the desktop by itself for a moment.
    helper.plug = gtk_plug_new(0);
    g_signal_connect(helper.plug, "delete-event", G_CALLBACK(onPlugDelete), nullptr);
    g_signal_connect(helper.plug, "embedded", G_CALLBACK(onEmbedded), nullptr);
    g_signal_connect(helper.plug, "key-press-event", G_CALLBACK(onPlugKey), nullptr);
    g_signal_connect(helper.plug, "key-release-event", G_CALLBACK(onPlugKey), nullptr);
    g_signal_connect_after(helper.plug, "key-press-event", G_CALLBACK(onKeyUnused), nullptr);
    g_signal_connect_after(helper.plug, "key-release-event", G_CALLBACK(onKeyUnused), nullptr);
    g_signal_connect(helper.plug, "focus-out-event", G_CALLBACK(onPlugFocusOut), nullptr);
    g_signal_connect(helper.plug, "focus-in-event", G_CALLBACK(onPlugFocusIn), nullptr);
    g_signal_connect(helper.plug, "configure-event", G_CALLBACK(onPlugConfigure), nullptr);
    g_signal_connect_after(helper.plug, "draw", G_CALLBACK(drawStandIn), nullptr);
    g_signal_connect(helper.view, "draw", G_CALLBACK(skipViewUnderStandIn), nullptr);
    gtk_container_add(GTK_CONTAINER(helper.plug), GTK_WIDGET(helper.view));
    gtk_widget_grab_focus(GTK_WIDGET(helper.view));
    helper.ground = args.background;
    if (args.background)
        paintGround(*args.background);
    gtk_widget_show(GTK_WIDGET(helper.view));
    gtk_widget_realize(helper.plug);
    if (args.background)
        setWindowBackground(helper.plug, *args.background);

    g_unix_fd_add(helper.fd, G_IO_IN, onReadable, nullptr);
    post(MessageType::ready, {}, 0, static_cast<std::int64_t>(gtk_plug_get_id(GTK_PLUG(helper.plug))));

    gtk_main();
    quit();
}
