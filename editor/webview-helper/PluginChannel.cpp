/*
 * Runs the helper's end of the socket on the GTK main loop. Bytes read by onReadable pass through
 * the decoder to handle, which acts on the web view or completes a waiting resource request. The
 * view's signals go the other way through post, which queues a frame in helper.outgoing and
 * flushes it. Apart from the watcher thread, which uses only its descriptor, the code shares the
 * global helper without locks, so it has to stay on one thread. A lost socket or a malformed frame
 * ends in quit.
 */
#include "editor/webview-helper/PluginChannel.h"

#include "editor/webview-helper/Helper.h"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VX::WebViewHelper {
using namespace VX::WebViewProtocol;

// Has to equal the detail after "::" in the signal name installUserScript connects to; otherwise
// the page's messages reach no handler.
constexpr const char* messageHandlerName = "qvlBackend";

// The plug-in has gone (or broke the protocol): leave at once, from whatever
// main-loop level this runs in, with WebKit's own processes (in the helper's process
// group, when the plug-in started it in one of its own), which would otherwise
// stay until each noticed that its connection to this one had closed.
[[noreturn]] void quit()
{
    // Signal 9 to group 0 reaches every process in the caller's group, so it is sent only when
    // this process leads that group. Otherwise it would also hit whatever started the helper.
    if (getpgrp() == getpid())
        kill(0, SIGKILL);
    // Skips exit handlers and static destructors, which could not run properly here: quit may be
    // called on the watcher thread while the main thread is still using GTK.
    _exit(0);
}

// The plug-in's end of the socket closing ends the helper at once, at any stage of
// its life: also while GTK and WebKit are still being set up, before the main loop
// that reads the socket runs (the editor may be closed as soon as it opened).
void quitWhenTheSocketCloses(int fd)
{
    std::thread([fd] {
        // Incoming data is not asked for, so it neither wakes this thread nor is consumed by it;
        // reading stays with onReadable. Hang-up ends the process even if messages are still
        // unread.
        pollfd hangUp{fd, POLLRDHUP, 0};
        for (;;) {
            const int n = poll(&hangUp, 1, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || (hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
                quit();
        }
    }).detach();
}

//==============================================================================
gboolean onWritable(gint, GIOCondition, gpointer);

// Sends what the socket takes now and leaves the rest to a write watch. If 100,000 bytes are
// queued and 60,000 go out before the socket is full, 40,000 stay in order at the front. At most
// one watch is armed, which writeWatch records.
void flush()
{
    while (!helper.outgoing.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so
        // it ends in quit below.
        const auto n = send(helper.fd, helper.outgoing.data(), helper.outgoing.size(), MSG_NOSIGNAL);
        if (n > 0) {
            helper.outgoing.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        // An interrupted send is not repeated here; the watch armed below tries again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        quit();
    }

    if (!helper.outgoing.empty() && helper.writeWatch == 0)
        helper.writeWatch = g_unix_fd_add(helper.fd, G_IO_OUT, onWritable, nullptr);
}

gboolean onWritable(gint, GIOCondition, gpointer)
{
    // Returning G_SOURCE_REMOVE ends this watch, so the field is cleared before flush. Left set,
    // it would keep flush from arming a new one, and the remaining bytes would stall.
    helper.writeWatch = 0;
    flush();
    return G_SOURCE_REMOVE;
}

// The whole frame is appended behind bytes still queued, so frames keep their order and are not
// interleaved after a partial send.
void post(MessageType type, std::string text, std::uint32_t id, std::int64_t number)
{
    Message m;
    m.type = type;
    m.id = id;
    m.number = number;
    m.text = std::move(text);
    helper.outgoing += encode(m);
    flush();
}

//==============================================================================
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!isUnderRoot(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "outside the resource root");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    const auto id = helper.nextRequestId++;
    // The added reference keeps the request alive after this handler returns; answerRequest gives
    // it up once the plug-in's answer with this id has come.
    helper.pendingRequests[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    // An empty path is sent as "/", since the protocol wants one that begins with a slash.
    post(MessageType::resourceRequest, path != nullptr && *path != 0 ? path : "/", id);
}

// Finds the request by id and finishes it with the body, status and MIME type received. The entry
// is erased first, so a second answer with the same id, like an unknown id, is ignored.
void answerRequest(Message&& m)
{
    const auto it = helper.pendingRequests.find(m.id);
    if (it == helper.pendingRequests.end())
        return;
    auto* request = it->second;
    helper.pendingRequests.erase(it);

    const auto size = static_cast<gint64>(m.data.size());
    // g_bytes_new copies the body, so the stream does not depend on m, which is gone once this
    // returns.
    auto* bytes = g_bytes_new(m.data.data(), m.data.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, size);

    const auto status = static_cast<guint>(m.number);
    webkit_uri_scheme_response_set_status(response, status,
                                          status == 200   ? "OK"
                                          : status == 404 ? "Not Found"
                                                          : nullptr);
    if (!m.text.empty())
        webkit_uri_scheme_response_set_content_type(response, m.text.c_str());

    webkit_uri_scheme_request_finish_with_response(request, response);

    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    // Releases the reference onSchemeRequest took.
    g_object_unref(request);
}

//==============================================================================
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // Handled first because a response decision is not a navigation decision, and the cast below
    // would be wrong for it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

    // A request for a new window fails this test even under the root, so it is refused and
    // reported like a foreign address. TRUE tells WebKit that the decision has been made here.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isUnderRoot(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    webkit_policy_decision_ignore(decision);
    post(MessageType::navigationRefused, uri != nullptr ? uri : "");
    return TRUE;
}

// Returning null creates no view for the new window; the plug-in is told the address instead.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer)
{
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    post(MessageType::navigationRefused, uri != nullptr ? uri : "");
    return nullptr;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED)
        post(MessageType::loadCommitted, uri != nullptr ? uri : "");
    else if (event == WEBKIT_LOAD_FINISHED)
        post(MessageType::loadFinished, uri != nullptr ? uri : "");
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
{
    post(MessageType::webProcessEnded, reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    // Only a page under the resource root may talk to the plug-in.
    if (!isUnderRoot(webkit_web_view_get_uri(helper.view)))
        return;

    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value))
        return;

    // A message larger than the plug-in takes is not passed on, only its size (the
    // page's own script sends none: this one came around it).
    char* text = jsc_value_to_string(value);
    // Counts UTF-8 bytes, the unit of the limit. A message of exactly 4,194,304 bytes still
    // passes.
    const auto size = text != nullptr ? std::strlen(text) : 0;
    if (size > maxScriptMessageSize)
        post(MessageType::scriptMessageRefused, {}, 0, static_cast<std::int64_t>(size));
    else
        post(MessageType::scriptMessage, text != nullptr ? text : "");
    g_free(text);
}

// Sends a script's outcome back under the id carried in data. For id 7 and the script "1+1", the
// answer has id 7, number 1 and text "2"; a script that throws gives number 0 and the error text.
void onEvaluated(GObject* source, GAsyncResult* result, gpointer data)
{
    const auto id = static_cast<std::uint32_t>(GPOINTER_TO_UINT(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);

    if (value == nullptr) {
        if (id != 0)
            post(MessageType::evaluateResult, error != nullptr ? error->message : "evaluation failed", id, 0);
        if (error != nullptr)
            g_error_free(error);
        return;
    }

    if (id != 0) {
        // Undefined has no JSON form, so it is reported as "null", as is a value that cannot be
        // converted.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        post(MessageType::evaluateResult, json != nullptr ? json : "null", id, 1);
        g_free(json);
    }
    g_object_unref(value);
}

//==============================================================================
void installUserScript(const std::string& source)
{
    if (source.empty())
        return;

    const char* allowList[] = {"juce://juce.backend/*", nullptr};
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(helper.content, script);
    webkit_user_script_unref(script);

    g_signal_connect(helper.content, "script-message-received::qvlBackend", G_CALLBACK(onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(helper.content, messageHandlerName);
}

void handle(Message&& m)
{
    switch (m.type) {
    case MessageType::init: installUserScript(m.text); break;
    case MessageType::navigate:
        // The plug-in's own navigations obey the same root as the page's; any other address is
        // reported back and not loaded.
        if (isUnderRoot(m.text.c_str()))
            webkit_web_view_load_uri(helper.view, m.text.c_str());
        else
            post(MessageType::navigationRefused, m.text);
        break;
    // The id travels as the callback's user data and returns in onEvaluated.
    case MessageType::evaluate:
        // A script whose result nobody waits for (the events the plug-in sends, meters
        // among them, 21 a second) is run without a callback: WebKit then sends no
        // result back from the page's process.
        webkit_web_view_evaluate_javascript(helper.view, m.text.data(), static_cast<gssize>(m.text.size()), nullptr,
                                            nullptr, nullptr, m.id != 0 ? onEvaluated : nullptr,
                                            GUINT_TO_POINTER(m.id));
        break;
    case MessageType::resourceResponse: answerRequest(std::move(m)); break;
    case MessageType::setVisible:
        if (m.number != 0)
            gtk_widget_show(GTK_WIDGET(helper.view));
        else
            gtk_widget_hide(GTK_WIDGET(helper.view));
        break;
    // Types meant for the plug-in pass the decoder but are ignored here.
    default: break;
    }
}

// Reads until the socket is empty, so the descriptor has to be non-blocking; otherwise recv would
// hold up the main loop once the data ran out.
gboolean onReadable(gint fd, GIOCondition condition, gpointer)
{
    char buffer[65536];
    for (;;) {
        const auto n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            helper.decoder.feed(buffer, static_cast<std::size_t>(n));
            // Every whole message is handled before more is read, so only an incomplete frame
            // stays buffered. Messages ahead of a malformed frame still take effect before quit.
            while (auto m = helper.decoder.next())
                handle(std::move(*m));
            if (helper.decoder.failed())
                quit();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return G_SOURCE_CONTINUE;
        quit(); // the plug-in closed its end, or the socket broke
    }
}

} // namespace VX::WebViewHelper
