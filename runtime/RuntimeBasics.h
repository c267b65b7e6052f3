#pragma once
// Runtime basics — the GRAPH list, the GRAPH string, the message-tag
// hash, the console line printer and logger, and random-state seeding.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <string_view>

namespace GRAPH {

using number = double;
using Index = std::uint64_t;
using MessageTag = std::uint32_t;

// ---------------------------------------------------------------------------
// Message-tag hash: hash = hash * 65599 + (signed byte), 32-bit wrap-around.
// constexpr so that generated code can use it in case labels.
constexpr std::uint32_t hashString(const char* text) noexcept
{
    std::uint32_t hash = 0;
    if (text == nullptr)
        return 0;
    for (; *text != '\0'; ++text) {
        const auto byte = static_cast<std::int32_t>(static_cast<signed char>(*text));
        hash = hash * 65599u + static_cast<std::uint32_t>(byte);
    }
    return hash;
}

// Same hash over a text of known length (stops at the length, not at a zero).
constexpr std::uint32_t hashString(std::string_view text) noexcept
{
    std::uint32_t hash = 0;
    for (char c : text) {
        const auto byte = static_cast<std::int32_t>(static_cast<signed char>(c));
        hash = hash * 65599u + static_cast<std::uint32_t>(byte);
    }
    return hash;
}

static_assert(hashString("a") == 97u);
static_assert(hashString("ab") == 6363201u);
static_assert(hashString("") == 0u);

// ---------------------------------------------------------------------------
// Console
// Writes the text and one line end ("%s\n") to the standard output.
void printLine(const char* text);

// The list's one-time "list index out of range" report. Reads and sets the
// process-wide quiet flag (a relaxed atomic byte); prints only the first time.
void reportListIndexOutOfRange() noexcept;
// Whether the quiet flag has been set (for tests).
bool listRangeReportSilenced() noexcept;

// ---------------------------------------------------------------------------
// GRAPH list: listbase<T, N>. Fields in order: length (with its owner), values,
// capacity, spare element. Storage grows in steps of 8 elements, never shrinks.
template <typename T, std::size_t N = 0> class listbase {
public:
    // The length field: assigning to it goes through the owning list's allocate.
    class LengthField {
    public:
        explicit LengthField(listbase* owner) noexcept : _owner(owner) {}
        LengthField(const LengthField&) = delete;
        LengthField& operator=(const LengthField& other) { return (*this = other._value); }

        LengthField& operator=(std::uint64_t newLength)
        {
            _owner->allocate(_value, newLength, true);
            _value = newLength;
            return *this;
        }
        LengthField& operator+=(std::uint64_t n) { return (*this = _value + n); }
        LengthField& operator-=(std::uint64_t n) { return (*this = (n > _value ? 0 : _value - n)); }
        LengthField& operator++() { return (*this = _value + 1); }
        LengthField& operator--() { return (*this = (_value > 0 ? _value - 1 : 0)); }
        operator std::uint64_t() const noexcept { return _value; }
        std::uint64_t get() const noexcept { return _value; }

    private:
        friend class listbase;
        std::uint64_t _value = 0;
        listbase* _owner;
    };

    LengthField length{this};

    listbase() noexcept = default;

    listbase(std::initializer_list<T> values) : length(this)
    {
        const auto n = static_cast<std::uint64_t>(values.size());
        if (n != 0) {
            allocate(0, n, false);
            std::copy(values.begin(), values.end(), _values);
            length._value = n;
        }
    }

    // Copy construction: capacity = (length with its three lowest bits cleared) + 8.
    listbase(const listbase& other) : length(this)
    {
        const std::uint64_t n = other.length._value;
        if (n != 0) {
            allocate(0, n, false);
            for (std::uint64_t i = 0; i < n; ++i)
                _values[i] = other[i];
            length._value = n;
        }
    }

    // Moves take the other list's storage; the other list is left empty.
    listbase(listbase&& other) noexcept : length(this)
    {
        length._value = other.length._value;
        _values = other._values;
        _capacity = other._capacity;
        other.length._value = 0;
        other._values = nullptr;
        other._capacity = 0;
    }

    listbase& operator=(const listbase& other)
    {
        if (&other == this)
            return *this;
        const std::uint64_t n = other.length._value;
        length = n; // through the length assignment: keeps old values while growing
        for (std::uint64_t i = 0; i < n; ++i)
            _values[i] = other[i];
        return *this;
    }

    listbase& operator=(listbase&& other) noexcept
    {
        if (&other == this)
            return *this;
        delete[] _values;
        length._value = other.length._value;
        _values = other._values;
        _capacity = other._capacity;
        other.length._value = 0;
        other._values = nullptr;
        other._capacity = 0;
        return *this;
    }

    ~listbase() { delete[] _values; }

    // Makes room for newLength values.
    void allocate(std::uint64_t oldLength, std::uint64_t newLength, bool keep)
    {
        if (_capacity >= newLength)
            return;
        constexpr std::uint64_t maxElements = (std::uint64_t(PTRDIFF_MAX) / sizeof(T)) - 8;
        if (newLength > maxElements)
            throw std::bad_alloc();
        const std::uint64_t newCapacity = (newLength & ~std::uint64_t(7)) + 8;
        T* fresh = new T[static_cast<std::size_t>(newCapacity)]();
        if (keep && _values != nullptr) {
            const std::uint64_t n = std::min(oldLength, _capacity);
            std::copy(_values, _values + n, fresh);
        }
        delete[] _values;
        _values = fresh;
        _capacity = newCapacity;
    }

    void push(T x)
    {
        const std::uint64_t n = length._value;
        allocate(n, n + 1, true);
        _values[n] = x;
        length._value = n + 1;
    }

    // Removes and answers the last value (0 for an empty list).
    T pop()
    {
        if (length._value == 0)
            return T(0);
        const T v = _values[length._value - 1];
        length._value -= 1;
        return v;
    }

    // Removes and answers the first value (0 for an empty list).
    T shift()
    {
        if (length._value == 0)
            return T(0);
        const T v = _values[0];
        std::copy(_values + 1, _values + length._value, _values);
        length._value -= 1;
        return v;
    }

    // Inserts a value at the front.
    void unshift(T x)
    {
        const std::uint64_t n = length._value;
        allocate(n, n + 1, true);
        std::copy_backward(_values, _values + n, _values + n + 1);
        _values[0] = x;
        length._value = n + 1;
    }

    // A new list: this list's values followed by the other's.
    listbase concat(const listbase& other) const
    {
        listbase result(*this);
        for (std::uint64_t i = 0; i < other.length._value; ++i)
            result.push(other._values[i]);
        return result;
    }

    listbase concat(T x) const
    {
        listbase result(*this);
        result.push(x);
        return result;
    }

    // answers the first min(n, length) values as a new list and moves
    // the rest to the front of this list (storage kept).
    listbase spliceFront(std::uint64_t n)
    {
        const std::uint64_t k = std::min<std::uint64_t>(n, length._value);
        listbase result;
        result.allocate(0, k, false);
        if (k != 0)
            std::copy(_values, _values + k, result._values);
        result.length._value = k;
        if (k != 0) {
            std::copy(_values + k, _values + length._value, _values);
            length._value -= k;
        }
        return result;
    }
    static listbase spliceFront(listbase& list, std::uint64_t n) { return list.spliceFront(n); }

    // A new list of the values in [start, end) (clamped to the length).
    listbase slice(std::uint64_t start, std::uint64_t end) const
    {
        end = std::min<std::uint64_t>(end, length._value);
        listbase result;
        for (std::uint64_t i = start; i < end; ++i)
            result.push(_values[i]);
        return result;
    }

    // Removes up to count values starting at start; answers them as a new list.
    listbase splice(std::uint64_t start, std::uint64_t count)
    {
        listbase result;
        if (start >= length._value)
            return result;
        count = std::min<std::uint64_t>(count, length._value - start);
        for (std::uint64_t i = 0; i < count; ++i)
            result.push(_values[start + i]);
        std::copy(_values + start + count, _values + length._value, _values + start);
        length._value -= count;
        return result;
    }

    void fill(T x, std::uint64_t start = 0, std::uint64_t end = UINT64_MAX)
    {
        end = std::min<std::uint64_t>(end, length._value);
        for (std::uint64_t i = start; i < end; ++i)
            _values[i] = x;
    }

    bool includes(T x) const { return indexOf(x) >= 0; }

    std::int64_t indexOf(T x) const
    {
        for (std::uint64_t i = 0; i < length._value; ++i)
            if (_values[i] == x)
                return static_cast<std::int64_t>(i);
        return -1;
    }

    void reverse() { std::reverse(_values, _values + length._value); }

    // Reading: the value, or 0 with the one-time range report.
    T operator[](std::uint64_t index) const noexcept
    {
        if (index < length._value)
            return _values[index];
        reportListIndexOutOfRange();
        return T(0);
    }

    // Writing (non-const lists): a reference to the value, or, out of range, the
    // range report and a reference to the spare element set to 0.
    T& operator[](std::uint64_t index) noexcept
    {
        if (index < length._value)
            return _values[index];
        reportListIndexOutOfRange();
        _dummy = T(0);
        return _dummy;
    }

    T get(std::uint64_t index) const noexcept { return (*this)[index]; }
    void set(std::uint64_t index, T x) noexcept { (*this)[index] = x; }

    std::uint64_t size() const noexcept { return length._value; }
    bool empty() const noexcept { return length._value == 0; }
    std::uint64_t capacity() const noexcept { return _capacity; }
    const T* data() const noexcept { return _values; }
    T* data() noexcept { return _values; }
    const T* begin() const noexcept { return _values; }
    const T* end() const noexcept { return _values + length._value; }

private:
    T* _values = nullptr;
    std::uint64_t _capacity = 0;
    T _dummy = T(0);
};

using list = listbase<double, 0>;

// Deleter of shared lists: frees the values array and then the list.
template <typename T, std::size_t N> void listDeleter(listbase<T, N>* l) noexcept { delete l; }
inline void listDeleter(list* l) noexcept { delete l; }

using SharedList = std::shared_ptr<list>;

// Takes ownership of a heap list and wraps it in a shared owner with listDeleter.
inline SharedList makeSharedList(list* owned) { return SharedList(owned, static_cast<void (*)(list*)>(&listDeleter)); }
inline SharedList makeSharedList(list&& values) { return makeSharedList(new list(std::move(values))); }

// ---------------------------------------------------------------------------
// GRAPH string: data (zero-terminated while non-empty), length, capacity.
class String {
public:
    String() noexcept = default;
    String(const char* text)
    {
        if (text)
            append(text);
    }
    String(const char* text, std::size_t n) { append(text, n); }
    String(const String& other)
    {
        if (other._length)
            append(other._data, other._length);
    }
    String(String&& other) noexcept : _data(other._data), _length(other._length), _capacity(other._capacity)
    {
        other._data = nullptr;
        other._length = 0;
        other._capacity = 0;
    }
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const char* text);
    ~String() { delete[] _data; }

    // Appends n bytes (growth: capacity at least 16, doubled until > needed).
    void append(const char* text, std::size_t n);
    void append(const char* text)
    {
        if (text)
            append(text, std::strlen(text));
    }
    void append(char c) { append(&c, 1); }
    void clear() noexcept
    {
        _length = 0;
        if (_data)
            _data[0] = '\0';
    }

    const char* c_str() const noexcept { return _data ? _data : ""; }
    std::size_t len() const noexcept { return static_cast<std::size_t>(_length); }
    std::size_t length() const noexcept { return static_cast<std::size_t>(_length); }
    std::uint64_t capacity() const noexcept { return _capacity; }
    bool empty() const noexcept { return _length == 0; }
    std::string_view view() const noexcept { return std::string_view(c_str(), len()); }

    // Byte-wise comparison up to the terminating zero.
    bool operator==(const String& other) const noexcept { return std::strcmp(c_str(), other.c_str()) == 0; }
    bool operator==(const char* other) const noexcept { return std::strcmp(c_str(), other ? other : "") == 0; }

private:
    char* _data = nullptr;
    std::uint64_t _length = 0;
    std::uint64_t _capacity = 0;
};

// Hash and equality for hash maps keyed by GRAPH::String (hashString of the text).
// Both also take a plain zero-terminated text, so that a lookup by text makes no
// String (and allocates nothing).
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(const String& s) const noexcept { return hashString(s.c_str()); }
    std::size_t operator()(const char* text) const noexcept { return hashString(text != nullptr ? text : ""); }
};
struct StringEqual {
    using is_transparent = void;
    bool operator()(const String& a, const String& b) const noexcept { return a == b; }
    bool operator()(const String& a, const char* b) const noexcept { return a == b; }
    bool operator()(const char* a, const String& b) const noexcept { return b == a; }
};

// ---------------------------------------------------------------------------
// Logger
enum LogLevel : int { Info = 0, Warning = 1, Error = 2 };

using LoggerOutputCallback = std::function<void(LogLevel, const char*)>;

class Logger {
public:
    virtual ~Logger();
    virtual void log(LogLevel level, const char* text) = 0;
    virtual void setOutputCallback(LoggerOutputCallback callback) = 0;
};

class LoggerImpl : public Logger {
public:
    LoggerImpl() = default;
    ~LoggerImpl() override;
    // With a callback set: calls it and prints nothing. Otherwise prints
    // "[LEVEL]\t<text>\n" with "%s\n" (so the output ends with two line ends).
    void log(LogLevel level, const char* text) override;
    void setOutputCallback(LoggerOutputCallback callback) override;

private:
    LoggerOutputCallback _callback;
};

// The runtime's one process-wide console logger (no callback).
LoggerImpl& console();

// ---------------------------------------------------------------------------
// Random-generator state: four unsigned 64-bit words.
using RandomState = std::array<std::uint64_t, 4>;

// Fills the state from the given seed with the chained splitmix64 mix
// (each word is the mix of the previous word).
void seedRandomStateFrom(RandomState& state, std::uint64_t z) noexcept;
// The processor clock as the random seeds read it: clock(), or the number of ticks the
// environment variable QVL_FIXED_CLOCK gives (a whole number from 0 to 4294967295, read
// once), so that renders that draw their seeds can be made again sample for sample.
std::uint32_t seedClock() noexcept;
// Whether QVL_FIXED_CLOCK fixes the clock.
bool seedClockFixed() noexcept;
// Seeds from the clock: z = (uint64) (seedClock() * 1000000.0).
void seedRandomState(RandomState& state) noexcept;
void seedRandomState(std::uint64_t (&state)[4]) noexcept;

} // namespace GRAPH
