// The binaural renderer: the head-related datasets of the current sample rate and
// the block convolution that renders every source into its ear pair.
//
// What it renders: each input is cut into frames of N = blockSize samples advancing
// by H = N / 2, weighted by a periodic sin^2 window and convolved with the two
// ears' responses of the source's nearest measured direction at the time the frame
// starts; the frames' results are summed per ear pair. While nothing changes,
// output pair p is
//     0.5 * (44100 / sampleRate) * sum over the sources of pair p of (source * response)
// delayed by H samples; a change of direction, ear pair or dataset cross-fades over
// H samples (the falling half of the old frame's window against the rising half of
// the new one's), and what was already convolved keeps sounding.
//
// How: the windows of two frames with the same response sum to 1, so only the hop
// in which a source's response changes needs them. The renderer runs a uniformly
// partitioned overlap-add convolution on the input delayed by H, in partitions of
// P samples (P divides H and is small: the transform is 2P whatever the block),
// with a frequency-domain delay line of each source's partitions. Each kept
// partition remembers the response it sounds with; in the hop of a change it is
// kept twice, weighted by the rising window for the new response and by the
// falling one for the old (where P = H, both from one transform of the plain
// partition: the window's halves are three-bin sums on the spectrum, formed in the
// products). A steady source costs one forward
// transform per P samples, an ear pair one inverse transform per P samples (none while it is
// silent), and the memory does not depend on N beyond the delay of H samples.
//
// Whole blocks: a call that starts on a block's boundary holds the block's first
// hop, which is all the delayed input of that block still lacks. Where responses
// are long for a short P (BinauralDataset::blockLayoutFor), such a block is
// convolved as one partition of N samples in a second layout of the responses, its
// first hop weighted as above for a change and its second at full weight. Each
// convolution rings out what it keeps while the other takes the input, so whole
// blocks and shorter calls mix in any order with the same result and delay. (Its
// buffers and the second layout grow with N, which is at most maxBlockPartition.)
//
// Threads: prepare() (dataset reading and transforms, every format's dataset at once)
// runs in the host's preparation; selectDataset, setSources and render run on the
// audio thread and allocate nothing once prepared. The two never run at the same time.
//
// Datasets come from the lookup the renderer is constructed with (the plug-in's is
// its embedded resources), by the names the formats give at the prepared rate. They
// are shared: every renderer that prepares the same dataset in the same layout uses
// one immutable copy of its spectra (BinauralDataset).
//
// Blocks of any length render with the same result and the same delay of H. A name
// without a dataset caches nothing (the audio thread adds no cache entries); such a
// block renders nothing and the caller outputs silence.
#pragma once

#include "renderer/BinauralDataset.h"
#include "renderer/SpectrumProducts.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class BinauralRenderer {
public:
    static constexpr int maxSources = 40;
    static constexpr int maxPairs = 16;

    // How many samples later than its input the output comes, for a prepared block size.
    static constexpr int delayFor(int blockSize) noexcept { return blockSize / 2; }

    // A renderer that finds its datasets through `datasets` (null: none at all).
    explicit BinauralRenderer(DatasetLookup datasets);
    ~BinauralRenderer();
    BinauralRenderer(const BinauralRenderer&) = delete;
    BinauralRenderer& operator=(const BinauralRenderer&) = delete;

    // Loads the dataset of every format (a printf pattern with one "%i" for the
    // rate) at this rate; the last format stays current. An empty list reloads the
    // current format. A block size of 0 stores only the rate and size.
    void prepare(double sampleRate, int blockSize, std::vector<std::string> formats);

    // Makes a format current; loads its dataset when it is not cached yet.
    void selectDataset(std::string_view format);

    // Whether every render call is a whole number of blocks on the blocks' boundaries
    // (a caller with a block-size adapter of its own). Where whole blocks have a layout
    // of their own, such a renderer never reads the partitions' spectra: it builds the
    // partitions' layout without them (the directions alone), and a call of any other
    // length renders nothing. Set before prepare.
    void takeWholeBlocksOnly(bool only) { wholeBlocksOnly = only; }
    // Caches the named dataset (nothing when the lookup has no such dataset).
    void loadDataset(const char* name);

    // Sources in degrees, list convention (positive azimuth to the right). gains and
    // pairs may be empty (1 and 0). Sources beyond maxSources are not rendered;
    // so is a source whose pair is negative, not a number or maxPairs or above.
    void setSources(std::span<const float> azimuths, std::span<const float> elevations,
                    std::span<const float> gains = {}, std::span<const float> pairs = {});

    // Forgets the sound rendered so far (the kept spectra, the input's delay line, the
    // tails and the partition's output) as an endless silence would: the directions,
    // their responses and the frame cycle stay, so what comes next starts at once,
    // without a fade-in.
    void clearSignals() noexcept;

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
    // The convolution's partition (P): the transform is twice it.
    int partitionSize() const { return any.partition; }
    // The partition of calls of whole blocks on the block's boundaries (P, or the
    // block itself where that saves work; see BinauralDataset::blockLayoutFor).
    int blockPartitionSize() const { return whole.fft ? whole.partition : any.partition; }
    // Bytes of this renderer's own audio buffers (the shared datasets not counted).
    std::size_t bufferBytes() const;
    const std::string& datasetFormat() const { return datasetFormat_; }
    const BinauralDataset* currentDataset() const { return current; }
    // The current dataset in the whole blocks' layout (null where it is the same).
    const BinauralDataset* currentBlockDataset() const { return currentWhole; }
    bool isCached(const std::string& name) const { return find(name, false) != nullptr; }
    std::size_t cacheSize() const;
    int sourceCount() const { return sources; }
    int outputCount() const { return outputs_; }
    float sourceAzimuth(int i) const { return azimuth[static_cast<std::size_t>(i)]; }
    float sourceElevation(int i) const { return elevation[static_cast<std::size_t>(i)]; }
    float sourceGain(int i) const { return gain[static_cast<std::size_t>(i)]; }
    std::uint64_t sourcePair(int i) const { return pair[static_cast<std::size_t>(i)]; }

private:
    struct Fft;
    // Values on whole cache lines: the kernels' widest vectors never straddle two.
    template <class T> struct LineAllocator {
        typedef T value_type;
        LineAllocator() = default;
        template <class U> LineAllocator(const LineAllocator<U>&) noexcept {}
        T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64})); }
        void deallocate(T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{64}); }
        template <class U> bool operator==(const LineAllocator<U>&) const noexcept { return true; }
    };
    using Lines = std::vector<float, LineAllocator<float>>;
    // The response a partition sounds with.
    struct Tag {
        const BinauralDataset* set = nullptr;
        const BinauralDataset* wholeSet = nullptr; // the same dataset in the whole blocks' layout
        int direction = -1;                        // -1: silent
        std::uint8_t mirrored = 0;
        std::uint64_t pair = 0;
        bool operator==(const Tag& o) const
        {
            return direction == o.direction &&
                   (direction < 0 || (set == o.set && mirrored == o.mirrored && pair == o.pair));
        }
        // The same in every field (silent ones too).
        bool identical(const Tag& o) const
        {
            return set == o.set && wholeSet == o.wholeSet && direction == o.direction && mirrored == o.mirrored &&
                   pair == o.pair;
        }
    };
    // A kept partition of one source: its spectrum through `tag`, and in the hop of
    // a change a second one through the previous response. With `halves` (a change
    // where the partition is the hop) the first spectrum is that of the plain input,
    // sounding through both responses with the window's halves (spectra::HalvesTerm).
    struct Slot {
        Tag tag[2];
        bool halves = false;
    };
    // One uniformly partitioned convolution: its frequency-domain delay line of every
    // source's partitions, the outputs' spectra and the overlap-add of their inverse
    // transforms.
    struct Convolution {
        bool wholeLayout = false; // responses in the whole blocks' layout
        int partition = 0;        // P
        std::size_t stride = 0;   // floats per spectrum row
        int ringSize = 0;         // partitions kept per source
        int head = 0;             // ring slot of the newest partition
        Lines ring;               // maxSources x ringSize x 2 x (re, im) spectra
        std::vector<Slot> slots;
        Lines acc;                         // (2 maxPairs) x (re, im): spectra of the outputs
        std::vector<std::uint8_t> reached; // an output's spectrum got something this partition
        std::vector<std::uint8_t> ringing; // an output's tail is not zero
        Lines tail;                        // (2 maxPairs) x P: the overlap-add tail
        Lines pending;                     // (2 maxPairs) x P: the partition's output
        Lines timeBuffer;                  // lanes x 2P: the outputs' inverse transforms
        std::unique_ptr<Fft> fft;
        // The steady state: per source, how many of the newest kept partitions (at
        // most ringSize) hold `runTag` alone. While every source's run is full, the
        // products' terms are the last partition's, each one partition older.
        std::vector<int> run;
        std::vector<Tag> runTag;
        struct KeptTerm {
            const float* h1;                // the response's part for the pair's first output
            const float* h2;                // for the second
            const float* spectra = nullptr; // the source's kept spectra (ring slot 0)
            int age = 0;
        };
        std::vector<KeptTerm> keptTerms; // grouped by pair, each pair's in the order of accumulation
        int keptStart[maxPairs + 1] = {};
        // The terms each pair gathers between two of its products (accumulatePairs), made
        // and touched with the rest: on the stack of the audio thread, some 30 kB below
        // its other frames, they would touch pages of it for the first time in the first
        // block after an activation.
        static constexpr int termCapacity = 32;
        std::vector<spectra::Term> pairTerms;        // maxPairs x termCapacity
        std::vector<spectra::HalvesTerm> pairHalves; // likewise
        bool termsKept = false;                      // keptTerms hold the terms of the full runs
        int keptSources = 0, keptPairs = 0;
        std::size_t keptHStride = 0, keptBins = 0;
        bool ready = false;    // the partition at `cycle` is rendered
        bool sounding = false; // `pending` holds that partition's output (else it is silent)
        int unfed = 0;         // partitions since one took a source's input

        float* spectrum(int source, int slot, int which)
        {
            return &ring[(static_cast<std::size_t>(source * ringSize + slot) * 2 + static_cast<std::size_t>(which)) *
                         2 * stride];
        }
        Slot& slotOf(int source, int slot) { return slots[static_cast<std::size_t>(source * ringSize + slot)]; }
        void allocate(const BinauralDataset::Layout& layout, bool wholeBlocks);
        std::size_t bytes() const;
        void clearSources(int first, int last);
        // Notes the newest partition's response of `source` in its run.
        void extendRun(int source);
        bool steady(int sourceCount) const;
        void silence();
        // Zeros in every spectrum, tail and output; the responses kept and their runs stay.
        void clearSignals() noexcept;
        // Nothing kept and no tail: its partitions would all be silent.
        bool idle() const;
    };
    // The cached dataset of this name in the partitions' (or the whole blocks') layout;
    // null when there is none.
    const BinauralDataset* find(std::string_view name, bool wholeBlocks) const;
    // The bytes of the named dataset, and how many of its layouts (the partitions', and
    // the whole blocks' where it differs) there are to transform: 0 when none.
    int layoutsOf(const char* name, std::span<const char>& bytes, BinauralDataset::Layout (&layouts)[2]) const;
    static int layoutsAt(DatasetLookup datasets, const char* name, int blockSize, bool wholeBlocksOnly,
                         std::span<const char>& bytes, BinauralDataset::Layout (&layouts)[2]);
    void formatName(std::string_view format, char* out, std::size_t size) const;
    static void nameAt(std::string_view format, int sampleRate, char* out, std::size_t size);
    void updateCurrent();
    void allocate();
    void resizeBuffers(int newSources, int newOutputs);
    void silenceOutputState();
    void lookupDirections();
    void latchTags();
    // The next partition of `c`: with the input of `fed` sources, P samples from
    // `input` + i x delayStride, weighted by `rise` (the new response) and `fall`
    // (the old one) in a hop of a change; fed = 0 renders what is kept.
    void renderPartition(Convolution& c, int fed, const float* input, const float* rise, const float* fall);
    void accumulatePairs(Convolution& c);
    void keepTerms(Convolution& c);
    // A whole block from cycle 0 in the whole blocks' layout.
    void renderWholeBlock(const double* const* inputs, int numInputs, double* const* outputs, int numOutputs,
                          int offset);

    DatasetLookup datasets = nullptr;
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
    std::vector<Tag> tagNow, tagBefore;   // responses of the current and the previous hop
    // What a source's direction was last looked up from.
    struct LookedUp {
        const BinauralDataset* set = nullptr;
        float azimuth = 0.0f, elevation = 0.0f;
        std::uint8_t renderable = 0;
    };
    std::vector<LookedUp> lookedUp;

    // Audio buffers, all allocated in prepare
    std::vector<float> window; // N samples
    // maxSources x delayStride: the scaled input of the last H samples (and, for whole
    // blocks, the block's first H samples after them)
    std::vector<float> delay;
    std::size_t delayStride = 0;
    std::vector<float> wholeWeights; // whole blocks: the rising window then ones, the falling one then zeros
    Convolution any;                 // partitions of at most H: calls of any length
    Convolution whole;               // whole blocks' partitions where they differ (else unallocated)
    const BinauralDataset* currentWhole = nullptr;
    BinauralDataset::Layout wholeLayout_;
    std::map<std::string, std::shared_ptr<const BinauralDataset>, std::less<>> wholeCache;
    int cycle = 0; // position in the frame cycle of N samples

    bool wholeBlocksOnly = false;
};
