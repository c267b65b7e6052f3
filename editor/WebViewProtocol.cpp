/*
 * Turns messages into length-prefixed frames and a byte stream back into messages. On the
 * receiving side, feed takes bytes in whatever pieces the socket delivers, and next is then called
 * until it yields nothing. The buffer, read position, skip count and failure flag carry the state
 * between those calls, so a frame may be split at any byte.
 */
#include "editor/WebViewProtocol.h"

#include <algorithm>
#include <type_traits>

namespace VX::WebViewProtocol {
namespace {
// Type, id, number and text length make 17 bytes, so a message with empty text and data is a frame
// of 21 with its prefix.
constexpr std::size_t headerSize = 1 + 4 + 8 + 4;

// Low byte first, whatever the host's byte order. Going through the unsigned type keeps a negative
// number's bit pattern: -2 as 64 bits becomes fe and seven ff.
template <typename Int> void putLE(std::string& out, Int value)
{
    auto v = static_cast<std::make_unsigned_t<Int>>(value);
    for (std::size_t i = 0; i < sizeof(Int); ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

// The caller guarantees sizeof(Int) readable bytes. Without the cast to unsigned char, a byte from
// 0x80 up could sign-extend over the higher ones.
template <typename Int> Int getLE(const char* p)
{
    std::make_unsigned_t<Int> v = 0;
    for (std::size_t i = 0; i < sizeof(Int); ++i)
        v |= static_cast<std::make_unsigned_t<Int>>(static_cast<unsigned char>(p[i])) << (8 * i);
    return static_cast<Int>(v);
}
} // namespace

// Accepts 1 to 5 and 64 to 72. A type added at the end of either group needs its bound moved here,
// or the decoder fails on it.
bool isKnownType(std::uint8_t type)
{
    return (type >= static_cast<std::uint8_t>(MessageType::init) &&
            type <= static_cast<std::uint8_t>(MessageType::setVisible)) ||
           (type >= static_cast<std::uint8_t>(MessageType::ready) &&
            type <= static_cast<std::uint8_t>(MessageType::scriptMessageRefused));
}

std::string encode(const Message& message)
{
    const auto bodySize = headerSize + message.text.size() + message.data.size();
    std::string out;
    out.reserve(4 + bodySize);
    putLE(out, static_cast<std::uint32_t>(bodySize));
    out.push_back(static_cast<char>(message.type));
    putLE(out, message.id);
    putLE(out, message.number);
    putLE(out, static_cast<std::uint32_t>(message.text.size()));
    out += message.text;
    out += message.data;
    return out;
}

void FrameDecoder::feed(const char* bytes, std::size_t size)
{
    if (hasFailed)
        return;

    // With 100 bytes left to skip and 150 arriving, 100 are dropped and 50 start the next frame.
    const auto dropped = std::min(size, skipping);
    skipping -= dropped;
    bytes += dropped;
    size -= dropped;
    if (size == 0)
        return;

    // Drop what has been consumed before the buffer grows again.
    if (readPosition > 0 && readPosition * 2 >= buffer.size()) {
        buffer.erase(0, readPosition);
        readPosition = 0;
    }
    buffer.append(bytes, size);
}

std::optional<Message> FrameDecoder::next()
{
    if (hasFailed)
        return std::nullopt;

    const auto available = buffer.size() - readPosition;
    if (available < 4)
        return std::nullopt;

    const char* p = buffer.data() + readPosition;
    const auto bodySize = getLE<std::uint32_t>(p);

    // This has to come before any subtraction of headerSize, which would wrap for a shorter body.
    // Failure is lasting because without a valid length the next frame's start is unknown.
    if (bodySize < headerSize || bodySize > maxBodySize) {
        hasFailed = true;
        return std::nullopt;
    }

    // A page message too large to take is refused from its size: what has come of it
    // is dropped now, the rest as it comes.
    if (available >= 5 && static_cast<std::uint8_t>(p[4]) == static_cast<std::uint8_t>(MessageType::scriptMessage) &&
        bodySize - headerSize > maxScriptMessageSize) {
        // For a body of 5,000,017 bytes with 65,536 bytes of its frame here, 4,934,485 are left to
        // skip and the reported size is 5,000,000.
        const auto here = std::min(available, 4 + static_cast<std::size_t>(bodySize));
        skipping = 4 + static_cast<std::size_t>(bodySize) - here;
        readPosition += here;
        if (readPosition == buffer.size()) {
            buffer.clear();
            readPosition = 0;
        }
        Message refused;
        refused.type = MessageType::scriptMessageRefused;
        refused.number = static_cast<std::int64_t>(bodySize - headerSize);
        return refused;
    }

    if (available < 4 + static_cast<std::size_t>(bodySize))
        return std::nullopt;

    const char* body = p + 4;
    const auto type = static_cast<std::uint8_t>(body[0]);
    // The text length sits after type, id and number: 1 + 4 + 8 = 13.
    const auto textSize = getLE<std::uint32_t>(body + 13);

    // A text length beyond the rest of the body would reach into the next frame.
    if (!isKnownType(type) || textSize > bodySize - headerSize) {
        hasFailed = true;
        return std::nullopt;
    }

    Message m;
    m.type = static_cast<MessageType>(type);
    m.id = getLE<std::uint32_t>(body + 1);
    m.number = getLE<std::int64_t>(body + 5);
    m.text.assign(body + headerSize, textSize);
    m.data.assign(body + headerSize + textSize, bodySize - headerSize - textSize);

    // Text and data are copied by now, so the buffer that body points into may be emptied.
    readPosition += 4 + bodySize;
    if (readPosition == buffer.size()) {
        buffer.clear();
        readPosition = 0;
    }
    return m;
}
} // namespace VX::WebViewProtocol
