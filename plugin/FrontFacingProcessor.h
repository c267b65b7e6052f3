#pragma once
// What the VST3 front asks of the processor beyond the framework's interface.
namespace VX {

class EngineGate;

class FrontFacingProcessor {
public:
    virtual ~FrontFacingProcessor() = default;

    // The value a host keeps for a parameter (its edit controller's), given outside the
    // blocks: a host whose transport plays hands the change to its next block as well,
    // and a save made in between holds it all the same. parameterIndex counts the
    // processor's parameters; any thread but the audio thread.
    virtual void noteHostValue(int parameterIndex, double normalised) noexcept = 0;
    // Replaces a normalised value a host gives a parameter with the one the processor
    // plays for it: a stepped parameter's choice, whatever fraction between two choices
    // it was given. False (nothing replaced) for a parameter the processor plays none of.
    virtual bool playedNormalised(int parameterIndex, double& normalised) noexcept = 0;
    // The normalised value the last save held for a parameter; false when it held none,
    // or the host gave the controller a value for it since.
    virtual bool savedNormalised(int parameterIndex, double& normalised) noexcept = 0;

    // Audio thread: a host block begins (its process call, before anything of it is
    // read).
    virtual void blockBegins() noexcept = 0;
    // Audio thread: the parameter changes of a host block are being handed to the
    // processor (begins), or have been. Once a block that began after the host gave the
    // controller a value has run, what the engine plays is newer than that value.
    virtual void blockDelivery(bool begins) noexcept = 0;

    // Audio thread, between host blocks: the engine block's length, and how many of the
    // host's next samples complete the engine block now being filled (1 ... length).
    // A change at a later sample belongs to a later engine block.
    virtual int engineBlockLength() const noexcept = 0;
    virtual int samplesToEngineBlockEnd() const noexcept = 0;
    // Audio thread: how long after an engine block begins the output stage's settings
    // (Volume, Mode) are heard (the limiter's look-ahead, in samples).
    virtual int outputLookahead() const noexcept = 0;

    // setupProcessing took a rate and a largest block (the component is not active): the
    // complete preparation for them, on whatever thread the host calls (every dataset
    // the settings can choose, the engine's buffers, the warm-up), so that
    // setActive(true), which hosts also call with their own locks held and on their
    // audio thread, only switches on what is ready. A restore while inactive calls it
    // again: the engine is prepared again with the restored settings.
    virtual void prepareForProcessing(double /*sampleRate*/, int /*maxBlock*/) {}
    // setupProcessing took another largest block at the rate the engine is prepared for,
    // for real-time processing after real-time processing (active or not): only what
    // depends on the largest block is sized again, in a few milliseconds; the engine, the
    // sound in it and in the block-size adapter stay, and a block under way or the next
    // one is all the sound can miss. The activation that follows such a set-up made while
    // inactive carries on where the blocks stopped (a host that changes its buffer size
    // deactivates around the set-up). False, having done nothing, when the engine is not
    // prepared for the rate: the caller prepares completely.
    virtual bool resizeForLargestBlock(double /*sampleRate*/, int /*maxBlock*/) { return false; }
    // Before resizeForLargestBlock, with nothing held: makes the buffers it takes in
    // (blocks go on meanwhile), or with 0 frees the ones it gave back.
    virtual void stageLargestBlock(int /*maxBlock*/) {}

    // The gate that keeps the processor's blocks apart from the calls that change or
    // read its engine; the front keeps its blocks and its changes of state apart through
    // the same gate (see EngineGate.h).
    virtual EngineGate& sharedGate() noexcept = 0;
};

} // namespace VX
