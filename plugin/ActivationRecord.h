// How long the host's setActive(true) calls took, for the tools and tests that check
// hosts against the module. The calls note themselves in a fixed ring (no lock, no
// allocation, no I/O: some hosts activate on their audio thread); the module's counts
// read it ("activations", "activationUs<k>", "activationElsewhere<k>"), and when the
// environment's QVL_ACTIVATION_RECORD names a file, what is new is appended to it when
// a component ends, on the host's thread that ends it.
#pragma once

#include <cstdint>
#include <string_view>

namespace VX::activations {

inline constexpr std::uint64_t kept = 256; // the newest activations kept

// One setActive(true): its duration, and whether it came on another thread than the
// one that made the component (a host's audio thread, for instance).
void note(std::uint64_t microseconds, bool elsewhere) noexcept;

// The module's count by name: "activations", the calls noted so far; "activationUs<k>"
// and "activationElsewhere<k>", call k's (from 0) duration and thread (1: elsewhere).
// False when the name is none of these; a call no longer kept reads 0.
bool count(std::string_view name, std::uint64_t& value) noexcept;

// Appends the calls not written yet to the file QVL_ACTIVATION_RECORD names, a line
// each: "setActive(true) <microseconds> us <creating thread | elsewhere>".
void writeNew() noexcept;

} // namespace VX::activations
