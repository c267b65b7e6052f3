/*
 * Builds OSC messages byte by byte and sends each as one UDP datagram to the loopback address. A
 * socket that could not be opened raises no error in the constructor; it shows as false from each
 * send.
 */
#include "tools/vst3-replay/OscSender.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qvlreplay {

OscSender::OscSender(int port)
{
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

OscSender::~OscSender()
{
    if (fd >= 0)
        ::close(fd);
}

bool OscSender::send(const char* address, float value)
{
    std::vector<std::uint8_t> packet;
    auto pad = [&] {
        while (packet.size() % 4 != 0)
            packet.push_back(0);
    };
    for (const char* a = address; *a != 0; ++a)
        packet.push_back((std::uint8_t)*a);
    packet.push_back(0);
    // OSC strings end in a zero and fill a multiple of four bytes: "/yaw" takes eight, and the
    // type tag ",f" four.
    pad();
    for (char c : {',', 'f'})
        packet.push_back((std::uint8_t)c);
    packet.push_back(0);
    pad();
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // Highest byte first, as OSC requires: 0.75 goes out as 3F 40 00 00.
    for (int s = 24; s >= 0; s -= 8)
        packet.push_back((std::uint8_t)(bits >> s));
    return fd >= 0 && ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                               sizeof(to)) == (ssize_t)packet.size();
}

} // namespace qvlreplay
