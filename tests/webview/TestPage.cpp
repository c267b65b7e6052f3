/*
 * Answers resource requests for a small test page from string literals and from the installed
 * front-end library, and builds the component options that go with it. makeOptions passes the
 * closure from makeProvider to the component; a path then yields either a resource or nullopt. The
 * page's main module calls "add" and "echo", which the lambdas here complete, and gathers its
 * observations in window.testState. The requested and echoed arrays stay the caller's and are
 * written through raw pointers, so they must outlive whatever still holds the options.
 */
#include "tests/webview/TestPage.h"

#include <cstring>

namespace VX::TestPage {
namespace {
// main.js is loaded as a module, so it runs after parsing and can find the status element. The
// page colour repeats the constant in TestPage.h; change both together.
constexpr const char* indexHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>View test</title>
<style>
  html, body { margin: 0; width: 100%; height: 100%; background: rgb(34, 204, 68); overflow: hidden; }
</style>
<script type="module" src="js/main.js"></script>
</head><body><input id="field" style="position:absolute; left:10px; top:10px; width:180px; height:24px">
<p id="status" style="margin-top:60px">loading</p></body></html>
)HTML";

// Loaded into a sandboxed frame (an origin of its own): it tries the native channel directly.
constexpr const char* frameHtml = R"HTML(<!doctype html><script>
try {
  window.webkit.messageHandlers.qvlBackend.postMessage(JSON.stringify(
    { eventId: "__juce__invoke", payload: { name: "echo", params: ["from the frame"], resultId: 99 } }));
} catch (e) {}
parent.postMessage("frame ran", "*");
</script>
)HTML";

constexpr const char* utilJs = R"JS(export const tag = "util";
)JS";

// missing.js is a path the provider does not know, so missingStatus ends as a status number or as
// the text of the fetch error. An event is pushed before its echo is awaited, so echoes can lag
// behind events.
constexpr const char* mainJs = R"JS(import { getNativeFunction, getBackendResourceAddress } from "./juce/index.js";
import { tag } from "./util.js";

const state = {
  modules: [tag, "main"],
  init: window.__JUCE__.initialisationData,
  resourceAddress: getBackendResourceAddress("x.js"),
  events: [],
  echoes: [],
  added: null,
  missingStatus: null,
  pointerDowns: 0,
};
window.addEventListener("pointerdown", () => { state.pointerDowns++; });
window.testState = state;

const add = getNativeFunction("add");
const echo = getNativeFunction("echo");
window.testEcho = echo;

window.__JUCE__.backend.addEventListener("testEvent", async (payload) => {
  state.events.push(payload);
  state.echoes.push(await echo(payload));
});

add(2, 3).then((r) => { state.added = r; });
fetch("missing.js").then((r) => { state.missingStatus = r.status; },
                         (e) => { state.missingStatus = String(e); });
document.getElementById("status").textContent = "ready";
)JS";

WebBrowserComponent::Resource text(const juce::String& body, const juce::String& mime)
{
    WebBrowserComponent::Resource r;
    const auto utf8 = body.toStdString();
    // Sized by UTF-8 bytes rather than characters, and without a terminator.
    r.data.resize(utf8.size());
    std::memcpy(r.data.data(), utf8.data(), utf8.size());
    r.mimeType = mime;
    return r;
}
} // namespace

// Only builds the path; makeProvider checks for the file itself when one is asked for.
juce::File frontEndLibraryFolder()
{
    return juce::File(QVL_SOURCE_DIR).getChildFile("web/node_modules/juce-framework-frontend-mirror");
}

WebBrowserComponent::ResourceProvider makeProvider(juce::StringArray* requested)
{
    // The count lives in the closure, hence mutable; a copied closure counts on by itself.
    return [requested, counter = 0](const juce::String& path) mutable -> std::optional<WebBrowserComponent::Resource> {
        if (requested != nullptr)
            requested->add(path);

        // A live document: every request gets a new value.
        if (path == "/live.json")
            return text("{\"count\": " + juce::String(++counter) + "}", "application/json");

        if (path == "/" || path == "/index.html")
            return text(indexHtml, "text/html");
        if (path == "/frame.html")
            return text(frameHtml, "text/html");
        if (path == "/js/main.js")
            return text(mainJs, "text/javascript");
        if (path == "/js/util.js")
            return text(utilJs, "text/javascript");
        // "/js/juce/index.js" becomes "index.js". Only these two fixed names reach the disk; a
        // file that is not installed falls through to nullopt.
        if (path == "/js/juce/index.js" || path == "/js/juce/check_native_interop.js") {
            const auto file = frontEndLibraryFolder().getChildFile(path.fromLastOccurrenceOf("/", false, false));
            if (file.existsAsFile())
                return text(file.loadFileAsString(), "text/javascript");
        }
        return std::nullopt;
    };
}

WebBrowserComponent::Options makeOptions(const juce::File& helper, juce::StringArray* requested,
                                         juce::Array<juce::var>* echoed)
{
    return WebBrowserComponent::Options{}
        .withHelperExecutable(helper)
        .withNativeIntegrationEnabled()
        .withResourceProvider(makeProvider(requested))
        .withInitialisationData("vendorName", "KAVRO by Velmarch")
        .withInitialisationData("productVersion", "1.0.0")
        .withNativeFunction("add",
                            [](const juce::Array<juce::var>& args, auto complete) {
                                complete(static_cast<double>(args[0]) + static_cast<double>(args[1]));
                            })
        .withNativeFunction("echo", [echoed](const juce::Array<juce::var>& args, auto complete) {
            // Recorded before completing, so the entry exists by the time the page sees its
            // answer.
            if (echoed != nullptr)
                echoed->add(args[0]);
            complete(args[0]);
        });
}
} // namespace VX::TestPage
