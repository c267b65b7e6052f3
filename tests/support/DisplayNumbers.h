#pragma once
// X display numbers a test holds for X servers of its own. A server started with
// -displayfd and no number takes the lowest free one, :0 on a machine without a display,
// where a user's server, or another test's started later, expects to be; one started at
// a number the test holds cannot meet another.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace qvltest {

// Binds the name a client of X display :number dials first (the abstract socket): with
// listening, whoever dials it can be counted; without, a client is refused at once and
// no X server can take the number. -1 when a server of that number runs here.
inline int bindAsXServer(int number, bool listening)
{
    const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socketFd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), size) != 0 || (listening && listen(socketFd, 8) != 0)) {
        close(socketFd);
        return -1;
    }
    return socketFd;
}

inline int listenAsXServer(int number) { return bindAsXServer(number, true); }

// Binds the first display number free here, from 1 on (binding takes the number: an X
// server that starts meanwhile takes another); -1 when none is.
inline int bindAnyDisplayNumber(int& number, bool listening)
{
    for (number = 1; number < 1000; ++number)
        if (const int socketFd = bindAsXServer(number, listening); socketFd >= 0)
            return socketFd;
    return -1;
}

// A display number held for as long as this lives, with nobody listening: no X server
// starting elsewhere (another test's) takes it, even after ours stopped, so a client
// that dials it then is refused rather than finding a stranger's server. An X server of
// the test's own at that number must not listen on the abstract name ("-nolisten
// local"): its clients are refused there and dial its named socket.
struct HeldDisplayNumber {
    int held = -1;
    int socketFd = -1;
    HeldDisplayNumber() { socketFd = bindAnyDisplayNumber(held, false); }
    ~HeldDisplayNumber()
    {
        if (socketFd >= 0)
            close(socketFd);
    }
    HeldDisplayNumber(const HeldDisplayNumber&) = delete;
    HeldDisplayNumber& operator=(const HeldDisplayNumber&) = delete;
    bool holds() const { return socketFd >= 0; }
};

} // namespace qvltest
