/*
 * Keeps four message boxes and turns them into sources for the renderer, block by block. A
 * "listin" message replaces the contents of the box it addresses, and the other events only move
 * the section's time. The boxes are read again in each block, so a change counts from the next one
 * processed. The base section writes silence; the derived one selects a dataset, sets the sources
 * and renders, with silence when the renderer returns false.
 */
#include "renderer/RendererSection.h"

#include <algorithm>
#include <span>

namespace GRAPH {

namespace {

constexpr MessageTag listinTag = hashString("listin");
constexpr const char* boxNames[] = {"TOVIK/message_obj-23", "TOVIK/message_obj-24", "TOVIK/message_obj-25",
                                    "TOVIK/message_obj-26"};
// Entry i belongs to boxNames[i] and to boxes[i] in listinBox, so the three must keep one order.
constexpr MessageTag boxIds[] = {hashString(boxNames[0]), hashString(boxNames[1]), hashString(boxNames[2]),
                                 hashString(boxNames[3])};

// Both strings go to the renderer with the %i still in them, the same ones in prepare and in
// selectDataset.
constexpr const char* musicFormat = "hrtf_music_hd_%i_bino";
constexpr const char* movieFormat = "hrtf_movie_hd_%i_bino";

void zeroOutputs(SampleValue* const* outputs, Index numOutputs, Index frames) noexcept
{
    for (Index c = 0; c < numOutputs; ++c)
        if (outputs[c] != nullptr)
            std::fill(outputs[c], outputs[c] + frames, 0.0);
}

} // namespace

void Subpatcher_3389::initialize()
{
    _timing = EventTiming{};
    _maxBlockSize = 0;
    _samplesProcessed = 0;
}

void Subpatcher_3389::prepareToProcess(double sampleRate, Index maxBlockSize, bool)
{
    _timing.sampleRate = sampleRate;
    _timing.blockSize = static_cast<SampleIndex>(maxBlockSize);
    _maxBlockSize = maxBlockSize;
}

void Subpatcher_3389::beginBlock(Index frames) noexcept
{
    _timing.blockSize = static_cast<SampleIndex>(frames);
    EngineInterface* engine = getEngine();
    // Without an engine the time stays at the last event's.
    updateTime(engine != nullptr ? engine->getCurrentTime() : _timing.currentTime);
}

void Subpatcher_3389::process(const SampleValue* const*, Index, SampleValue* const* outputs, Index numOutputs,
                              Index frames)
{
    beginBlock(frames);
    zeroOutputs(outputs, numOutputs, frames);
    endBlock(frames);
}

void Subpatcher_3389::updateTime(MillisecondTime time) noexcept
{
    EngineInterface* engine = getEngine();
    _timing.updateTime(time, engine != nullptr ? engine->getCurrentTime() : time);
}

void Subpatcher_3389::initializeObjects()
{
    // Ten pairs: two at elevation 0, four at 45 and four at -35.
    directionList = list{-30, 0, 30, 0, -45, 45, 45, 45, 135, 45, -135, 45, -45, -35, 45, -35, 135, -35, -135, -35};
}

ConstCharPointer Subpatcher_3389::resolveTag(MessageTag tag) const
{
    if (tag == listinTag)
        return "listin";
    if (tag == hashString("listout"))
        return "listout";
    for (int i = 0; i < 4; ++i)
        if (tag == boxIds[i])
            return boxNames[i];
    // A tag that is none of these six has no name here.
    return nullptr;
}

// The result points at the member itself, so callers write the box through it; null makes them
// drop the payload.
list* Subpatcher_3389::listinBox(MessageTag tag, MessageTag objectId) noexcept
{
    if (tag != listinTag)
        return nullptr;
    list* boxes[] = {&directionList, &earPairList, &modeList, &spareList};
    for (int i = 0; i < 4; ++i)
        if (objectId == boxIds[i])
            return boxes[i];
    return nullptr;
}

void Subpatcher_3389::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    // The time moves even when no box matches.
    updateTime(time);
    if (list* box = listinBox(tag, objectId))
        *box = payload;
}

void Subpatcher_3389::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    updateTime(time);
    if (list* box = listinBox(tag, objectId)) {
        // A number leaves a list of one item, whatever the box held. Sent to modeList, 1 selects
        // Movie; sent to directionList, it leaves 1 / 2 = 0 sources.
        box->length = 1;
        (*box)[0] = payload;
    }
}

void Subpatcher_3389::processBangMessage(MessageTag, MessageTag, MillisecondTime time) { updateTime(time); }

void Subpatcher_3389::processOutletEvent(EngineLink*, OutletIndex, ParameterValue, MillisecondTime time)
{
    updateTime(time);
}

void Subpatcher_3389::processClockEvent(MillisecondTime time, ClockId, bool, ParameterValue) { updateTime(time); }

// ---------------------------------------------------------------------------

Subpatcher_TOVIK::~Subpatcher_TOVIK() = default;

void Subpatcher_TOVIK::clearSignals() noexcept { renderer.clearSignals(); }

void Subpatcher_TOVIK::prepareToProcess(double sampleRate, Index maxBlockSize, bool)
{
    // Both Modes' datasets, the Mode's last: it stays the current one (Music without a
    // Mode yet).
    const list& modes = modeList;
    // An empty list counts as Music here, and any first item but 0 as Movie.
    const bool movie = modes.size() > 0 && modes[0] != 0.0;
    renderer.prepare(sampleRate, static_cast<int>(maxBlockSize),
                     movie ? std::vector<std::string>{musicFormat, movieFormat}
                           : std::vector<std::string>{movieFormat, musicFormat});
}

void Subpatcher_TOVIK::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                               Index numOutputs, Index frames)
{
    beginBlock(frames);

    const list& modes = modeList;
    renderer.selectDataset(modes[0] == 0.0 ? musicFormat : movieFormat);

    // One source per direction pair; a last odd item is ignored. Only as many
    // sources as the renderer holds are read.
    const list& directions = directionList;
    const list& earPairs = earPairList;
    // The default 20 items give 10 sources, and 21 would too. The limit also keeps the loop inside
    // the three member arrays.
    const std::size_t count = std::min<std::size_t>(directions.size() / 2, BinauralRenderer::maxSources);
    for (std::size_t k = 0; k < count; ++k) {
        azimuths[k] = static_cast<float>(directions[2 * k]);
        elevations[k] = static_cast<float>(directions[2 * k + 1]);
        pairs[k] = static_cast<float>(earPairs[k]);
    }
    // Only the first count entries are passed on, as later ones may still hold values of an
    // earlier block.
    renderer.setSources(std::span(azimuths).first(count), std::span(elevations).first(count), {},
                        std::span(pairs).first(count));

    // On false every non-null output is cleared over the whole block, and the frames still count
    // as processed.
    if (!renderer.render(inputs, static_cast<int>(numInputs), outputs, static_cast<int>(numOutputs),
                         static_cast<int>(frames)))
        zeroOutputs(outputs, numOutputs, frames);
    endBlock(frames);
}

} // namespace GRAPH
