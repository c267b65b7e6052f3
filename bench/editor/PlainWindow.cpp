// The editor benchmark's reference: the plug-in's page in a plain WebKitGTK window
// (a top-level GtkWindow, WebKit's default settings but for the GL mode), with the
// native side played by a script in the page, and the meter traffic the editor sends
// for qvl-host's noise: a "juce::draw" event every 47 ms while a signal plays, with
// levels drawn to match the plug-in's (below).
//
//   editor_reference_window [--signal silence|noise] [--channels N] [--seconds S] [--no-gpu]
//
// --no-gpu paints without GL, as the plug-in's browser helper does when it is given
// the same switch (the editor always gives it); without it WebKit chooses (GL,
// in software where there is no GPU).
//
// Page files come from disk under their embedded names (QVL_PAGE_FILES) through
// the same juce://juce.backend/ address the plug-in serves. Prints one JSON line
// when the page says it is drawn ({"drawnMs": ms since the window was created,
// "window": its X window, which the benchmark resizes}).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>

namespace {
using Clock = std::chrono::steady_clock;

// Embedded name -> file, from the build's list of page files (a file a line).
std::map<std::string, std::string> pageFiles()
{
    std::map<std::string, std::string> files;
    std::ifstream list(QVL_PAGE_FILES);
    for (std::string path; std::getline(list, path);)
        if (!path.empty())
            files[path.substr(path.rfind('/') + 1)] = path;
    return files;
}

const char* mimeType(const std::string& name)
{
    static const std::map<std::string, const char*> types{
        {"html", "text/html"}, {"css", "text/css"},   {"js", "text/javascript"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},  {"jpg", "image/jpeg"}, {"woff2", "font/woff2"},   {"json", "application/json"}};
    const auto dot = name.rfind('.');
    const auto it = dot == std::string::npos ? types.end() : types.find(name.substr(dot + 1));
    return it != types.end() ? it->second : "";
}

struct Reference {
    std::map<std::string, std::string> files = pageFiles();
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    Clock::time_point created;
    bool noise = false;
    int channels = 12;
    std::mt19937 random{3};
};

Reference ref;

void serve(WebKitURISchemeRequest* request, gpointer)
{
    // The file name decides, as in the plug-in; the root is the page.
    std::string path = webkit_uri_scheme_request_get_path(request);
    auto name = path.substr(path.rfind('/') + 1);
    if (name.empty())
        name = "QVL.html";
    const auto it = ref.files.find(name);
    gchar* data = nullptr;
    gsize size = 0;
    if (it == ref.files.end() || !g_file_get_contents(it->second.c_str(), &data, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mimeType(name));
    g_object_unref(stream);
}

// The native side as the page sees it: window.__JUCE__ with the plug-in's answers.
std::string bridgeScript(int channels)
{
    std::string s = R"JS((function () {
  const params = [
    { name: "Mode", id: 0, value: 0, unit: "", min: 0, max: 1 },
    { name: "Contour", id: 1, value: 1, unit: "", min: 0, max: 3 },
    { name: "Volume", id: 5, value: 0, unit: "dB", min: -18, max: 18 },
    { name: "Limiter", id: 3, value: 1, unit: "", min: 0, max: 1 },
    { name: "Orientation", id: 2, value: 0, unit: "deg", min: -180, max: 180 },
    { name: "Head Tracker", id: 4, value: 0, unit: "", min: 0, max: 1 },
  ];
  const answers = {
    getPluginState: () => ({ isBypassed: false, settings: {}, uiState: null, state: null, params,
      track: { name: "", numOutputChannels: 2, numInputChannels: @CHANNELS@ } }),
    setParamValue: () => "true", setSettingValue: () => "true", setUIState: () => "true",
    setState: () => "true", checkForUpdate: () => "", openProductURL: () => "",
  };
  const listeners = new Map();
  const backend = {
    addEventListener(id, fn) {
      if (!listeners.has(id)) listeners.set(id, new Set());
      listeners.get(id).add(fn);
      return [id, fn];
    },
    removeEventListener([id, fn]) { listeners.get(id)?.delete(fn); },
    emitEvent(eventId, payload) { window.__JUCE__.postMessage(JSON.stringify({ eventId, payload })); },
    emitByBackend(id, json) {
      const payload = JSON.parse(json);
      for (const fn of Array.from(listeners.get(id) || [])) fn(payload);
    },
  };
  window.__JUCE__ = {
    initialisationData: {
      __juce__platform: ["linux"], __juce__functions: Object.keys(answers),
      __juce__registeredGlobalEventIds: [], __juce__sliders: [], __juce__toggles: [], __juce__comboBoxes: [],
      vendorName: ["KAVRO by Velmarch"], productName: ["Quenvale ZUZUZOR"], productVersion: ["1.0.0"],
      productBuildNumber: ["5"], productBuildTimestamp: ["1772620535"],
    },
    postMessage(text) {
      const { eventId, payload } = JSON.parse(text);
      if (eventId === "pageDrawn") window.webkit.messageHandlers.reference.postMessage("drawn");
      if (eventId !== "__juce__invoke") return;
      const result = answers[payload.name]?.(...payload.params);
      setTimeout(() => backend.emitByBackend("__juce__complete",
        JSON.stringify({ promiseId: payload.resultId, result })), 0);
    },
    backend,
  };
})();
)JS";
    const std::string key = "@CHANNELS@";
    s.replace(s.find(key), key.size(), std::to_string(channels));
    return s;
}

void onDrawn(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer)
{
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - ref.created).count();
    std::printf("{\"drawnMs\": %.0f, \"window\": %lu}\n", ms,
                static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(ref.window))));
    std::fflush(stdout);
}

// One draw document as the editor sends it for qvl-host's noise (12 channels, each
// uniform with a peak of 0.15 / (1 + c % 4)), as read from the plug-in's documents:
// input peaks within 0.05 % of each channel's largest value; output peaks of the
// binaural mix spread about 0.80 (left, standard deviation 0.08) and 0.51 (right,
// 0.05); the limiter's light on in 3 % of the documents.
gboolean sendMeters(gpointer)
{
    if (!ref.noise)
        return G_SOURCE_CONTINUE;
    std::uniform_real_distribution<float> nearTop(0.9995f, 1.0f), chance(0.0f, 1.0f);
    std::normal_distribution<float> left(0.80f, 0.08f), right(0.51f, 0.05f);
    const auto peak = [](float v) { return std::to_string(std::clamp(v, 0.0f, 1.0f)); };
    // The meters come in the layout's order: for 12 channels (7.1.4) the host's channels
    // 0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 8, 9.
    static const int twelve[12] = {0, 1, 2, 3, 6, 7, 4, 5, 10, 11, 8, 9};
    std::string json = "{\"inPeaks\":[";
    for (int c = 0; c < 32; ++c) {
        const int input = ref.channels == 12 && c < 12 ? twelve[c] : c;
        json += (c ? "," : "") +
                std::to_string(c < ref.channels ? 0.15f / float(1 + input % 4) * nearTop(ref.random) : 0.0f);
    }
    json += "],\"outPeaks\":[" + peak(left(ref.random)) + "," + peak(right(ref.random)) +
            "],\"limiterState\":" + (chance(ref.random) < 0.03f ? "true" : "false") +
            ",\"headTracker\":{\"yaw\":0,\"pitch\":0,\"roll\":0,\"enabled\":false}}";
    const auto script = "window.__JUCE__.backend.emitByBackend(\"juce::draw\", '" + json + "');";
    webkit_web_view_evaluate_javascript(ref.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}
} // namespace

int main(int argc, char** argv)
{
    double seconds = 0.0;
    bool gl = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        const bool valued = a == "--signal" || a == "--channels" || a == "--seconds";
        if (a == "--no-gpu") {
            gl = false;
        } else if (valued && i + 1 < argc) {
            const std::string_view v(argv[++i]);
            if (a == "--signal")
                ref.noise = v == "noise";
            else if (a == "--channels")
                ref.channels = std::atoi(v.data());
            else
                seconds = std::atof(v.data());
        } else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    gtk_init(&argc, &argv);

    ref.created = Clock::now();
    auto* window = ref.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 679);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    auto* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "juce", serve, nullptr, nullptr);
    auto* content = webkit_user_content_manager_new();
    const auto bridge = bridgeScript(ref.channels);
    auto* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::reference", G_CALLBACK(onDrawn), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "reference");

    auto* settings = webkit_settings_new();
    if (!gl)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    ref.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(ref.view));
    webkit_web_view_load_uri(ref.view, "juce://juce.backend/");
    gtk_widget_show_all(window);

    g_timeout_add(47, sendMeters, nullptr);
    if (seconds > 0.0)
        g_timeout_add(
            static_cast<guint>(seconds * 1000.0),
            [](gpointer) {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    gtk_main();
    return 0;
}
