// Several instances of the plug-in in one host process, driven on the VST3 interfaces:
// every one of them follows the head tracker, and a port that another program holds is
// said plainly instead of leaving the instances silently still.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "tests/integration/HostRunner.h"

namespace {

// A UDP socket bound to a free port of the loopback, closed with the object.
struct UdpPort {
    int fd = -1, port = 0;
    UdpPort()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port = ntohs(a.sin_port);
    }
    ~UdpPort() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// A UDP port that was free a moment ago.
int freePort()
{
    UdpPort probe;
    return probe.port;
}

qvltest::HostResult runInstances(int count, int port)
{
    return qvltest::runProgram(QVL_REPLAY_EXE,
                               {qvltest::pluginPath(), "--profile", "reaper", "--instances", std::to_string(count),
                                "--channels", "2", "--tracker-port", std::to_string(port), "--set", "Head Tracker=1",
                                "--turn", "0.75", "--settle", "1.5"});
}

// A stereo pair straight ahead is balanced; with the head turned by 90 degrees both
// loudspeakers lie on one side.
TEST(Instances, EveryInstanceInTheProcessFollowsTheHeadTracker)
{
    for (const int count : {2, 8}) {
        SCOPED_TRACE(std::to_string(count) + " instances");
        const auto r = runInstances(count, freePort());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto& each = r.json["instances"];
        ASSERT_EQ(each.size(), static_cast<std::size_t>(count)) << r.out;
        for (const auto& instance : each) {
            const double before = instance["before"], after = instance["after"];
            EXPECT_LT(std::abs(before), 2.0) << "instance " << instance["instance"];
            EXPECT_GT(std::abs(after), 6.0) << "instance " << instance["instance"] << " did not turn";
        }
        EXPECT_EQ(r.err.find("in use by another program"), std::string::npos) << r.err;
    }
}

TEST(Instances, APortHeldByAnotherProgramIsSaidPlainly)
{
    UdpPort other; // another program's socket on the port
    ASSERT_GT(other.port, 0);
    const int port = other.port;
    const auto r = runInstances(2, port);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Head tracking is off: UDP port " + std::to_string(port) + " is in use by another program."),
              std::string::npos)
        << r.err;
    for (const auto& instance : r.json["instances"]) {
        const double before = instance["before"], after = instance["after"];
        EXPECT_LT(std::abs(after - before), 1.0) << "instance " << instance["instance"];
    }
}

} // namespace
