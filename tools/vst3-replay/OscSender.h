#pragma once
#include <netinet/in.h>

namespace qvlreplay {

// A UDP head tracker on this machine: "/yaw", "/pitch" and "/roll" floats to a port.
class OscSender {
public:
    explicit OscSender(int port);
    ~OscSender();
    OscSender(const OscSender&) = delete;
    OscSender& operator=(const OscSender&) = delete;
    // One message of one float; false when it could not be sent.
    bool send(const char* address, float value);

private:
    int fd = -1;
    sockaddr_in to{};
};

} // namespace qvlreplay
