#pragma once
// The audio component the module hands hosts: it forwards every call to the
// framework's component, except that it
//  - gives process() exactly the channels agreed for each bus: hosts that deliver more
//    channel buffers than the arrangement they set (Ardour 7 delivers the 32 it scanned
//    to a 6-channel track) or fewer, or null buffers, would otherwise get a cleared
//    input from the framework; missing channels are silent, surplus ones are dropped
//    (and surplus outputs cleared);
//  - checks every saved state a host restores before the framework reads it, and
//    refuses a damaged one with one line on the standard error stream
//    (SavedStateStream.h);
//  - reports the program-change parameter as the list it is (edit controller);
//  - renders every block itself, straight into the framework's processor: blocks of any
//    length (longer ones in pieces of the announced maximum, with their parameter
//    changes, timing and output parameter changes moved to each piece), and silence
//    whenever the processor is not ready (before setupProcessing and setActive, after
//    deactivation). The framework's own process() still takes each piece's parameter
//    changes and reports changed parameters, with no audio: its block call lays out a
//    new channel map per block on the heap, which the audio thread must not do
//    (ProcessorRender.h).
//  - tells the host seam the name the host gives for itself (HostApplicationName.cpp);
//  - hands each parameter change to the processor just before the engine block whose
//    output stage holds its sample (a block is rendered in pieces cut there), so that it
//    is heard from its sample to less than an engine block after it, whatever the
//    host's period (ChangeCuts.h);
//  - refuses setActive(true) at once while no set-up was taken, and takes a set-up that
//    changes only the largest block (same rate, real time after real time) without
//    preparing the processor again: only what depends on the block is made anew;
//  - keeps a change of state (setActive, setupProcessing, bus arrangements) and a block
//    apart: the change waits for a block under way, a block that comes during the
//    change is silent, and setProcessing never waits (plugin/EngineGate.h);
//  - tells the processor the values the host sets on the edit controller (see
//    ValueLink.h), which a save must hold even before a block has delivered them;
//  - passes the framework's pairing message on only when it names a live edit
//    controller of this module (Pairing.h).
// The process path works in buffers made at setupProcessing and setActive; it
// allocates nothing.
// Its parts are in files beside it: what it refuses of a host (HostContract.h), its
// buses and block buffers (ComponentBuses.h), the set-up taken (ProcessingSetUp.h), a
// block's pieces (BlockPieces.h) and how parameter changes reach the processor
// (ChangeDelivery.h).
#include <pluginterfaces/base/funknown.h>

namespace juce {
class AudioProcessor;
}

namespace VX::vst3 {

// Wraps the framework's new audio component `inner`, whose processor is `created` (null
// when unknown), and hands out the interface `wanted` of the wrapper.
Steinberg::tresult wrapAudioComponent(Steinberg::FUnknown* inner, juce::AudioProcessor* created,
                                      const Steinberg::TUID wanted, void** obj);

} // namespace VX::vst3
