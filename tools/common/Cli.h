#pragma once
// Command-line plumbing shared by the project's tools: options, number parsing and an
// answer stream that nothing else can write to.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvltool {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the one answer goes: the original stdout. Everything else written to fd 1
// (a plug-in's own prints among it) lands on stderr.
inline FILE*& answerStream()
{
    static FILE* stream = stdout;
    return stream;
}

inline void redirectStdoutToStderr()
{
    std::fflush(stdout);
    const int answerFd = dup(STDOUT_FILENO);
    if (answerFd < 0)
        return;
    if (FILE* f = fdopen(answerFd, "w")) {
        answerStream() = f;
        dup2(STDERR_FILENO, STDOUT_FILENO);
    } else {
        close(answerFd);
    }
}

inline void printAnswerText(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), answerStream());
    std::fflush(answerStream());
}

// "--name value" pairs (repeated names kept in order), "--flag" for the named flags,
// and positional arguments.
struct Options {
    std::vector<std::string> positional;
    std::multimap<std::string, std::string> named;
    std::vector<std::string> flags;

    std::optional<std::string> get(const std::string& name) const
    {
        auto it = named.find(name);
        if (it == named.end())
            return std::nullopt;
        return it->second;
    }
    std::vector<std::string> all(const std::string& name) const
    {
        std::vector<std::string> out;
        auto range = named.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            out.push_back(it->second);
        return out;
    }
    bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

inline Options parseOptions(int argc, char** argv, int first, const std::vector<std::string>& flagNames = {})
{
    Options o;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            const auto name = a.substr(2);
            if (std::find(flagNames.begin(), flagNames.end(), name) != flagNames.end()) {
                o.flags.push_back(name);
                continue;
            }
            if (i + 1 >= argc)
                throw UsageError("option " + a + " needs a value");
            o.named.emplace(name, argv[++i]);
        } else {
            o.positional.push_back(a);
        }
    }
    return o;
}

inline long parseInteger(const std::string& text, const std::string& what, long lo, long hi)
{
    try {
        size_t used = 0;
        long v = std::stol(text, &used);
        if (used != text.size() || v < lo || v > hi)
            throw std::out_of_range(what);
        return v;
    } catch (const std::exception&) {
        throw UsageError(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", not '" + text + "'");
    }
}

inline double parseNumber(const std::string& text, const std::string& what)
{
    try {
        size_t used = 0;
        double v = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(v))
            throw std::invalid_argument(what);
        return v;
    } catch (const std::exception&) {
        throw UsageError(what + " must be a number, not '" + text + "'");
    }
}

} // namespace qvltool
