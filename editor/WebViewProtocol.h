#pragma once
// The message protocol between the browser view (in the plug-in) and its helper
// process (GTK + WebKitGTK) over one stream socket.
//
// Frame: a 32-bit little-endian length of the body, then the body:
//   type (u8), id (u32 LE), number (i64 LE), text length (u32 LE), text, data.
// The data part runs to the end of the body, so it may carry any bytes.
// Plain C++: the helper and the plug-in share this code.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace VX::WebViewProtocol {
enum class MessageType : std::uint8_t {
    // view -> helper
    init = 1,         // text: the user script run at document start ("" = no native integration)
    navigate,         // text: URL
    evaluate,         // id, text: script; answered by evaluateResult
    resourceResponse, // id, number: HTTP status, text: MIME type, data: body
    setVisible,       // number: 0 or 1

    // helper -> view
    ready = 64,           // number: X11 window id of the helper's plug window
    resourceRequest,      // id, text: path of the request (begins with "/")
    scriptMessage,        // text: what the page passed to window.__JUCE__.postMessage
    loadCommitted,        // text: URL
    loadFinished,         // text: URL
    navigationRefused,    // text: URL
    evaluateResult,       // id, number: 1 = success, 0 = error, text: result as JSON or error text
    webProcessEnded,      // text: reason
    scriptMessageRefused, // number: the size of a page message that was not passed on
};

struct Message {
    MessageType type{};
    std::uint32_t id = 0;
    std::int64_t number = 0;
    std::string text;
    std::string data;

    bool operator==(const Message&) const = default;
};

// Largest body accepted; a longer frame is a protocol error.
inline constexpr std::uint32_t maxBodySize = 256u * 1024u * 1024u;

// Largest message a page may pass to the plug-in (its text, in bytes). A larger one
// is refused from its size wherever it is met: the page answers its own call with a
// failure and sends nothing, the helper passes on only its size, and a frame of one
// is skipped by the decoder without being kept (scriptMessageRefused instead).
inline constexpr std::size_t maxScriptMessageSize = 4u * 1024u * 1024u;

bool isKnownType(std::uint8_t type);

// The complete frame (length prefix included).
std::string encode(const Message& message);

// Collects received bytes and splits them into messages. After a malformed or
// oversized frame it stays failed and yields nothing more. A script message larger
// than maxScriptMessageSize is not collected: its header yields scriptMessageRefused
// with its size, and its bytes are dropped as they come.
class FrameDecoder {
public:
    void feed(const char* bytes, std::size_t size);
    std::optional<Message> next();
    bool failed() const noexcept { return hasFailed; }
    // Bytes held for frames not complete yet (tests).
    std::size_t bufferedBytes() const noexcept { return buffer.size() - readPosition; }

private:
    std::string buffer;
    std::size_t readPosition = 0;
    std::size_t skipping = 0; // bytes of a refused frame still to come
    bool hasFailed = false;
};
} // namespace VX::WebViewProtocol
