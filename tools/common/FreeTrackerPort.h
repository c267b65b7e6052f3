#pragma once
// The plug-in's head tracker kept off its well-known port in a run that needs none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qvltool {

// A headless run needs no head tracker, and the plug-in's default port may belong to a
// host that does (or to another run, which would then hear what is sent there):
// unless QVL_HEAD_TRACKER_PORT says otherwise, the plug-in listens on a port that is
// free now. The module reads the variable when it loads.
inline void useFreeHeadTrackerPort()
{
    if (std::getenv("QVL_HEAD_TRACKER_PORT") != nullptr)
        return;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        setenv("QVL_HEAD_TRACKER_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
    close(s);
}

} // namespace qvltool
