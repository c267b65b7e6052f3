#pragma once
// The cutting of a host block into the pieces the audio component renders: pieces of
// the prepared length at most, cut where a parameter change must reach the processor
// (ChangeCuts.h), each with the parameter changes, timing and output parameter changes
// of its own samples. Everything is sized at set-up; cutting allocates nothing.
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <algorithm>
#include <cstddef>

#include "plugin/FrontFacingProcessor.h"
#include "plugin/vst3/ChangeCuts.h"
#include "plugin/vst3/Forwarding.h"

namespace VX::vst3 {

class BlockPieces {
public:
    // Room for the cuts of blocks up to the largest.
    void sizeFor(int32 maxSamples) { starts.sizeFor(maxSamples); }

    // Where the block's parameter changes cut it, when the engine behind `frontFacing`
    // renders (`rendersItself`); no cuts otherwise.
    void find(const Vst::ProcessData& data, FrontFacingProcessor* frontFacing, bool rendersItself) noexcept
    {
        starts.count = 0;
        cuts = ChangeCuts{};
        const int e = frontFacing != nullptr && rendersItself ? frontFacing->engineBlockLength() : 0;
        if (e > 0) {
            // The engine runs when the host's samples complete the engine block being
            // filled.
            cuts.firstRun = std::clamp(frontFacing->samplesToEngineBlockEnd(), 1, e) - 1;
            cuts.engineBlock = e;
            cuts.outputLookahead = std::max(0, frontFacing->outputLookahead());
        }
        Vst::IParameterChanges* changes = data.inputParameterChanges;
        if (changes == nullptr || e <= 0)
            return;
        for (int32 i = 0, n = changes->getParameterCount(); i < n; ++i)
            cuts.forEachCut(changes->getParameterData(i), [&](int32, int32 cut) {
                if (cut > 0 && cut < data.numSamples)
                    starts.add(cut);
            });
    }

    // Calls piece(start, n) for each piece of `total` samples in order, none longer than
    // `longest`; the result is the last piece's that was not kResultOk, or kResultOk.
    template <class F> tresult forEach(int32 total, int32 longest, F&& piece)
    {
        tresult result = kResultOk;
        std::size_t next = 0;
        for (int32 start = 0; start < total;) {
            while (next < starts.count && starts.offsets[next] <= start)
                ++next;
            int32 end = std::min(total, start + longest);
            if (next < starts.count)
                end = std::min(end, starts.offsets[next]);
            const tresult r = piece(start, end - start);
            if (r != kResultOk)
                result = r;
            start = end;
        }
        return result;
    }

    // The call for n samples of the block from start: parameter changes, timing and
    // output parameter changes are those of the piece (`context` holds its timing).
    Vst::ProcessData piece(const Vst::ProcessData& data, int32 start, int32 n, Vst::ProcessContext& context) noexcept
    {
        Vst::ProcessData piece = data;
        piece.numSamples = n;
        if (n < data.numSamples) {
            if (data.processContext != nullptr) {
                context = *data.processContext;
                context.projectTimeSamples += start;
                context.continousTimeSamples += start;
                piece.processContext = &context;
            }
            piece.inputParameterChanges =
                pieceChanges.show(data.inputParameterChanges, cuts, start, n, start == 0, start + n >= data.numSamples);
            piece.outputParameterChanges = shiftedChanges.show(data.outputParameterChanges, start);
            // The module neither takes nor sends events; none go with the later pieces.
            if (start > 0) {
                piece.inputEvents = nullptr;
                piece.outputEvents = nullptr;
            }
        }
        return piece;
    }

private:
    PieceStarts starts;
    ChangeCuts cuts;
    PieceChanges pieceChanges;
    ShiftedChanges shiftedChanges;
};

} // namespace VX::vst3
