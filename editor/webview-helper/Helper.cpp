/*
 * Holds the single Helper that the process's parts share, tests addresses against the resource
 * root, and injects scripts with their message channel.
 */
#include "editor/webview-helper/Helper.h"

#include <string_view>

namespace VX::WebViewHelper {

constexpr const char* resourceRoot = "juce://juce.backend/";

Helper helper;

bool isUnderRoot(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(resourceRoot); }

void installHelperScript(const char* source, const char* channel, GCallback onMessage)
{
    const char* allowList[] = {"juce://juce.backend/*", nullptr};
    auto* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(helper.content, script);
    webkit_user_script_unref(script);
    // Connected before the channel is registered, so no message finds it without a listener.
    g_signal_connect(helper.content, ("script-message-received::" + std::string(channel)).c_str(), onMessage, nullptr);
    webkit_user_content_manager_register_script_message_handler(helper.content, channel);
}

} // namespace VX::WebViewHelper
