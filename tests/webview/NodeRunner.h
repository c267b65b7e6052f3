/*
 * Node's output is collected whole from a pipe, and toHex puts a C++ string into the form Node's
 * 'hex' encoding prints, so that strings of both sides can be compared byte for byte.
 */
#pragma once
// Runs a script in Node.js (when installed) and returns what it wrote to stdout:
// the tests check generated JavaScript in a real engine.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace VX::TestSupport {
inline bool haveNode() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Returns nothing when the temporary file or the pipe cannot be made, or when node exits with a
// non-zero status, so a script that throws never yields its partial output.
inline std::optional<std::string> runNode(const std::string& script)
{
    char path[] = "/tmp/qvl-webview-node-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return std::nullopt;
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << script;
    }
    std::string result;
    FILE* p = popen((std::string("node ") + path).c_str(), "r");
    if (p == nullptr)
        return std::nullopt;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0)
        result.append(buffer.data(), n);
    const int status = pclose(p);
    unlink(path);
    if (status != 0)
        return std::nullopt;
    return result;
}

inline std::string toHex(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char byte : bytes) {
        // Where char is signed, a byte such as 0xc3 would be negative and index before the table;
        // unsigned it gives 12 and 3, "c3".
        const auto c = static_cast<unsigned char>(byte);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
} // namespace VX::TestSupport
