/*
 * Counts frames across successive blocks and attaches one parameter change to the block that
 * contains its frame.
 */
#include "tools/vst3-replay/ParameterStep.h"

namespace qvlreplay {

using namespace Steinberg;

void ParameterStep::beforeProcess(Vst::ProcessData& data, int)
{
    data.inputParameterChanges = nullptr;
    // With at 1000 and blocks of 512, the second block carries the change at offset 488.
    if (at >= frame && at < frame + data.numSamples) {
        changes.clear();
        int32 index = 0;
        if (auto* q = changes.addParameterData(parameter, index))
            q->addPoint(at - frame, value, index);
        data.inputParameterChanges = &changes;
    }
    frame += data.numSamples;
}

} // namespace qvlreplay
