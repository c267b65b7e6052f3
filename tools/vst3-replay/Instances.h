#pragma once
#include <nlohmann/json.hpp>

#include "tools/common/Cli.h"
#include "tools/vst3-replay/Profile.h"

namespace qvlreplay {

// --instances N: N instances of the one module, as a host holds them on N tracks, each
// with the profile's arrangement, the state of --state-in and the parameters of --set
// TITLE=V (normalised values). All render noise on every
// channel for --seconds; then "/yaw" --turn is sent to the head tracker's port and they
// render on, at about real time, for --settle seconds of wall clock (the angle reaches
// them through the plug-in's message thread). Each reports the balance of its ears (left
// over right, dB) over the last half second before the turn and after it. The instances
// are released in the reverse order at the end.
void runInstances(const qvltool::Options& o, const Profile& profile, int trackerPort, nlohmann::json& answer);

} // namespace qvlreplay
