/*
 * Implements the list's range report, the string's storage, console logging and random seeding.
 * String assignments that copy text reset the length and then go through append, which alone grows
 * the array. Log lines without a callback end in printLine. Seeding runs from the clock, fixed or
 * real, through seedRandomStateFrom, so equal ticks give equal states.
 */
#include "runtime/RuntimeBasics.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace GRAPH {

namespace {
// The process-wide quiet flag of the list's range report: false at load, only
// ever set.
std::atomic<bool> listQuietFlag{false};
} // namespace

void printLine(const char* text)
{
    std::printf("%s\n", text ? text : "");
    std::fflush(stdout);
}

void reportListIndexOutOfRange() noexcept
{
    // The exchange lets exactly one thread see false, even when several report at once. Relaxed
    // order is enough because the flag guards no other data.
    if (!listQuietFlag.exchange(true, std::memory_order_relaxed))
        printLine("list index out of range");
}

bool listRangeReportSilenced() noexcept { return listQuietFlag.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// String

String& String::operator=(const String& other)
{
    if (&other == this)
        return *this;
    // The array is kept, so a text that fits the present capacity is copied without allocating.
    _length = 0;
    if (_data)
        _data[0] = '\0';
    if (other._length)
        append(other._data, other._length);
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    if (&other == this)
        return *this;
    delete[] _data;
    _data = other._data;
    _length = other._length;
    _capacity = other._capacity;
    other._data = nullptr;
    other._length = 0;
    other._capacity = 0;
    return *this;
}

String& String::operator=(const char* text)
{
    // Cutting this string to zero length first would destroy a text that points into its own
    // array.
    if (text != nullptr && _data != nullptr && text >= _data && text < _data + _capacity) {
        // Assigning a part of ourselves: go through a copy.
        String copy(text);
        return *this = std::move(copy);
    }
    _length = 0;
    if (_data)
        _data[0] = '\0';
    // A null text appends nothing, which leaves the string empty.
    append(text);
    return *this;
}

void String::append(const char* text, std::size_t n)
{
    const std::uint64_t needed = _length + n;
    // Unsigned addition wraps on overflow, which shows as a sum smaller than the old length.
    if (needed < _length)
        throw std::length_error("GRAPH::String too long");
    // Equality also grows, to leave a byte for the terminating zero: length 10 plus 6 bytes needs
    // 16, so a capacity of 16 becomes 32. An empty string without an array gets one here even when
    // n is 0.
    if (needed >= _capacity) {
        std::uint64_t cap = std::max<std::uint64_t>(_capacity, 16);
        while (cap <= needed) {
            if (cap > (std::uint64_t(PTRDIFF_MAX) / 2))
                throw std::length_error("GRAPH::String too long");
            cap *= 2;
        }
        char* fresh = new char[static_cast<std::size_t>(cap)];
        if (_data != nullptr && _length != 0)
            std::memcpy(fresh, _data, static_cast<std::size_t>(_length));
        // The text may lie inside the old array: copy it before freeing.
        if (n != 0)
            std::memcpy(fresh + _length, text, n);
        delete[] _data;
        _data = fresh;
        _capacity = cap;
    } else if (n != 0) {
        // The text may overlap the destination within this same array, which memmove allows and
        // memcpy does not.
        std::memmove(_data + _length, text, n);
    }
    _data[needed] = '\0';
    _length = needed;
}

// ---------------------------------------------------------------------------
// Logger

Logger::~Logger() = default;
LoggerImpl::~LoggerImpl() = default;

void LoggerImpl::log(LogLevel level, const char* text)
{
    if (_callback) {
        _callback(level, text ? text : "");
        return;
    }
    const char* name = "[INFO]";
    switch (level) {
    case LogLevel::Info: name = "[INFO]"; break;
    case LogLevel::Warning: name = "[WARNING]"; break;
    case LogLevel::Error: name = "[ERROR]"; break;
    default: name = "[LOG]"; break;
    }
    std::string line(name);
    line += '\t';
    line += text ? text : "";
    line += '\n';
    printLine(line.c_str());
}

// Setting an empty callback brings back printing.
void LoggerImpl::setOutputCallback(LoggerOutputCallback callback) { _callback = std::move(callback); }

LoggerImpl& console()
{
    // Built on the first call; the language makes that initialisation happen once even with
    // several threads.
    static LoggerImpl instance;
    return instance;
}

// ---------------------------------------------------------------------------
// Random seeding

void seedRandomStateFrom(RandomState& state, std::uint64_t z) noexcept
{
    state = {0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        // The mixed result is carried into the next round, so the order of the four words matters.
        z += 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z = z ^ (z >> 31);
        state[static_cast<std::size_t>(k)] = z;
    }
}

namespace {

// QVL_FIXED_CLOCK's ticks, or -1 when it is unset or no whole number in range.
std::int64_t fixedClockFromEnvironment() noexcept
{
    const char* text = std::getenv("QVL_FIXED_CLOCK");
    if (text == nullptr || *text == '\0')
        return -1;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an older error would
    // look like a failure.
    errno = 0;
    const unsigned long long ticks = std::strtoull(text, &end, 10);
    // The end check rejects trailing characters, as in "12x". The sign needs its own test because
    // strtoull accepts a minus: "-0" would otherwise pass as 0.
    if (errno != 0 || *end != '\0' || *text == '-' || ticks > 0xFFFFFFFFull)
        return -1;
    return static_cast<std::int64_t>(ticks);
}

std::int64_t fixedClock() noexcept
{
    // The signed 64-bit type keeps -1 apart from all valid 32-bit tick counts.
    static const std::int64_t ticks = fixedClockFromEnvironment();
    return ticks;
}

} // namespace

bool seedClockFixed() noexcept { return fixedClock() >= 0; }

std::uint32_t seedClock() noexcept
{
    const std::int64_t fixed = fixedClock();
    return fixed >= 0 ? static_cast<std::uint32_t>(fixed) : static_cast<std::uint32_t>(std::clock());
}

void seedRandomState(RandomState& state) noexcept
{
    state = {0, 0, 0, 0};
    const auto ticks = seedClock();
    // At most 4294967295 * 1e6 < 2^64: the conversion is always in range.
    const double product = static_cast<double>(ticks) * 1000000.0;
    // The largest product, about 4.29e15, is below 2^53, so the double holds it exactly. With
    // ticks fixed at 5, z is 5000000.
    const auto z = static_cast<std::uint64_t>(product);
    seedRandomStateFrom(state, z);
}

void seedRandomState(std::uint64_t (&state)[4]) noexcept
{
    RandomState s;
    // Going through the array overload gives both forms the same four words for the same ticks.
    seedRandomState(s);
    for (int k = 0; k < 4; ++k)
        state[k] = s[static_cast<std::size_t>(k)];
}

} // namespace GRAPH
