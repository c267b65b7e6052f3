/*
 * Turns the bytes of an OSC packet into a list of messages, and tests an address pattern against
 * an address. parsePacket runs a Reader over the bytes; readElement recurses through bundles, and
 * readMessage walks the type tags to step over or read the arguments. Strings are not copied: a
 * Message's views point into the packet, so its bytes must outlive the messages. patternMatches is
 * separate from parsing: it splits both texts at '/' and leaves each pair of parts to partMatches.
 */
#include "plugin/OscPacket.h"

#include <bitset>
#include <cstring>

namespace VX::osc {
namespace {

class Reader {
public:
    Reader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}

    std::size_t remaining() const { return size - pos; }
    bool atEnd() const { return pos == size; }

    bool skip(std::size_t n)
    {
        // Comparing n with what remains, instead of adding it to pos, cannot overflow, and keeps
        // pos from passing size.
        if (n > remaining())
            return false;
        pos += n;
        return true;
    }
    bool int32(std::int32_t& v)
    {
        std::uint32_t u = 0;
        if (!uint32(u))
            return false;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool uint32(std::uint32_t& v)
    {
        if (remaining() < 4)
            return false;
        v = (std::uint32_t{data[pos]} << 24) | (std::uint32_t{data[pos + 1]} << 16) |
            (std::uint32_t{data[pos + 2]} << 8) | std::uint32_t{data[pos + 3]};
        pos += 4;
        return true;
    }
    // A NUL-terminated string padded with NULs to a multiple of four bytes.
    bool string(std::string_view& s)
    {
        const auto* start = data + pos;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(start, 0, remaining()));
        if (nul == nullptr)
            return false;
        const std::size_t length = static_cast<std::size_t>(nul - start);
        // The terminator counts, so a length of 3 takes 4 bytes and a length of 4 takes 8.
        const std::size_t padded = (length + 4) & ~std::size_t{3};
        if (padded > remaining())
            return false;
        for (std::size_t i = length; i < padded; ++i)
            if (start[i] != 0)
                return false;
        s = std::string_view(reinterpret_cast<const char*>(start), length);
        pos += padded;
        return true;
    }
    bool blob()
    {
        std::int32_t n = 0;
        // A negative count must be refused before the cast to size_t, which would turn it into a
        // huge one.
        if (!int32(n) || n < 0)
            return false;
        const std::size_t padded = (static_cast<std::size_t>(n) + 3) & ~std::size_t{3};
        return skip(padded);
    }
    // Does not test n itself: the caller must have compared it with remaining(). The reader handed
    // back ends after n bytes, so a string in it cannot run into what follows.
    Reader sub(std::size_t n)
    {
        Reader r(data + pos, n);
        pos += n;
        return r;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

bool isAddressCharacter(char c) { return c > 0x20 && c < 0x7f; }

bool readMessage(Reader& r, std::vector<Message>& out)
{
    Message m;
    if (!r.string(m.address) || m.address.empty() || m.address.front() != '/' || m.address.size() > maxAddressLength)
        return false;
    for (char c : m.address)
        if (!isAddressCharacter(c))
            return false;
    if (!r.atEnd()) {
        std::string_view tags;
        if (!r.string(tags) || tags.empty() || tags.front() != ',')
            return false;
        m.typeTags = tags.substr(1);
        int arrays = 0;
        for (std::size_t i = 0; i < m.typeTags.size(); ++i) {
            const char t = m.typeTags[i];
            switch (t) {
            case 'i':
            case 'c':
            case 'r':
            case 'm':
                if (!r.skip(4))
                    return false;
                break;
            case 'f': {
                std::uint32_t bits = 0;
                if (!r.uint32(bits))
                    return false;
                // Goes by the place in the tags: "f" fills first, while "if" and "[f" leave
                // firstIsFloat false.
                if (i == 0) {
                    float v;
                    // The bits are copied as they are, not converted as a number: 0x3F800000
                    // becomes 1.0.
                    std::memcpy(&v, &bits, sizeof v);
                    m.firstIsFloat = true;
                    m.first = v;
                }
                break;
            }
            case 'h':
            case 't':
            case 'd':
                if (!r.skip(8))
                    return false;
                break;
            case 's':
            case 'S': {
                std::string_view s;
                if (!r.string(s))
                    return false;
                break;
            }
            case 'b':
                if (!r.blob())
                    return false;
                break;
            // These tags and the brackets have no bytes in the argument data.
            case 'T':
            case 'F':
            case 'N':
            case 'I': break;
            case '[': ++arrays; break;
            case ']':
                // Failing as soon as the count drops below zero rejects "][", whose brackets would
                // add up to zero.
                if (--arrays < 0)
                    return false;
                break;
            default: return false; // unknown type: the message cannot be read on
            }
        }
        if (arrays != 0)
            return false;
    }
    // One message too many fails the whole packet instead of being left out.
    if (out.size() >= maxMessagesPerPacket)
        return false;
    out.push_back(m);
    return true;
}

bool readElement(Reader& r, std::vector<Message>& out, int depth)
{
    static constexpr char bundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0};
    // Read on a copy, so that r still stands at the address when this turns out to be a message.
    Reader peek = r;
    std::string_view first;
    if (peek.string(first) && first == std::string_view(bundleTag, 7)) {
        // The outermost bundle has depth 0, so with a limit of 8 the ninth one inside another is
        // refused.
        if (depth >= maxBundleDepth)
            return false;
        r = peek;
        if (!r.skip(8)) // time tag
            return false;
        while (!r.atEnd()) {
            std::int32_t n = 0;
            // The sign is tested before the cast, and the size before sub(), which relies on it.
            if (!r.int32(n) || n <= 0 || (n % 4) != 0 || static_cast<std::size_t>(n) > r.remaining())
                return false;
            Reader element = r.sub(static_cast<std::size_t>(n));
            if (!readElement(element, out, depth + 1))
                return false;
        }
        return true;
    }
    return readMessage(r, out);
}

// One part of a pattern against one part of an address. Every position of the pattern
// is visited once, carrying the set of address positions reached so far.
bool partMatches(std::string_view p, std::string_view a)
{
    // Positions run from 0 to a.size(), so 63 characters need all 64 bits of the set. A longer
    // address part matches nothing, not even "*".
    constexpr std::size_t maxPart = 63;
    if (a.size() > maxPart)
        return false;
    using Positions = std::bitset<maxPart + 1>;
    // reach[i] holds each k for which the first i pattern characters can match the first k of the
    // address part. For "a*c" against "abc" the sets are {0}, {1}, {1,2,3} and {3}; the last one
    // holds 3, the full length, so the part matches.
    std::vector<Positions> reach(p.size() + 1);
    reach[0].set(0);
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Positions& here = reach[i];
        const char c = p[i];
        if (c == '*') {
            Positions next;
            bool on = false;
            for (std::size_t k = 0; k <= a.size(); ++k) {
                on = on || here[k];
                if (on)
                    next.set(k);
            }
            reach[i + 1] |= next;
        } else if (c == '?') {
            for (std::size_t k = 0; k < a.size(); ++k)
                if (here[k])
                    reach[i + 1].set(k + 1);
        } else if (c == '[') {
            const auto close = p.find(']', i + 1);
            if (close == std::string_view::npos)
                return false;
            std::string_view set = p.substr(i + 1, close - i - 1);
            bool negate = !set.empty() && set.front() == '!';
            if (negate)
                set.remove_prefix(1);
            auto inSet = [&](char ch) {
                for (std::size_t k = 0; k < set.size(); ++k) {
                    // "a-c" is a range; in "a-" nothing follows the '-', so it stands for itself.
                    if (k + 2 < set.size() && set[k + 1] == '-') {
                        if (ch >= set[k] && ch <= set[k + 2])
                            return true;
                        k += 2;
                    } else if (set[k] == ch) {
                        return true;
                    }
                }
                return false;
            };
            // An empty set holds no character, so "[]" never matches and "[!]" takes any one
            // character.
            for (std::size_t k = 0; k < a.size(); ++k)
                if (here[k] && inSet(a[k]) != negate)
                    reach[close + 1].set(k + 1);
            // Positions inside the brackets are never reached.
            i = close;
        } else if (c == '{') {
            const auto close = p.find('}', i + 1);
            if (close == std::string_view::npos)
                return false;
            std::string_view alternatives = p.substr(i + 1, close - i - 1);
            while (true) {
                const auto comma = alternatives.find(',');
                const auto alt = alternatives.substr(0, comma);
                // Alternatives may differ in length, and an empty one, as in "{a,}", takes no
                // characters. The bound keeps k within a, as substr needs.
                for (std::size_t k = 0; k + alt.size() <= a.size(); ++k)
                    if (here[k] && a.substr(k, alt.size()) == alt)
                        reach[close + 1].set(k + alt.size());
                if (comma == std::string_view::npos)
                    break;
                alternatives.remove_prefix(comma + 1);
            }
            i = close;
        } else if (c == ']' || c == '}') {
            return false;
        } else {
            for (std::size_t k = 0; k < a.size(); ++k)
                if (here[k] && a[k] == c)
                    reach[i + 1].set(k + 1);
        }
    }
    return reach[p.size()][a.size()];
}

} // namespace

bool parsePacket(const std::uint8_t* data, std::size_t size, std::vector<Message>& messages)
{
    messages.clear();
    if (data == nullptr || size == 0 || size > maxPacketBytes)
        return false;
    Reader r(data, size);
    if (!readElement(r, messages, 0)) {
        // Drops the messages read before the failure, so that the caller does not get part of a
        // packet.
        messages.clear();
        return false;
    }
    return true;
}

bool patternMatches(std::string_view pattern, std::string_view address)
{
    if (pattern.empty() || address.empty() || pattern.front() != '/' || address.front() != '/')
        return false;
    pattern.remove_prefix(1);
    address.remove_prefix(1);
    while (true) {
        const auto ps = pattern.find('/');
        const auto as = address.find('/');
        if ((ps == std::string_view::npos) != (as == std::string_view::npos))
            return false;
        if (!partMatches(pattern.substr(0, ps), address.substr(0, as)))
            return false;
        if (ps == std::string_view::npos)
            return true;
        pattern.remove_prefix(ps + 1);
        address.remove_prefix(as + 1);
    }
}

} // namespace VX::osc
