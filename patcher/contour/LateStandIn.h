#pragma once
// Stand-in for the late reverberation "CONTOUR/late" until that section is in
// the build: the interface the room section uses (16 inputs, 16 outputs, the
// list store's two late lists, object set-up and start-up), with silent outputs.
// The real section also sends new early delay pairs back through the room
// section's early_voices_pairs_list_set; the stand-in never does.

#include "patcher/contour/ContourCommon.h"

#include <algorithm>

namespace GRAPH::contour {

class LateStandIn final : public Section {
public:
    Index getNumInputChannels() const override { return 16; }
    Index getNumOutputChannels() const override { return 16; }

    void initialize() override
    {
        resetSection();
        outputList.length = 0;
        levelsList.length = 0;
        reserveList(outputList, 16);
        reserveList(levelsList, 16);
        _initialised = true;
    }
    void initializeObjects() {}
    void startup() { updateTime(engineTime()); }

    void process(const SampleValue* const*, Index, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override
    {
        beginBlock(frames);
        for (Index k = 0; k < 16; ++k) {
            double* out = outputOr(outputs, numOutputs, k);
            std::fill(out, out + frames, 0.0);
        }
        endBlock();
    }

    // "t[4]": the output stage's value; "t[6]": the four level boxes. Kept only.
    void late_output_list_set(const list& settings) { assignList(outputList, valuesOf(settings)); }
    void late_levels_list_set(const list& settings) { assignList(levelsList, valuesOf(settings)); }

    list outputList;
    list levelsList;
};

} // namespace GRAPH::contour
