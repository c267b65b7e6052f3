/*
 * Adapts the patcher interface to the post-processing section: audio, messages and set-up calls
 * arrive here, have their types converted and go on to _post, which does all the signal work.
 * Traffic also runs the other way, because initialize passes this object to _post as its clock
 * port, so the sections ask it for the time and schedule events through it. With no engine linked,
 * time falls back to the section's stored clock and scheduling requests are dropped.
 */
#include "patcher/post/PostPatcher.h"

namespace GRAPH::post {

namespace {

// POST's own tags and those of its sections' objects.
constexpr const char* knownTags[] = {
    "valin",
    "valout",
    "listin",
    "listout",
    "format",
    "mode",
    "sig",
    "startupbang",
    "setup",
    "POST/toggle_obj-19",
    "POST/toggle_obj-20",
    "POST/MUSIC/EQ[5]/message_obj-13",
    "POST/MOVIE/EQ[5]/message_obj-13",
    "POST/EXT/loadmess_obj-5",
    "POST/EXT/toggle_obj-10",
    "POST/EXT/toggle_obj-40",
    "POST/EXT/del/number_obj-13",
    "POST/EXT/del/number_obj-37",
    "POST/EXT/del/toggle_obj-17",
    "POST/EXT/del/toggle_obj-33",
    "POST/EXT/del/loadmess_obj-26",
    "POST/EXT/del/number~_obj-22",
    "POST/EXT/del/number~_obj-29",
    "POST/EXT/Blur~/loadbang_obj-47",
    "POST/EXT/Blur~/number_obj-35",
    "POST/EXT/Blur~/number_obj-57",
    "POST/EXT/Blur~/number_obj-67",
    "POST/EXT/Blur~/number_obj-75",
    "POST/EXT/Blur~/toggle_obj-44",
    "POST/p_obj-9/p_obj-24/feedback",
    "POST/p_obj-9/p_obj-24/del",
    "POST/p_obj-9/p_obj-24/atten",
};

// Preset keys: POST's children, and the children of each.
constexpr const char* bandKeys[6] = {"EQ", "EQ[1]", "EQ[2]", "EQ[3]", "EQ[4]", "EQ[5]"};

// Asks for the nested entries by key and discards the results; no value is written into the
// preset.
void bandPreset(PatcherStateInterface& band)
{
    PatcherStateInterface& sps = band.getSubState("__sps");
    sps.getSubState("MS");
    sps.getSubState("ST");
}

void bankPreset(PatcherStateInterface& bank)
{
    PatcherStateInterface& sps = bank.getSubState("__sps");
    for (const char* key : bandKeys)
        bandPreset(sps.getSubState(key));
}

} // namespace

void PostPatcher::initialize() { _post.initialize(this); }

void PostPatcher::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    _post.prepareToProcess(sampleRate, static_cast<std::int64_t>(maxBlockSize), force);
}

void PostPatcher::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                          Index numOutputs, Index frames)
{
    // The channel pointers pass through unconverted, which compiles only while SampleValue is
    // double.
    _post.process(inputs, static_cast<std::int64_t>(numInputs), outputs, static_cast<std::int64_t>(numOutputs),
                  static_cast<std::int64_t>(frames));
}

void PostPatcher::getPreset(PatcherStateInterface& preset)
{
    _post.clock.refresh();
    PatcherStateInterface& sps = preset.getSubState("__sps");
    bankPreset(sps.getSubState("MUSIC"));
    PatcherStateInterface& ext = sps.getSubState("EXT").getSubState("__sps");
    ext.getSubState("p_obj-109");
    // The externaliser has three bands, so it uses just the first three keys: EQ, EQ[1] and EQ[2].
    for (int k = 0; k < 3; ++k)
        bandPreset(ext.getSubState(bandKeys[k]));
    ext.getSubState("del");
    ext.getSubState("Blur~");
    sps.getSubState("LIM-2");
    bankPreset(sps.getSubState("MOVIE"));
    sps.getSubState("led");
    sps.getSubState("p_obj-9").getSubState("__sps").getSubState("p_obj-24");
}

ConstCharPointer PostPatcher::resolveTag(MessageTag tag) const
{
    // Hashes each known string until one matches. A tag missing from knownTags gives null, so a
    // new message tag or object id must be added there to be resolvable. The returned pointer is
    // to a string literal and stays valid for the whole run.
    for (const char* t : knownTags)
        if (hashString(t) == tag)
            return t;
    return nullptr;
}

void PostPatcher::sendParameter(ParameterIndex index, bool ignoreValue)
{
    // The index is local to this patcher, and the offset moves it into the parent's numbering:
    // index 3 with offset 12 goes up as 15. Without a parent of this interface type the call does
    // nothing.
    if (auto* parent = dynamic_cast<PatcherInterface*>(getParentPatcher()))
        parent->sendParameter(index + _parameterOffset, ignoreValue);
}

void PostPatcher::processNumMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, number payload)
{
    _post.processNumMessage(tag, objectId, time, payload);
}

void PostPatcher::processListMessage(MessageTag tag, MessageTag objectId, MillisecondTime time, const list& payload)
{
    _post.processListMessage(tag, objectId, time, values(payload));
}

void PostPatcher::processBangMessage(MessageTag tag, MessageTag objectId, MillisecondTime time)
{
    _post.processBangMessage(tag, objectId, time);
}

double PostPatcher::getCurrentTime()
{
    EngineInterface* engine = getEngine();
    // The fallback is the time last stored in the section's clock, so it stands still between
    // updates.
    return engine != nullptr ? engine->getCurrentTime() : _post.clock.currentTime;
}

void PostPatcher::scheduleClockEvent(ClockClient* target, std::int32_t clockIndex, double timeMs, double)
{
    if (EngineInterface* engine = getEngine())
        engine->scheduleClockEvent(target, toClockId(clockIndex), timeMs);
}

void PostPatcher::flushClockEvents(ClockClient* target, std::int32_t clockIndex)
{
    if (EngineInterface* engine = getEngine())
        engine->flushClockEvents(target, toClockId(clockIndex), false);
}

} // namespace GRAPH::post
