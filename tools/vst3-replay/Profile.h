#pragma once
// The hosts the replay plays (--profile): how each arranges the buses and how many
// channel buffers process() gets.
#include <pluginterfaces/vst/vstspeaker.h>

#include <string>

namespace qvlreplay {

struct Profile {
    std::string name, hostName;
    bool scannedBufferCount = false; // process() gets the scanned channel count
    bool standardArrangements = false;
    bool layoutArrangements = false; // the standard arrangement of the plug-in's layout
};

Profile profileNamed(const std::string& n);

// The VST3 standard arrangement whose speakers are the plug-in's default loudspeaker
// layout for n channels; 0 where there is none.
Steinberg::Vst::SpeakerArrangement layoutArrangement(int n);
Steinberg::Vst::SpeakerArrangement firstBits(int n);
// The input arrangement the profile gives n channels.
Steinberg::Vst::SpeakerArrangement arrangementFor(const Profile& p, int n);

} // namespace qvlreplay
