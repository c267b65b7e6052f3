#pragma once
// The page's side of the editor's browser view, played by the test over the view's
// helper socket: it commits a document, calls native functions as JUCE's front-end
// library does, requests resources, and collects the events the editor emits.

#include "editor/WebBrowserComponent.h"
#include "editor/WebViewProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace QvlEditorTest {
using VX::WebViewProtocol::Message;
using VX::WebViewProtocol::MessageType;
using namespace std::chrono_literals;

inline void pump(int ms = 5) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

// Reads a JavaScript string literal (as the view writes them) starting at `pos`;
// pos is left after the closing quote.
inline std::optional<std::string> readStringLiteral(const std::string& s, std::size_t& pos)
{
    if (pos >= s.size() || (s[pos] != '"' && s[pos] != '\''))
        return std::nullopt;
    const char quote = s[pos++];
    std::string out;
    while (pos < s.size()) {
        const char c = s[pos++];
        if (c == quote)
            return out;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos >= s.size())
            return std::nullopt;
        const char e = s[pos++];
        switch (e) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            if (pos + 4 > s.size())
                return std::nullopt;
            const auto code = static_cast<juce::juce_wchar>(std::stoul(s.substr(pos, 4), nullptr, 16));
            pos += 4;
            out += juce::String::charToString(code).toStdString();
            break;
        }
        default: out.push_back(e); break;
        }
    }
    return std::nullopt;
}

struct Event {
    juce::String id;
    juce::var payload;
};

// An emitted event, from the script the view runs for it.
inline std::optional<Event> parseEmitScript(const std::string& script)
{
    static const std::string prefix = "window.__JUCE__.backend.emitByBackend(";
    if (script.rfind(prefix, 0) != 0)
        return std::nullopt;
    std::size_t pos = prefix.size();
    const auto id = readStringLiteral(script, pos);
    if (!id || script.compare(pos, 2, ", ") != 0)
        return std::nullopt;
    pos += 2;
    const auto json = readStringLiteral(script, pos);
    if (!json)
        return std::nullopt;
    return Event{juce::String::fromUTF8(id->c_str()), juce::JSON::parse(juce::String::fromUTF8(json->c_str()))};
}

class FakePage {
public:
    // The view's end of the socket, for Options::withHelperSocket.
    FakePage()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        viewSocket = sv[0];
        fd = sv[1];
    }
    ~FakePage()
    {
        if (fd >= 0)
            close(fd);
    }
    FakePage(const FakePage&) = delete;
    FakePage& operator=(const FakePage&) = delete;

    int takeViewSocket() { return std::exchange(viewSocket, -1); }

    // The view sends nothing to a page before the document exists.
    void attach(const VX::WebBrowserComponent& v)
    {
        view = &v;
        init = expect(MessageType::init);
        for (auto m = next(); m; m = next())
            if (m->type == MessageType::navigate) {
                navigate = *m;
                break;
            }
        EXPECT_FALSE(navigate.text.empty()) << "the view navigated nowhere";
        send({MessageType::loadCommitted, 0, 0, navigate.text, {}});
    }

    void send(const Message& m)
    {
        const auto bytes = VX::WebViewProtocol::encode(m);
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The next message from the view that is not an event; events are collected.
    std::optional<Message> next(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (auto m = decoder.next()) {
                if (m->type == MessageType::evaluate)
                    if (auto e = parseEmitScript(m->text); e && e->id != "__juce__complete") {
                        events.push_back(*e);
                        continue;
                    }
                return m;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            pump();
            char buffer[65536];
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                const auto n = recv(fd, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                decoder.feed(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    Message expect(MessageType type)
    {
        auto m = next();
        EXPECT_TRUE(m.has_value()) << "nothing arrived, expected type " << int(type);
        if (!m)
            return {};
        EXPECT_EQ(int(m->type), int(type));
        return *m;
    }

    // Calls a native function as the front-end library does, without waiting for its
    // result; returns the call's result id.
    int callWithoutWaiting(const juce::String& name, const juce::Array<juce::var>& params = {})
    {
        const int id = nextResultId++;
        auto* payload = new juce::DynamicObject();
        juce::var payloadHolder(payload);
        payload->setProperty("name", name);
        payload->setProperty("params", params);
        payload->setProperty("resultId", id);
        auto* message = new juce::DynamicObject();
        juce::var holder(message);
        message->setProperty("eventId", "__juce__invoke");
        message->setProperty("payload", payloadHolder);
        postFromPage(juce::JSON::toString(holder, true));
        return id;
    }

    // Calls a native function as the front-end library does and waits for its result.
    juce::var call(const juce::String& name, const juce::Array<juce::var>& params = {})
    {
        const int id = callWithoutWaiting(name, params);
        for (;;) {
            auto m = next();
            if (!m) {
                ADD_FAILURE() << "no result for " << name;
                return {};
            }
            if (m->type != MessageType::evaluate)
                continue;
            if (auto e = parseEmitScript(m->text); e && static_cast<int>(e->payload["promiseId"]) == id)
                return e->payload["result"];
        }
    }

    struct Response {
        int status = 0;
        juce::String mimeType;
        std::string body;
    };
    Response request(const juce::String& path)
    {
        const auto id = nextRequestId++;
        send({MessageType::resourceRequest, id, 0, path.toStdString(), {}});
        for (;;) {
            auto m = next();
            if (!m) {
                ADD_FAILURE() << "no response for " << path;
                return {};
            }
            if (m->type == MessageType::resourceResponse && m->id == id)
                return {static_cast<int>(m->number), juce::String::fromUTF8(m->text.c_str()), m->data};
        }
    }

    // Waits, without running the message loop, until the view has read everything
    // sent to it from the socket (it may not have handled it yet).
    bool waitUntilRead(std::chrono::milliseconds timeout = 10s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int unread = 0; ioctl(fd, SIOCOUTQ, &unread) == 0;) {
            if (unread == 0)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return false;
    }

    // Waits until the view has handled everything sent to it and everything it
    // emitted before has arrived: a call to a function nobody registered is
    // answered (with null) in order with the rest.
    void settle() { call("__settle__"); }

    // Events of one id collected since the last take, in order.
    std::vector<juce::var> take(const juce::String& id)
    {
        settle();
        std::vector<juce::var> out;
        std::vector<Event> rest;
        for (auto& e : events)
            (e.id == id ? out.push_back(e.payload) : rest.push_back(e));
        events = std::move(rest);
        return out;
    }

    Message init, navigate;

    // A message from the page's script, as text.
    void postFromPage(const juce::String& json)
    {
        send({MessageType::scriptMessage, 0, 0, (view->getMessageKey() + json).toStdString(), {}});
    }

private:
    int viewSocket = -1;
    int fd = -1;
    const VX::WebBrowserComponent* view = nullptr;
    VX::WebViewProtocol::FrameDecoder decoder;
    std::vector<Event> events;
    int nextResultId = 1;
    std::uint32_t nextRequestId = 1;
};
} // namespace QvlEditorTest
