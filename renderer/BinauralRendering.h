#pragma once
// What the user of a graph that renders through BinauralRenderer may tell it beyond the
// generic patcher interface (runtime/PatcherInterface.h). The graph presents it beside
// that interface; a user finds it with a dynamic_cast of the patcher.
namespace GRAPH {

class BinauralRendering {
public:
    // Whether every process call is a whole number of the prepared block size on the
    // blocks' boundaries (a caller with a block-size adapter of its own): where whole
    // blocks have a layout of their own, the datasets are then transformed without the
    // partitions' spectra, which such a caller never reads, and a call of any other
    // length renders nothing. Set before the preparation.
    virtual void renderWholeBlocksOnly(bool only) = 0;

protected:
    ~BinauralRendering() = default;
};

} // namespace GRAPH
