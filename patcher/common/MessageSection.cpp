/*
 * Keeps time for sections that handle messages but no audio: events and blocks both move the
 * section's clock, and process leaves its signal arguments untouched. Parameter changes go up to
 * the parent patcher.
 */
#include "patcher/common/MessageSection.h"

namespace GRAPH {

// ---------------------------------------------------------------------------
// MessageSection

void MessageSection::initialize()
{
    _timing = EventTiming{};
    _maxBlockSize = 0;
    _samplesProcessed = 0;
    // Runs after the resets, so an override can replace the values set above.
    assignDefaults();
    _initialized = true;
}

void MessageSection::updateTime(MillisecondTime time) noexcept
{
    EngineInterface* engine = getEngine();
    _timing.updateTime(time, engine != nullptr ? engine->getCurrentTime() : time);
}

void MessageSection::prepareToProcess(double sampleRate, Index maxBlockSize, bool)
{
    // Compares with the previous maximum, so it must come before _maxBlockSize changes below: 64
    // to 256 resizes, 256 to 64 keeps the larger buffers.
    if (maxBlockSize > _maxBlockSize || !_buffersAllocated) {
        _zeroBuffer.resize(maxBlockSize, 0.0);
        _dummyBuffer.resize(maxBlockSize, 0.0);
        _buffersAllocated = true;
    }
    if (sampleRate != _timing.sampleRate || maxBlockSize != _maxBlockSize) {
        _timing.blockSize = maxBlockSize;
        _maxBlockSize = maxBlockSize;
        _timing.sampleRate = sampleRate;
    }
}

void MessageSection::process(const SampleValue* const*, Index, SampleValue* const*, Index, Index frames)
{
    EngineInterface* engine = getEngine();
    keepTime(frames, engine != nullptr ? engine->getCurrentTime() : _timing.currentTime);
}

void MessageSection::keepTime(Index frames, MillisecondTime engineTime) noexcept
{
    _timing.blockSize = frames;
    // updateTime(time) with the block's time: without an engine, the section's own.
    const MillisecondTime time = getEngine() != nullptr ? engineTime : _timing.currentTime;
    _timing.updateTime(time, time);
    _samplesProcessed += frames;
    _stackProtect = 0;
}

void MessageSection::sendParameter(ParameterIndex index, bool ignoreValue)
{
    // Index 2 with offset 10 reaches the parent as 12; without a parent of this type the call does
    // nothing.
    if (auto* parent = dynamic_cast<PatcherInterface*>(getParentPatcher()))
        parent->sendParameter(index + _parameterOffset, ignoreValue);
}

} // namespace GRAPH
