#pragma once
// Channel sets that survive the VST3 speaker-arrangement conversion.
//
// JUCE's discreteChannels(n) maps every channel after the first onto an invalid
// VST3 speaker bit, so a 32-channel discrete bus breaks in the VST3 wrapper. A bus
// of n channels is declared instead with n distinct named speaker types, each of
// which has a VST3 speaker of its own and converts back to the same type. The host
// adapter declares its buses with these sets and the test hosts ask for them, so a
// host channel k reaches the plug-in as channel k.
#include <juce_audio_basics/juce_audio_basics.h>

namespace GRAPH {

// One more than the plug-in takes, so that a host can propose (and be refused) 33.
inline constexpr int kMaxSpeakerSetChannels = 33;

inline juce::AudioChannelSet speakerSetForChannelCount(int n)
{
    using CS = juce::AudioChannelSet;
    switch (n) {
    case 1: return CS::mono();
    case 2: return CS::stereo();
    case 3: return CS::createLCR();
    case 4: return CS::quadraphonic();
    case 5: return CS::create5point0();
    case 6: return CS::create5point1();
    case 7: return CS::create7point0();
    case 8: return CS::create7point1();
    case 10: return CS::create7point1point2();
    case 12: return CS::create7point1point4();
    default: break;
    }
    if (n <= 0 || n > kMaxSpeakerSetChannels)
        return CS::disabled();

    // Speaker types with distinct VST3 speakers, in JUCE's own order.
    static const CS::ChannelType types[] = {CS::left,
                                            CS::right,
                                            CS::centre,
                                            CS::LFE,
                                            CS::leftSurround,
                                            CS::rightSurround,
                                            CS::leftCentre,
                                            CS::rightCentre,
                                            CS::centreSurround,
                                            CS::leftSurroundSide,
                                            CS::rightSurroundSide,
                                            CS::topMiddle,
                                            CS::topFrontLeft,
                                            CS::topFrontCentre,
                                            CS::topFrontRight,
                                            CS::topRearLeft,
                                            CS::topRearCentre,
                                            CS::topRearRight,
                                            CS::LFE2,
                                            CS::leftSurroundRear,
                                            CS::rightSurroundRear,
                                            CS::proximityLeft,
                                            CS::proximityRight,
                                            CS::topSideLeft,
                                            CS::topSideRight,
                                            CS::bottomFrontLeft,
                                            CS::bottomFrontCentre,
                                            CS::bottomFrontRight,
                                            CS::bottomSideLeft,
                                            CS::bottomSideRight,
                                            CS::bottomRearLeft,
                                            CS::bottomRearCentre,
                                            CS::bottomRearRight};
    static_assert(sizeof(types) / sizeof(types[0]) == kMaxSpeakerSetChannels);
    juce::Array<CS::ChannelType> chosen;
    for (int i = 0; i < n; ++i)
        chosen.add(types[i]);
    return CS::channelSetWithChannels(chosen);
}

} // namespace GRAPH
