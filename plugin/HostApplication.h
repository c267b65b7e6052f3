#pragma once
// The name a VST3 host gives for itself (IHostApplication::getName), told by the
// module's VST3 entry point when the host hands over its context. Plain C++, so that
// the entry point needs no framework header. The host seam (plugin/HostSeam.h) reads it.
#include <string>

namespace VX {

// UTF-8; one host per process, so the last name told holds.
void setHostApplicationName(std::string name);
std::string getHostApplicationName();

} // namespace VX
