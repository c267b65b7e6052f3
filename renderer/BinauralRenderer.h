// The binaural renderer: the head-related datasets of the current sample rate and
// the block convolution that renders every source into its ear pair.
//
// Each input is cut into frames of N = blockSize samples advancing by H = N / 2,
// weighted by a periodic sin^2 window, transformed, multiplied with the spectra of
// the two ears' responses of the source's nearest measured direction, summed per
// output channel, transformed back and overlap-added. Responses no longer than N are
// transformed whole (at the power of two at or above N + taps); longer ones in parts
// of N taps at twice N, each frame meeting part p of its response 2p hops later.
// While nothing changes, output pair p is
//     0.5 * (44100 / sampleRate) * sum over the sources of pair p of (source * response)
// delayed by H samples; a change of direction or dataset cross-fades over H samples.
//
// Threads: prepare() (dataset reading and transforms) runs in the host's prepare
// call; selectDataset, setSources and render run on the audio thread and allocate
// nothing once prepared. The two never run at the same time.
//
// Datasets are shared: every renderer that prepares the same dataset in the same
// layout uses one immutable copy of its spectra (BinauralDataset).
//
// Blocks of any length render: a block shorter than a hop renders the hop's output
// from the previous input at once and completes the frame when its input is in, so
// the delay stays H. A name without a dataset caches nothing (the audio thread adds
// no cache entries); such a block renders nothing and the caller outputs silence.
#pragma once

#include "renderer/BinauralDataset.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class BinauralRenderer {
public:
    static constexpr int maxSources = 40;
    static constexpr int maxPairs = 16;

    BinauralRenderer();
    ~BinauralRenderer();
    BinauralRenderer(const BinauralRenderer&) = delete;
    BinauralRenderer& operator=(const BinauralRenderer&) = delete;

    // Loads the dataset of every format (a printf pattern with one "%i" for the
    // rate) at this rate; the last format stays current. An empty list reloads the
    // current format. A block size of 0 stores only the rate and size.
    void prepare(double sampleRate, int blockSize, std::vector<std::string> formats);

    // Makes a format current; loads its dataset when it is not cached yet.
    void selectDataset(std::string_view format);

    // Caches the named dataset (nothing when there is no such resource).
    void loadDataset(const char* name);

    // Sources in degrees, list convention (positive azimuth to the right). gains and
    // pairs may be empty (1 and 0). Sources beyond maxSources are not rendered;
    // so is a source whose pair is negative, not a number or maxPairs or above.
    void setSources(std::span<const float> azimuths, std::span<const float> elevations,
                    std::span<const float> gains = {}, std::span<const float> pairs = {});

    // Renders `frames` samples of every input into the outputs (double samples).
    // Returns false, writing nothing, when there is no usable dataset, no source
    // or no block size; the caller then outputs silence. Any frame count works:
    // blocks shorter than the prepared size keep the frames and the delay of H.
    bool render(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs, int frames);
    // The prepared block size.
    bool render(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs)
    {
        return render(inputs, numInputs, outputs, numOutputs, blockSize_);
    }

    // Observers
    int sampleRate() const { return sampleRate_; }
    int blockSize() const { return blockSize_; }
    int fftSize() const { return fftSize_; }
    int responseParts() const { return layout_.parts; }
    int hop() const { return blockSize_ / 2; }
    const std::string& datasetFormat() const { return datasetFormat_; }
    std::string datasetName(std::string_view format) const;
    const BinauralDataset* currentDataset() const { return current; }
    bool isCached(const std::string& name) const { return cache.find(name) != cache.end(); }
    std::size_t cacheSize() const { return cache.size(); }
    int sourceCount() const { return sources; }
    int outputCount() const { return outputs_; }
    float sourceAzimuth(int i) const { return azimuth[static_cast<std::size_t>(i)]; }
    float sourceElevation(int i) const { return elevation[static_cast<std::size_t>(i)]; }
    float sourceGain(int i) const { return gain[static_cast<std::size_t>(i)]; }
    std::uint64_t sourcePair(int i) const { return pair[static_cast<std::size_t>(i)]; }

private:
    struct Kiss;
    // A transformed frame of one source, kept while its response parts still sound.
    struct FrameSlot {
        const BinauralDataset* set = nullptr; // dataset and direction it sounds with
        int direction = -1;                    // -1: silent
        std::uint8_t mirrored = 0;
        std::uint8_t filled = 0; // the spectrum holds the frame
        std::uint64_t pair = 0;
    };
    void formatName(std::string_view format, char* out, std::size_t size) const;
    void updateCurrent();
    void allocate();
    void resizeBuffers(int newSources, int newOutputs);
    void lookupDirections();
    float* slotSpectrum(int source, int slot);
    FrameSlot& slotInfo(int source, int slot) { return slots[static_cast<std::size_t>(source * ringSize + slot)]; }
    void beginFrame(int source);
    void transformInto(int source, const float* time, bool add);
    void accumulatePart(const FrameSlot& f, const float* re, const float* im, int part);
    void accumulateSource(int source);
    void clearAccumulators();
    void inverseInto(float* acc, int c, int skip);
    void fullHop(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs, int offset);
    void startSplitHop(int numInputs);
    void finishSplitHop(int numInputs);

    std::string datasetFormat_ = "hrtf_%i_bino";
    int sampleRate_ = 44100;
    int blockSize_ = 0;
    int fftSize_ = 0;
    BinauralDataset::Layout layout_;
    bool sourcesSet = false;

    std::map<std::string, std::shared_ptr<const BinauralDataset>, std::less<>> cache;
    const BinauralDataset* current = nullptr;

    // Sources (capacity maxSources)
    int sources = 0;
    int outputs_ = 0;
    std::vector<float> azimuth, elevation, gain;
    std::vector<std::uint64_t> pair;
    std::vector<std::uint8_t> renderable; // pair in range
    std::vector<int> direction;           // measured direction of this block, -1: silent
    std::vector<std::uint8_t> mirrored;   // azimuth <= 0: ears exchanged

    // Audio buffers, all allocated in prepare
    std::vector<float> window;
    std::vector<float> history; // maxSources x H: the previous hop's scaled input
    std::vector<float> fresh;   // maxSources x H: the current hop's scaled input (short blocks)
    std::vector<float> frame;   // transform size, zero beyond N
    std::size_t stride = 0;     // floats per spectrum row
    int ringSize = 0;           // frames kept per source: 2 * parts - 1
    int head = 0;               // ring slot of the newest frame
    std::vector<float> ring;    // maxSources x ringSize x (re, im) spectra of the frames
    std::vector<FrameSlot> slots;
    std::vector<float> partRe, partIm;   // spectrum of a frame's second half (short blocks)
    std::vector<float> accRe, accIm;     // (2 maxPairs) x stride: spectra of the outputs
    std::vector<float> overlapAdd;       // (2 maxPairs) x transform size: output to come, from the hop on
    std::vector<float> pending;          // (2 maxPairs) x H: a short-block hop's output
    std::vector<float> timeBuffer;       // transform size
    std::unique_ptr<Kiss> kiss;
    int hopFill = 0;      // samples of the current hop received (short blocks)
    bool hopOpen = false; // the current hop's first half is rendered
};

