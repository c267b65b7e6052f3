#pragma once
// JSON text from outside (saved states, page messages, script results, service replies)
// into the framework's values. Parsed by nlohmann's strict parser, which is defined for
// every input (numbers too large for 64 bits become doubles, invalid UTF-8 and numbers
// that overflow a double are refused) and does not recurse, with a limit on nesting;
// the values are built without recursion either. Numbers, strings, arrays and objects
// come out as the framework's own JSON parser makes them for valid documents.
#include <optional>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>

namespace VX {

constexpr int maxJsonDepth = 64;
// Object members a text may hold in all. The framework keeps an object's members in a
// list that it searches on every insertion and every new key name in one sorted pool,
// so the time to build an object grows with the square of its members; the page's
// documents hold a few dozen.
constexpr int maxJsonMembers = 10000;
// Values (numbers, texts, arrays, objects ...) a text may hold in all, so that a text
// of countless tiny values is refused before it takes many times its size in memory.
constexpr int maxJsonValues = 1 << 20;

// The value of a JSON text, or nothing when the text is not valid JSON, nests deeper
// than maxDepth arrays and objects (0: no array or object at all), holds more than
// maxJsonMembers object members or more than maxValues values, or (when scalarsAllowed
// is false) is not an array or object at the top. An object key that is empty is
// refused, as the framework does.
std::optional<juce::var> parseJson(std::string_view text, bool scalarsAllowed = false, int maxDepth = maxJsonDepth,
                                   int maxValues = maxJsonValues);
std::optional<juce::var> parseJson(const juce::String& text, bool scalarsAllowed = false, int maxDepth = maxJsonDepth,
                                   int maxValues = maxJsonValues);
inline std::optional<juce::var> parseJson(const std::string& text, bool scalarsAllowed = false,
                                          int maxDepth = maxJsonDepth, int maxValues = maxJsonValues)
{
    return parseJson(std::string_view(text), scalarsAllowed, maxDepth, maxValues);
}

// A value the page passes as a number: a number, a boolean, or a text that is wholly a
// finite number (the page's buttons send their values as text). Nothing for anything
// else (null too: the page's JSON turns NaN and infinities into null), and for every
// value that is not finite.
std::optional<double> pageNumber(const juce::var& value);

// Nesting depth of a value (arrays and objects), counted without recursion; stops
// counting once past limit and returns limit + 1.
int jsonDepth(const juce::var& value, int limit = maxJsonDepth);

} // namespace VX
