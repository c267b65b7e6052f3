#pragma once

#include <cstdint>
// The plug-in in a host's process starts no process there but its own browser helper
// (with posix_spawn, editor/WebViewHelperProcess.cpp). The framework code the module
// links would otherwise fork to ask the desktop for settings; the module answers such
// calls itself (plugin/module/NoChildProcesses.cpp).
namespace VX {

// Called by the module's answers: a fork or a shell that code in the module asked for
// and did not get.
void noteChildProcessRefused() noexcept;
// How many times that happened in this process (for tests: the framework did ask).
std::uint64_t childProcessesRefused() noexcept;

} // namespace VX
