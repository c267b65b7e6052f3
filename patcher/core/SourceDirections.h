#pragma once
// The source-direction arithmetic of the top level: the scene rotation that turns
// the combined source list (inputs, then the eight room sources) into the
// renderer's direction list, and the list shaping of the ear-pair path.

#include "runtime/RuntimeBasics.h"

#include <cstdint>

namespace GRAPH::core {

// Largest number of values a positions list may carry: 32 sources.
constexpr std::uint64_t kMaxPositionValues = 64;
// Room sources appended to every positions list.
constexpr std::uint64_t kRoomSources = 8;
// Room directions in degrees, (azimuth, elevation) pairs: upper ring at +45, lower at -35.
extern const double kRoomDirections[16];

// A positions list the graph accepts: even length, 2 ... 64 values, every value finite.
bool isValidPositionsList(const list& positions) noexcept;
// A head-tracking list the graph accepts: every value finite.
bool isFiniteList(const list& values) noexcept;

// Rotates every (azimuth, elevation) pair of combined by the orientation offset and
// the head angles [yaw, pitch, roll] (degrees; a missing angle is 0) and writes the
// rounded directions (half-degree steps, halves away from zero) into out.
// out keeps its storage; give it room for 80 values beforehand.
void rotateSources(const list& combined, const list& angles, double orientation, list& out) noexcept;

// Ear pairs for n input sources: n zeros followed by roomPairs.
void buildEarPairs(std::uint64_t n, const list& roomPairs, list& out) noexcept;

// out = the first (length of in - drop) values of in.
void dropTail(const list& in, double drop, list& out) noexcept;

// out = a followed by b.
void concatInto(const list& a, const list& b, list& out) noexcept;

// Copies without reading out of range (out grows only if its storage is too small).
void copyInto(const list& in, list& out) noexcept;

} // namespace GRAPH::core
