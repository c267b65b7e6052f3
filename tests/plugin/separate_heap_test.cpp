#include "plugin/SeparateHeap.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

// The work runs on another thread and is over when the call returns: its result, or what
// it threw, comes back to the caller (a host's call must never end the process).
TEST(SeparateHeap, WorkRunsElsewhereAndItsResultOrFailureComesBack)
{
    const auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    EXPECT_EQ(VX::onSeparateHeap([&] {
                  ranOn = std::this_thread::get_id();
                  return 42;
              }),
              42);
    EXPECT_NE(ranOn, caller);
    try {
        VX::onSeparateHeap([]() -> int { throw std::runtime_error("no memory for the datasets"); });
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no memory for the datasets");
    }
}
