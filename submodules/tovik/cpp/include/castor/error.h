// castor: the error report shared by every check of the library.
//
// A failed check writes its report on the standard output and then abandons the
// operation by raising castor::error. The report never ends the process: whoever
// starts an operation that may fail (the dataset reader, the renderer's
// preparation) catches castor::error there.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

namespace castor {

class error : public std::exception {
public:
    error(std::string header, int line, std::string function, std::string message)
        : header_(std::move(header)), line_(line), function_(std::move(function)), message_(std::move(message))
    {
    }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& header() const noexcept { return header_; }
    int line() const noexcept { return line_; }
    const std::string& function() const noexcept { return function_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::string header_;
    int line_;
    std::string function_;
    std::string message_;
};

// The report text: a line end, the location line, the message and two line ends.
inline std::string errorreport(const std::string& header, int line, const std::string& function,
                               const std::string& message)
{
    return "\nError in " + header + " at line " + std::to_string(line) + " with function '" + function + "':\n" +
           message + "\n\n";
}

// Writes the report on the standard output.
inline void writereport(const std::string& header, int line, const std::string& function, const std::string& message)
{
    const std::string text = errorreport(header, line, function, message);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Writes the report and abandons the failing operation.
[[noreturn]] inline void fatalerror(const std::string& header, int line, const std::string& function,
                                    const std::string& message)
{
    writereport(header, line, function, message);
    throw error(header, line, function, message);
}

} // namespace castor

// Reports a failed check of the header that expands it, at the line of the check.
#define CASTOR_ERROR(function, message) ::castor::fatalerror(__FILE__, __LINE__, (function), (message))
