#pragma once

// Runs a piece of work that makes long-lived objects on a thread of its own, and waits
// for it: still inside the caller's call, on the caller's clock.
//
// The C library gives every thread but a process's first a heap of its own (an arena,
// handed to the next new thread once its thread ends); a host's GUI thread is usually
// the first. What a plug-in keeps from its construction and set-up would otherwise sit
// in the middle of the host's main heap, in blocks the host had freed and touched, and
// the host's next growth (Ardour grows its processing threads' buffers with its process
// lock held, right after such a set-up) would meet fresh pages instead. Objects made
// here are freed from any thread later, as the library allows.

#include <exception>
#include <system_error>
#include <thread>

namespace VX {

// work() on a new thread, joined before this returns: its result, or what it threw
// thrown here. Where no thread can be started, it runs on the caller's.
template <typename Work> auto onSeparateHeap(Work&& work) -> decltype(work())
{
    decltype(work()) result{};
    std::exception_ptr failure;
    auto body = [&]() noexcept {
        try {
            result = work();
        } catch (...) {
            failure = std::current_exception();
        }
    };
    std::thread worker;
    try {
        worker = std::thread(body);
    } catch (const std::system_error&) {
        body();
    }
    if (worker.joinable())
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

} // namespace VX
