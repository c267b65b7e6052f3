/*
 * Builds framework values from JSON text while the text is read, and inspects finished values for
 * the number they stand for or how deeply they nest. nlohmann's parser drives the builder through
 * callbacks, and a callback that returns false stops the parse, which the caller sees as an empty
 * result. Containers still being filled wait on a stack, and each is handed to its parent when it
 * closes. The limits are checked along the way, so an oversized text is dropped at the first
 * excess rather than after it is built.
 */
#include "plugin/StrictJson.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

namespace VX {
namespace {

// Builds the values as the parser reports them, with an explicit stack.
class VarBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    VarBuilder(int depthLimit, int valueLimit) : maxDepth(depthLimit), maxValues(valueLimit) {}

    bool null() override { return add(juce::var()); }
    bool boolean(bool v) override { return add(juce::var(v)); }
    bool number_integer(number_integer_t v) override
    {
        // As the framework: an int when the magnitude fits in 31 bits, else a 64-bit int.
        const bool small = v > -(std::int64_t{1} << 31) && v < (std::int64_t{1} << 31);
        // Both bounds are exclusive: -2147483647 becomes an int, while -2147483648 becomes a
        // 64-bit one although an int could hold it.
        return add(small ? juce::var(static_cast<int>(v)) : juce::var(static_cast<juce::int64>(v)));
    }
    // The parser reports integers written without a minus sign here, the others above. 2147483647
    // stays an int, 2147483648 becomes 64-bit, and 9223372036854775808 becomes a double, which may
    // round it.
    bool number_unsigned(number_unsigned_t v) override
    {
        if (v < (std::uint64_t{1} << 31))
            return add(juce::var(static_cast<int>(v)));
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return add(juce::var(static_cast<juce::int64>(v)));
        return add(juce::var(static_cast<double>(v)));
    }
    bool number_float(number_float_t v, const string_t&) override { return add(juce::var(v)); }
    bool string(string_t& v) override { return add(juce::var(fromUtf8(v))); }
    // JSON text has no binary values; the interface still demands the callback.
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override
    {
        // The stack holds the containers open around this one: with a limit of 2, "[[" passes and
        // the third bracket is refused.
        if (static_cast<int>(stack.size()) >= maxDepth || ++values > maxValues)
            return false;
        stack.push_back({juce::var(new juce::DynamicObject()), {}});
        return true;
    }
    bool key(string_t& k) override
    {
        // Counted over the whole text, not per object, and a repeated key counts each time.
        if (k.empty() || ++members > maxJsonMembers)
            return false;
        // The key waits beside its object until the value is complete; a nested container has its
        // own entry, so its keys cannot overwrite this one.
        stack.back().key = juce::Identifier(fromUtf8(k));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override
    {
        if (static_cast<int>(stack.size()) >= maxDepth || ++values > maxValues)
            return false;
        stack.push_back({juce::var(juce::Array<juce::var>()), {}});
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    juce::var result;

private:
    struct Open {
        juce::var container;
        juce::Identifier key;
    };

    static juce::String fromUtf8(const std::string& s)
    {
        return juce::String::fromUTF8(s.data(), static_cast<int>(s.size()));
    }

    bool add(juce::var v)
    {
        if (!v.isArray() && v.getDynamicObject() == nullptr && ++values > maxValues)
            return false; // arrays and objects were counted when they opened
        if (stack.empty()) {
            result = std::move(v);
            return true;
        }
        auto& top = stack.back();
        // In an object, a repeated key replaces the earlier value, so the last one wins.
        if (auto* array = top.container.getArray())
            array->add(std::move(v));
        else
            top.container.getDynamicObject()->setProperty(top.key, std::move(v));
        return true;
    }

    bool close()
    {
        // Taken out before the pop destroys the entry; after it, the parent is on top, or the
        // stack is empty and this value is the result.
        auto v = std::move(stack.back().container);
        stack.pop_back();
        return add(std::move(v));
    }

    int maxDepth, maxValues;
    int members = 0, values = 0;
    std::vector<Open> stack;
};

} // namespace

std::optional<juce::var> parseJson(std::string_view text, bool scalarsAllowed, int maxDepth, int maxValues)
{
    VarBuilder builder(maxDepth, maxValues);
    bool ok = false;
    try {
        // The last two arguments refuse anything but whitespace after the value, and comments.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true,
                                       false);
    } catch (...) {
        ok = false; // out of memory
    }
    if (!ok)
        return std::nullopt;
    if (!scalarsAllowed && !(builder.result.isArray() || builder.result.getDynamicObject() != nullptr))
        return std::nullopt;
    return std::move(builder.result);
}

std::optional<juce::var> parseJson(const juce::String& text, bool scalarsAllowed, int maxDepth, int maxValues)
{
    const char* utf8 = text.toRawUTF8();
    return parseJson(std::string_view(utf8, text.getNumBytesAsUTF8()), scalarsAllowed, maxDepth, maxValues);
}

std::optional<double> pageNumber(const juce::var& value)
{
    double d = 0.0;
    if (value.isInt() || value.isInt64() || value.isDouble() || value.isBool()) {
        d = static_cast<double>(value);
    } else if (value.isString()) {
        // Read without the locale, which may use a decimal comma.
        const auto utf8 = value.toString().trim().toStdString();
        const auto* first = utf8.data();
        const auto* last = first + utf8.size();
        // from_chars accepts no plus sign, so "+5" is read as "5"; "+-5" and a lone "+" keep
        // theirs and are refused.
        if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
            ++first; // an explicit sign, as the framework reads it
        const auto [end, error] = std::from_chars(first, last, d);
        if (first == last || error != std::errc() || end != last)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // from_chars also reads "inf" and "nan", which end here.
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

int jsonDepth(const juce::var& value, int limit)
{
    struct Item {
        const juce::var* v;
        int depth;
    };
    std::vector<Item> pending{{&value, 0}};
    int deepest = 0;
    while (!pending.empty()) {
        // Copied before the pop. Depth is the number of containers around the value: for [[1]] the
        // outer array gives 1, the inner 2, and the number adds nothing.
        const auto [v, depth] = pending.back();
        pending.pop_back();
        if (auto* array = v->getArray()) {
            if (depth + 1 > limit)
                return limit + 1;
            deepest = std::max(deepest, depth + 1);
            for (const auto& e : *array)
                pending.push_back({&e, depth + 1});
        } else if (auto* object = v->getDynamicObject()) {
            if (depth + 1 > limit)
                return limit + 1;
            deepest = std::max(deepest, depth + 1);
            for (const auto& p : object->getProperties())
                pending.push_back({&p.value, depth + 1});
        }
    }
    return deepest;
}

} // namespace VX
