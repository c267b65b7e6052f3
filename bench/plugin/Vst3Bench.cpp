// The whole plug-in through its VST3, as a host runs it: CPU of the thread that
// calls process, per second of audio, for 2, 12 and 32 input channels, "Contour"
// 0 and 3, host blocks of 64 and 512 at 48 and 96 kHz, as the median (and best)
// of a few rounds. The real-time factor is audio seconds per CPU second on one
// core (of the median). "Contour" 0 and 3 of a channel count run in the same
// alternated rounds, and every row of the grid takes its rounds in turn with the
// other rows', so that a row's rounds spread over the whole run; a ratio of two
// engines (3/0, plug-in / zita-convolver) is the median of the rounds' own ratios,
// which holds on a busy machine. Rounds start once the process's other threads
// are idle and hold whole periods of 8192 samples, enough of them that the
// cheapest engine of a row spends some milliseconds in each (see roundSeconds);
// before each round its engine runs one period unmeasured (see warmBlocks).
// The whole process runs on one core (see stayOnThisCore).
//
// Beside each "Contour" 3 row, what a user would pick instead: the same channels
// through two binaural room responses each, as long as the room's tail (0.8 s:
// 38,400 taps at 48 kHz), in zita-convolver in its normal set-up for long
// responses: vector mode, measured plans, non-uniform partitions from the block up
// to 8192 (the longer ones computed by its helper threads), in the same rounds.
// Its CPU is given with its helper threads counted and for the calling thread
// alone (one thread's figure), from a few identical instances taking the rounds in
// turn (see zitaCopies); the ratio is the plug-in's to the
// former. First the headline case, 7.1.4 (12 channels) at 48 kHz / 512, in rounds
// of its own eight times as long, taken in turn with the grid's. Every figure is printed
// once all rounds are done.
//
//   vst3_bench [PLUGIN.vst3] [--seconds S] [--rounds R] [--quick] [--headline]
//              [--rate R] [--block B] [--channels C] [--contour K]   (one row of the grid)
// --headline runs the headline case alone.
#include "runtime/juce/ChannelSets.h"

#include <zita-convolver.h>

#include <dirent.h>

#include "bench/BenchSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvlbench::median;
using qvlbench::processCpu;
using qvlbench::threadCpu;

// The ids of the process's threads.
std::vector<int> threadIds()
{
    std::vector<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.push_back(std::atoi(entry->d_name));
        closedir(dir);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// CPU seconds that the given threads of the process have run (a thread that has
// ended counts nothing).
double threadsCpu(const std::vector<int>& ids)
{
    double total = 0;
    for (int id : ids) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", id);
        if (FILE* f = std::fopen(path, "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1)
                total += 1e-9 * static_cast<double>(ns);
            std::fclose(f);
        }
    }
    return total;
}

// Waits until the process's other threads (the plug-in's own, a convolver's
// helpers) take less than `share` of a core over `windowMs`, for at most
// `limitMs`; with `messages`, running the message loop meanwhile.
void waitForOtherThreads(int windowMs, double share, int limitMs, bool messages)
{
    for (int waited = 0; waited < limitMs; waited += windowMs) {
        const double before = processCpu() - threadCpu();
        if (messages)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(windowMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
        if (processCpu() - threadCpu() - before < share * windowMs / 1000.0)
            return;
    }
}

// Rounds start once the other threads (a convolver's helpers still busy with its
// warm-up) are next to idle, so that they share neither the core nor the caches
// with them.
void settleOtherThreads() { waitForOtherThreads(100, 0.05, 20000, true); }

// Blocks of a round of about `seconds`: whole periods of the largest partition of the
// zita-convolver anchor (8192 samples, a whole number of the plug-in's engine blocks
// too), so that every round holds the same share of the work done once a period.
int roundBlocks(double seconds, double rate, int block)
{
    const int period = Convproc::MAXPART;
    const int periods = std::max(1, static_cast<int>(std::lround(seconds * rate / period)));
    return std::max(1, periods * period / block);
}

// Blocks that an engine runs, unmeasured, just before each of its rounds: one
// period, which touches all of its data, so that every round starts with the
// caches holding the engine's own data rather than whatever the engines before it
// (a number that differs between a quick run and a full one) left there.
int warmBlocks(int block) { return std::max(1, Convproc::MAXPART / block); }

std::unique_ptr<juce::AudioPluginInstance> load(const juce::String& path, double rate, int block)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, path);
    if (types.isEmpty())
        return nullptr;
    juce::AudioPluginFormatManager manager;
    manager.addFormat(new juce::VST3PluginFormat());
    juce::String error;
    return manager.createPluginInstance(*types[0], rate, block, error);
}

bool setChoice(juce::AudioPluginInstance& p, const juce::String& name, float value)
{
    for (auto* param : p.getParameters())
        if (param->getName(64) == name) {
            param->setValueNotifyingHost(param->getValueForText(juce::String(static_cast<int>(value))));
            return true;
        }
    return false;
}

juce::String valueText(juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName(64) == name)
            return param->getCurrentValueAsText();
    return "?";
}

// The plug-in loaded and prepared for one row of the grid, fed with looped noise.
class Session {
public:
    Session(const juce::String& path, int channelCount, int contour, int blockSize, double sampleRate)
        : channels(channelCount), block(blockSize), rate(sampleRate)
    {
        plugin = load(path, rate, block);
        if (plugin == nullptr)
            return;
        auto layout = plugin->getBusesLayout();
        layout.inputBuses.getReference(0) = GRAPH::speakerSetForChannelCount(channels);
        if (!plugin->setBusesLayout(layout)) {
            plugin.reset();
            return;
        }
        setChoice(*plugin, "Contour", static_cast<float>(contour));
        plugin->setRateAndBufferSizeDetails(rate, block);
        plugin->prepareToPlay(rate, block);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);

        width = std::max(plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
        buffer.setSize(width, block);
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> u(-0.1f, 0.1f);
        // A few seconds of noise, looped.
        noise.assign(static_cast<std::size_t>(channels), std::vector<float>(1 << 16));
        for (auto& ch : noise)
            for (float& v : ch)
                v = u(gen);
        // Warm-up: past the room's and the output's fades.
        const int warm = static_cast<int>(1.0 * rate / block);
        for (int b = 0; b < warm; ++b)
            step(true);
        settleOtherThreads();
    }
    ~Session()
    {
        if (plugin != nullptr)
            plugin->releaseResources();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool loaded() const { return plugin != nullptr; }

    // CPU seconds of the calling thread per audio second over `seconds` of audio
    // (filling the input buffer not counted).
    double measure(double seconds)
    {
        const int blocks = roundBlocks(seconds, rate, block);
        const int start = position;
        const double f0 = threadCpu();
        for (int b = 0; b < blocks; ++b)
            step(false);
        const double fill = threadCpu() - f0;
        position = start;
        for (int b = 0; b < warmBlocks(block); ++b)
            step(true);
        const double t0 = threadCpu();
        for (int b = 0; b < blocks; ++b)
            step(true);
        const double used = threadCpu() - t0 - fill;
        return std::max(0.0, used) / (static_cast<double>(blocks) * block / rate);
    }

    int latency() const { return plugin->getLatencySamples(); }
    juce::String contour() const { return valueText(*plugin, "Contour"); }
    float level() const { return buffer.getMagnitude(0, 0, block); }

private:
    void step(bool process)
    {
        const int at = (position * block) & ((1 << 16) - 1);
        for (int c = 0; c < width; ++c) {
            float* d = buffer.getWritePointer(c);
            for (int i = 0; i < block; ++i)
                d[i] = c < channels
                           ? noise[static_cast<std::size_t>(c)][static_cast<std::size_t>((at + i) & ((1 << 16) - 1))]
                           : 0.0f;
        }
        ++position;
        if (process)
            plugin->processBlock(buffer, midi);
    }

    int channels, block;
    double rate;
    int width = 0, position = 0;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::vector<std::vector<float>> noise;
};

// The anchor: `channels` inputs through two responses each (exponentially
// decaying noise of `taps`) into a stereo pair, in zita-convolver: vector mode,
// measured plans, partitions from the block up to its largest (8192), each process
// call waiting for the helper threads' results it needs (none is skipped).
class ZitaRoom {
public:
    ZitaRoom(int channelCount, int taps, int blockSize, double sampleRate)
        : channels(channelCount), block(blockSize), rate(sampleRate)
    {
        std::mt19937 gen(2);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> response(static_cast<std::size_t>(taps));
        conv.set_options(Convproc::OPT_VECTOR_MODE | Convproc::OPT_FFTW_MEASURE);
        const auto part = static_cast<unsigned>(std::max<int>(block, Convproc::MINPART));
        conv.configure(static_cast<unsigned>(channels), 2, static_cast<unsigned>(taps), static_cast<unsigned>(block),
                       part, Convproc::MAXPART, 1.0f);
        for (int i = 0; i < channels; ++i)
            for (unsigned e = 0; e < 2; ++e) {
                for (int t = 0; t < taps; ++t)
                    response[static_cast<std::size_t>(t)] =
                        u(gen) * std::exp(-6.9f * static_cast<float>(t) / static_cast<float>(taps)) * 0.05f;
                conv.impdata_create(static_cast<unsigned>(i), e, 1, response.data(), 0, taps);
            }
        const std::vector<int> before = threadIds();
        conv.start_process(0, 0);
        const std::vector<int> after = threadIds();
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(helpers));
        std::uniform_real_distribution<float> v(-0.1f, 0.1f);
        noise.resize(static_cast<std::size_t>(block));
        for (float& x : noise)
            x = v(gen);
        measure(1.0); // warm-up
        settleOtherThreads();
    }
    ~ZitaRoom()
    {
        conv.stop_process();
        conv.cleanup();
    }
    ZitaRoom(const ZitaRoom&) = delete;
    ZitaRoom& operator=(const ZitaRoom&) = delete;

    struct Cpu {
        double all = 0, caller = 0; // helper threads counted; the calling thread alone
    };
    // CPU seconds per audio second. The helper threads' work that the round's
    // last periods started is counted too: the round waits for them to finish it
    // (else a short round would miss a large part of it, and the next engine's
    // round would run beside it). Only its own helpers count: the process's other
    // threads (the plug-in instances' own, more of them in a full run than in a
    // quick one) take some CPU now and then that is not this engine's.
    Cpu measure(double seconds)
    {
        const int blocks = roundBlocks(seconds, rate, block);
        for (int b = 0; b < warmBlocks(block); ++b)
            processBlock();
        waitForHelpers();
        const double h0 = threadsCpu(helpers), c0 = threadCpu();
        for (int b = 0; b < blocks; ++b)
            processBlock();
        const double caller = threadCpu() - c0;
        waitForHelpers();
        const double helped = threadsCpu(helpers) - h0;
        const double audio = static_cast<double>(blocks) * block / rate;
        return Cpu{(caller + helped) / audio, caller / audio};
    }

private:
    void processBlock()
    {
        for (int i = 0; i < channels; ++i)
            std::copy(noise.begin(), noise.end(), conv.inpdata(static_cast<unsigned>(i)));
        conv.process(true);
    }

    // Until the helper threads take less than a quarter of a core over 5 ms (their
    // work of the last period done), for at most a second.
    void waitForHelpers() const
    {
        for (int waited = 0; waited < 1000; waited += 5) {
            const double before = threadsCpu(helpers);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (threadsCpu(helpers) - before < 0.25 * 0.005)
                return;
        }
    }

    Convproc conv;
    std::vector<int> helpers; // zita-convolver's own threads
    int channels, block;
    double rate;
    std::vector<float> noise;
};

// What a round costs beside its work (for zita-convolver, handing the last
// periods to its helper threads and taking their results) does not grow with the
// round: a fraction of a millisecond or so, which at 2 channels in short rounds is
// a large share of zita-convolver's few milliseconds per audio second (and made
// the short rounds' ratios there some 15 % lower than the long ones'). So a row's rounds
// are at least `seconds` long, and longer where the cheapest engine, from one
// round of each (`cheapest`, CPU seconds per audio second), would spend less than
// 10 ms in one.
double roundSeconds(double seconds, double cheapest)
{
    constexpr double leastCpu = 0.010;
    return cheapest > 0 ? std::max(seconds, leastCpu / cheapest) : seconds;
}

// zita-convolver's cost differs from one instance to another by up to a sixth,
// the same in every round of it (where its buffers fell in memory), while a
// plug-in instance's keeps within a few percent; so a row holds a few identical
// instances that take its rounds in turn, and a run's figure does not rest on
// one draw.
constexpr int zitaCopies = 3;

// The room's tail at a rate.
int roomTaps(double rate) { return static_cast<int>(0.8 * rate); }

// The ratio of two engines' costs as the median of each round's own (`a[r] / b[r]`,
// measured one after the other): the load of a shared machine moves both within
// a round alike, where the ratio of their medians may take them from different
// moments of it.
double pairedRatio(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> ratios;
    for (std::size_t r = 0; r < std::min(a.size(), b.size()); ++r)
        if (b[r] > 0)
            ratios.push_back(a[r] / b[r]);
    return median(ratios);
}

// A row of the grid: its "Contour" sessions (0 and 3, or the one asked for) and,
// beside "Contour" 3, zita-convolver, measured in alternated rounds.
struct Row {
    Row(const juce::String& path, double sampleRate, int blockSize, int channelCount, int onlyContour, double seconds)
        : rate(sampleRate), block(blockSize), channels(channelCount)
    {
        for (int contour : {0, 3}) {
            if (onlyContour >= 0 && contour != onlyContour)
                continue;
            auto session = std::make_unique<Session>(path, channels, contour, block, rate);
            if (!session->loaded()) {
                refused.push_back(contour);
                continue;
            }
            contours.push_back(contour);
            sessions.push_back(std::move(session));
        }
        if (!contours.empty() && contours.back() == 3)
            for (int k = 0; k < zitaCopies; ++k)
                zitas.push_back(std::make_unique<ZitaRoom>(channels, roomTaps(rate), block, rate));
        double cheapest = 0;
        for (auto& session : sessions) {
            const double used = session->measure(seconds);
            cheapest = cheapest > 0 ? std::min(cheapest, used) : used;
        }
        if (!zitas.empty())
            cheapest = std::min(cheapest, zitas[0]->measure(seconds).all);
        length = roundSeconds(seconds, cheapest);
        cpu.resize(sessions.size());
    }

    void measureRound()
    {
        for (std::size_t k = 0; k < sessions.size(); ++k)
            cpu[k].push_back(sessions[k]->measure(length));
        if (!zitas.empty()) {
            const ZitaRoom::Cpu used = zitas[z.size() % zitas.size()]->measure(length);
            z.push_back(used.all);
            zc.push_back(used.caller);
        }
    }

    void print() const
    {
        for (std::size_t k = 0; k < sessions.size(); ++k) {
            const Session& session = *sessions[k];
            const double m = median(cpu[k]), best = qvlbench::best(cpu[k]);
            const bool room = contours[k] == 3;
            char cell[3][32] = {"-", "-", "-"};
            std::snprintf(cell[0], sizeof cell[0], "%.1f (%.1f)", 1000.0 * m, 1000.0 * best);
            if (room && !zitas.empty()) {
                std::snprintf(cell[1], sizeof cell[1], "%.1f (%.1f)", 1000.0 * median(z), 1000.0 * qvlbench::best(z));
                std::snprintf(cell[2], sizeof cell[2], "%.1f (%.1f)", 1000.0 * median(zc), 1000.0 * qvlbench::best(zc));
            }
            std::printf("%-7.0f %-6d %-9d %-8s %-16s %-10.1f %-8d %-8.3f %-16s %-16s ", rate, block, channels,
                        session.contour().toRawUTF8(), cell[0], m > 0 ? 1.0 / m : 0.0, session.latency(),
                        session.level(), cell[1], cell[2]);
            if (room && !zitas.empty())
                std::printf("%-8.2f ", pairedRatio(cpu[k], z));
            else
                std::printf("%-8s ", "-");
            if (room && k > 0)
                std::printf("%.2f\n", pairedRatio(cpu[k], cpu[0]));
            else
                std::printf("-\n");
        }
        std::fflush(stdout);
    }

    double rate;
    int block, channels;
    double length = 0; // of a round, in audio seconds
    std::vector<int> contours, refused;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::unique_ptr<ZitaRoom>> zitas; // copies taking the rounds in turn
    std::vector<std::vector<double>> cpu;         // per session, per round
    std::vector<double> z, zc;
};

// How much the machine's other work moved this run: the median, over every engine of
// every row, of its rounds' median over its best round. Alone on a machine a run keeps
// within 1.05 to 1.25; a run that the load moved more keeps its ratios (each the median
// of rounds measured side by side) less well, and says so.
void printDisturbance(const Row* headline, const std::vector<std::unique_ptr<Row>>& rows)
{
    std::vector<double> spreads;
    const auto add = [&](const std::vector<double>& v) {
        if (qvlbench::best(v) > 0)
            spreads.push_back(median(v) / qvlbench::best(v));
    };
    std::vector<const Row*> all;
    if (headline != nullptr)
        all.push_back(headline);
    for (const auto& row : rows)
        all.push_back(row.get());
    for (const Row* row : all) {
        for (const auto& cpu : row->cpu)
            add(cpu);
        add(row->z);
    }
    if (spreads.empty())
        return;
    const double spread = median(spreads);
    std::printf("\nEngines' median rounds over their best: %.2f (alone on a machine 1.05 to 1.25)%s\n", spread,
                spread > 1.3 ? "; the machine's other work moved this run's rounds: its ratios may stray more than "
                               "usual from another run's"
                             : "");
}

} // namespace

int main(int argc, char** argv)
{
    // No window is opened: without an X display the message loop runs headless. A
    // display that goes away during the run (a shared virtual one) would otherwise
    // end the process from inside Xlib with exit code 1, halfway through the grid.
    setenv("DISPLAY", ":65535", 1);
    qvlbench::stayOnThisCore(); // before JUCE or the plug-in start threads
    juce::ScopedJuceInitialiser_GUI juceInit;
    juce::String path;
#ifdef QVL_VST3_PATH
    path = QVL_VST3_PATH;
#endif
    // Many short rounds rather than a few long ones: on a busy machine the load that
    // the engines meet changes over seconds; in short rounds the engines of a round
    // meet nearly the same load, and each engine's median sees the same mix of it.
    double seconds = 0.5; // of audio per round (the headline case eight times that)
    int rounds = 60;
    bool quick = false, headlineOnly = false;
    double onlyRate = 0;
    int onlyBlock = 0, onlyChannels = 0, onlyContour = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            onlyRate = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc)
            onlyBlock = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--channels") == 0 && i + 1 < argc)
            onlyChannels = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--contour") == 0 && i + 1 < argc)
            onlyContour = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--headline") == 0)
            headlineOnly = true;
        else
            path = juce::File::getCurrentWorkingDirectory().getChildFile(argv[i]).getFullPathName();
    }
    // Quick: the same rounds, a quarter as many, and no 32-channel rows. Its ratios
    // come out as the full run's within some 15 % when both meet the same load; a
    // busier machine moves them, plug-in / zita-convolver down, in either run alike.
    // The headline's rounds are long (on a loaded machine rounds of 1 s put the
    // plug-in's median and zita-convolver's up by different amounts) and at most 15,
    // spread evenly over the grid's.
    const double headlineSeconds = 8 * seconds;
    if (quick)
        rounds = std::min(rounds, 15);
    const int headlineRounds = std::min(rounds, 15);
    if (path.isEmpty() || !juce::File(path).exists()) {
        std::fprintf(stderr, "vst3_bench: no plug-in at '%s'\n", path.toRawUTF8());
        return 2;
    }
    const bool oneRow = onlyRate > 0 || onlyBlock > 0 || onlyChannels > 0 || onlyContour >= 0;
    int failures = 0;

    // The headline: 7.1.4 at 48 kHz / 512, "Contour" 3, against zita-convolver.
    std::unique_ptr<Row> headline;
    if (!oneRow) {
        headline = std::make_unique<Row>(path, 48000.0, 512, 12, 3, headlineSeconds);
        if (headline->sessions.empty()) {
            std::printf("7.1.4 at 48 kHz / 512: failed to load or to take the layout\n");
            ++failures;
            headline.reset();
        }
    }
    std::vector<int> channelCounts = quick ? std::vector<int>{2, 12} : std::vector<int>{2, 12, 32};
    if (onlyChannels > 0)
        channelCounts = {onlyChannels};
    if (headlineOnly)
        channelCounts.clear();
    std::vector<std::unique_ptr<Row>> rows;
    for (double rate : {48000.0, 96000.0})
        for (int block : {64, 512})
            for (int channels : channelCounts) {
                if ((onlyRate > 0 && rate != onlyRate) || (onlyBlock > 0 && block != onlyBlock))
                    continue;
                auto row = std::make_unique<Row>(path, rate, block, channels, onlyContour, seconds);
                for (int contour : row->refused) {
                    std::printf("%-7.0f %-6d %-9d %-8d failed to load or to take the layout\n", rate, block, channels,
                                contour);
                    ++failures;
                }
                if (!row->sessions.empty())
                    rows.push_back(std::move(row));
            }

    // Every row's rounds spread over the whole run: the load a shared machine puts on
    // the core and its caches changes over some seconds, and moves the engines' costs
    // by different amounts (the plug-in's more than zita-convolver's); so each row sees
    // the same mix of it, in a short run as in a long one.
    for (int r = 0; r < rounds; ++r) {
        if (headline && (r * headlineRounds) / rounds != ((r + 1) * headlineRounds) / rounds)
            headline->measureRound();
        for (auto& row : rows)
            row->measureRound();
    }

    if (headline) {
        const Row& h = *headline;
        std::printf("7.1.4 at 48 kHz / 512, Contour %s: ms of CPU per audio second, median (best) of %d "
                    "alternated rounds of %.2f s%s\n",
                    h.sessions[0]->contour().toRawUTF8(), headlineRounds, h.length,
                    rows.empty() ? "" : ", in turn with the grid's");
        std::printf("  plug-in                                                 %7.1f (%.1f)\n",
                    1000.0 * median(h.cpu[0]), 1000.0 * qvlbench::best(h.cpu[0]));
        std::printf("  zita-convolver, 12 x 2 responses of %d taps, partitions %d-%d:\n", roomTaps(h.rate), h.block,
                    Convproc::MAXPART);
        std::printf("    helper threads counted                                %7.1f (%.1f)\n", 1000.0 * median(h.z),
                    1000.0 * qvlbench::best(h.z));
        std::printf("    the calling thread alone                              %7.1f (%.1f)\n", 1000.0 * median(h.zc),
                    1000.0 * qvlbench::best(h.zc));
        std::printf("  plug-in / zita-convolver (helper threads counted)       %7.2f\n\n", pairedRatio(h.cpu[0], h.z));
        std::fflush(stdout);
    }
    if (headlineOnly)
        return failures == 0 ? 0 : 1;

    std::printf("Whole plug-in through the VST3: audio-thread CPU in ms per audio second, median (best) of %d rounds "
                "of %.2f s or more (at least 10 ms of the cheapest engine's CPU each), real-time factor\n",
                rounds, seconds);
    std::printf("beside Contour 3: zita-convolver on room-long responses (0.8 s), partitions from the block to %d, "
                "ms/s with its helper threads / its calling thread alone, plug-in / zita (helpers counted), and "
                "Contour 3 / Contour 0; Contour 0, 3 and zita in alternated rounds, every row's rounds in turn with "
                "the other rows', each ratio the median of the rounds' own\n",
                Convproc::MAXPART);
    std::printf("%-7s %-6s %-9s %-8s %-16s %-10s %-8s %-8s %-16s %-16s %-8s %s\n", "rate", "block", "channels",
                "contour", "ms/s", "x real", "latency", "peak", "zita", "zita 1 thread", "r/zita", "3/0");
    for (const auto& row : rows)
        row->print();
    printDisturbance(headline.get(), rows);
    return failures == 0 ? 0 : 1;
}
