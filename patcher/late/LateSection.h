#pragma once
// The late reverberation "CONTOUR/late": an eight-channel feedback delay network.
// A feed-forward branch (bank A, Hadamard A, delay network A, bank B) and a
// recirculating loop (Hadamard B, delay network B, bank C, the damping low-passes,
// closed through eight feedback stores one block late) meet in the output mixing
// matrix. 16 inputs (1-8 the signal, 9-16 added into the loop) and 16 outputs (1-8
// the reverberation, 9-16 the loop's feedback of the previous block). Its control
// section sends four packed early delay pairs back to the room's early voices.

#include "patcher/common/AlignedBlocks.h"
#include "patcher/late/LateControl.h"
#include "patcher/late/LateStages.h"

#include <array>
#include <vector>

namespace GRAPH::late {

// Where the late section's results list [r260, r246, r247, r248] goes: the room
// section, which hands it to every early voice.
class LateSeedReceiver {
public:
    virtual ~LateSeedReceiver() = default;
    // `time` is the late section's time when the list leaves it.
    virtual void lateSeedsIn(MillisecondTime time, const list& seeds) = 0;
};

class Subpatcher_3304 final : public ParentSection<Subpatcher_3304> {
public:
    Subpatcher_3304() noexcept;
    Subpatcher_3304(const Subpatcher_3304&) = delete;
    Subpatcher_3304& operator=(const Subpatcher_3304&) = delete;

    // ---- Patcher interface
    Index getNumInputChannels() const override { return 8; }
    Index getNumOutputChannels() const override { return 8; }
    Index getNumSignalInParameters() const override { return 8; }
    Index getNumSignalOutParameters() const override { return 8; }
    using PatcherInterfaceImpl::initialize;
    void initialize() override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frames) override;
    // The loop's stores and every stage's lines and histories; the loop position stays.
    void clearSignals() noexcept override;
    void rewindSignals() noexcept override;
    void processClockEvent(MillisecondTime, ClockId, bool, ParameterValue) override {}

    // ---- What the room section calls
    // Object set-up (after initialize): the delay buffers of both networks, the
    // formats of the four number boxes and the calculator's four message boxes.
    void initializeObjects();
    // Start-up, once: the start-up events of the stages and of the control.
    void startup();
    void setSeedReceiver(LateSeedReceiver* receiver) noexcept { _seedReceiver = receiver; }

    // ---- What the list store calls (through the room section, times brought up to date)
    // "t[4]": item 0 becomes the cutoff of the eight damping low-passes.
    void late_output_list_set(const list& settings) noexcept;
    // "t[6]": [level, tilt, decay, size]; size and decay into the calculator, then
    // tilt and level into the bank-A formatter.
    void late_levels_list_set(const list& settings) noexcept;

    // ---- Read access
    Subpatcher_3285& bankA() noexcept { return _p1; }
    // For a caller that runs bank A itself, in one pass with sections of its own
    // (biquad_cascade_perform): the channels to filter and the blocks to filter
    // them into. After bankAFiltered() the next process takes those blocks as bank
    // A's output for its first eight inputs instead of filtering them.
    BiquadChannel* bankAChannel(int k) noexcept { return _p1.channelToFilter(k); }
    double* bankAOutput(int k) noexcept { return _signals[static_cast<std::size_t>(k)]; }
    void bankAFiltered() noexcept { _bankAFiltered = true; }
    Subpatcher_3286& mixer() noexcept { return _p6; }
    Subpatcher_3287& bankB() noexcept { return _p52; }
    Subpatcher_3288& networkA() noexcept { return _p59; }
    Subpatcher_3289& hadamardA() noexcept { return _p60; }
    Subpatcher_3290& levelSection() noexcept { return _p4; }
    Subpatcher_3291& loopGains() noexcept { return _p2; }
    Subpatcher_3293& bankC() noexcept { return _p33; }
    Subpatcher_3294& networkB() noexcept { return _p32; }
    Subpatcher_3295& hadamardB() noexcept { return _p53; }
    Subpatcher_3296& control() noexcept { return _p95; }
    Subpatcher_3298& damping() noexcept { return _p3; }
    const list& seedList() const noexcept { return _seeds; }
    const list& levelsList() const noexcept { return _levelsList; }
    // The loop's store of channel k: loopLength() samples, read from loopPosition() on.
    const std::vector<double>& feedbackStore(int k) const noexcept { return _loop[static_cast<std::size_t>(k)]; }
    std::size_t loopPosition() const noexcept { return _loopPosition; }

    // The loop recirculates after a fixed time, not after one block: whatever block
    // length the section runs at, a signal that leaves bank C re-enters Hadamard
    // matrix B loopLength() samples later, as if the loop were closed once per block
    // of that length, so the tail does not depend on the host's buffer size. 36 ms is
    // the length whose decay comes closest to the decay time the room-control
    // calculator designs: over the three rooms of the "Contour" settings the measured
    // T30 then lies within 10 % of it on average (with a loop of one 64-sample block it
    // was 33 % short, with one of 1024 samples 19 % short).
    static constexpr double loopSeconds = 0.036;
    static Index loopLengthFor(double sampleRate) noexcept;
    Index loopLength() const noexcept { return static_cast<Index>(_loop[0].size()); }

    template <typename F> void forEachChild(F&& f)
    {
        f(static_cast<Section&>(_p1), "p_obj-1");
        f(static_cast<Section&>(_p6), "p_obj-6");
        f(static_cast<Section&>(_p52), "p_obj-52");
        f(static_cast<Section&>(_p59), "p_obj-59");
        f(static_cast<Section&>(_p60), "p_obj-60");
        f(static_cast<Section&>(_p4), "p_obj-4");
        f(static_cast<Section&>(_p2), "p_obj-2");
        f(static_cast<Section&>(_p39), "p_obj-39");
        f(static_cast<Section&>(_p33), "p_obj-33");
        f(static_cast<Section&>(_p32), "p_obj-32");
        f(static_cast<Section&>(_p53), "p_obj-53");
        f(static_cast<Section&>(_p95), "p_obj-95");
        f(static_cast<Section&>(_p62), "p_obj-62");
        f(static_cast<Section&>(_p3), "p_obj-3");
    }

private:
    // Hand-overs from the control sections, each at the sender's time: the section
    // on the way, this one and the receiver are brought to that time first.
    template <class S> S& handOver(Section& via, S& to, MillisecondTime time) noexcept;
    void bankAIn(MillisecondTime time, Values coefficients);
    void bankBIn(MillisecondTime time, Values coefficients);
    void bankCIn(MillisecondTime time, Values channelCoefficients);
    void networkAIn(MillisecondTime time, Values lengths);
    void networkBIn(MillisecondTime time, Values lengths);
    void seedsIn(MillisecondTime time, Values seeds);
    void droppedIn(MillisecondTime time, Values);

    Subpatcher_3285 _p1;
    Subpatcher_3286 _p6;
    Subpatcher_3287 _p52;
    Subpatcher_3288 _p59;
    Subpatcher_3289 _p60;
    Subpatcher_3290 _p4;
    Subpatcher_3291 _p2;
    Subpatcher_3292 _p39;
    Subpatcher_3293 _p33;
    Subpatcher_3294 _p32;
    Subpatcher_3295 _p53;
    Subpatcher_3296 _p95;
    Subpatcher_3297 _p62;
    Subpatcher_3298 _p3;

    // Five groups of eight signals between the stages.
    AlignedBlocks _signals;
    // The loop's eight stores: rings of loopLength() samples that share one position.
    std::array<std::vector<double>, 8> _loop;
    std::size_t _loopPosition = 0;
    bool _bankAFiltered = false;
    void runLoop(const double* const* x, double* const* y, double* const (&s)[5][8], Index offset, Index n) noexcept;
    list _seeds;
    list _levelsList;
    LateSeedReceiver* _seedReceiver = nullptr;
};

} // namespace GRAPH::late

namespace GRAPH {
using late::Subpatcher_3304;
} // namespace GRAPH
