#pragma once
// Read first by the framework's GUI module (a forced include of its unit only): its
// one call of getenv, for the X display name, finds this function in its own namespace
// before the C library's. See XConnection.h.
namespace juce {
char* getenv(const char* name) noexcept;
}
