// qvl-vst3-replay: a VST3 host written directly on the VST3 interfaces, which replays
// the call sequence of a given host against a plug-in module:
// scan, setBusArrangements, setupProcessing, setActive, process with the channel-buffer
// count and speaker bits that host uses, blocks of varying length.
//
//   qvl-vst3-replay PLUGIN.vst3 [--profile ardour|matched|reaper] [--channels N]
//       [--rate R] [--blocks 512 | random | random:MAX | 441,1000,64] [--seed S]
//       [--in IN.wav | --signal burst|impulse|noise|silence --channel K|all [--at FRAME]]
//       [--seconds S] [--burst-ms MS] [--surplus silence|noise] [--out OUT.wav]
//       [--state-in FILE] [--state-out FILE] [--restore-each DIR] [--each [--gap S]]
//       [--max-block N] [--parameters] [--deliver N] [--announce N]
//       [--unready | --prepare-cycles N | --count-allocations [--busy LIST] [--warmup N]]
//       [--step TITLE=VALUE@FRAME] [--set TITLE=VALUE]... [--envelope]
//
// Profiles:
//   ardour   Ardour 7.3: arrangement = the first N speaker bits, but process() gets as many
//            channel buffers as the scan found on the plug-in's default bus.
//   reaper   the first N speaker bits, N channel buffers.
//   matched  the VST3 standard arrangement for N where there is one (stereo, 5.1, 7.1,
//            7.1.2, 7.1.4, ...), else the first N speaker bits; N channel buffers.
//   standard the VST3 standard arrangement of the plug-in's own loudspeaker layout for N,
//            with its meaning (7.0, 7.1, 7.1.2, 7.0.4, 7.1.4, 9.0.4, 9.1.4, 9.0.6, 9.1.6,
//            22.2; stereo, 5.0, 5.1 ...), else the first N speaker bits; N channel buffers.
//            Host channel k carries the arrangement's k-th speaker, as Nuendo does.
// --host-name NAME gives the host application's name the plug-in is told (each profile
// has its own: "Ardour", "REAPER", "qvl-vst3-replay", "Nuendo").
// Host channel k always travels in buffer k, in speaker-bit order, as these hosts do.
// --deliver N overrides the number of channel buffers process() gets.
//
// --each renders the signal on every channel in turn (the plug-in is deactivated and
// activated again between channels; with --gap S all in one run, S seconds apart) and
// reports each channel's level at both ears in the window of the direct sound.
//
// --restore-each restores every file of a folder in turn (a host loading damaged
// projects) and reports for each whether it was accepted and whether the state read
// back afterwards is unchanged.
//
// --parameters lists the edit controller's parameters (title, step count, flags).
//
// Call patterns that careful hosts avoid and real ones produce:
// --announce N announces N as maxSamplesPerBlock while --blocks may send longer ones
// (offline renders, some hosts' first block after a change).
// --step TITLE=VALUE@FRAME sends one parameter change (normalised value) in the block
// that holds FRAME, at its offset there; --envelope adds per-ear levels in 10 ms windows.
// --unready calls process() with outputs pre-filled with 7.0 before setupProcessing,
// before setActive, while active and after setActive(false), and reports per phase the
// output samples left untouched and those not silent.
// --prepare-cycles N prepares and releases N times, varying rate, channel count and
// block size (up to --cycle-max-block, default 8192) at random (--seed), every
// --probe-every K-th cycle (default 10) in the configuration given (--channels, 48 kHz,
// 512), and reports the resident size after each; --cycle-threads fresh makes each
// cycle on a thread of its own, as hosts that prepare from whichever thread is free.
// --count-allocations counts the heap allocations and frees of the processing thread
// inside process(), per block (the first --warmup N blocks apart, default 2), while
// --busy saves,restores,automation,osc go on: getState and setState from another
// thread, parameter changes in every block, head-tracker messages to the plug-in's port.
// With QVL_REPLAY_TRAP_ALLOCATION=1 in the environment, the first counted allocation
// stops the program (run it under gdb to see where it comes from). --block-threads N
// runs the counted blocks after the warm-up on N threads in turn (a host's thread pool).
//
// Hostile hosts and sources (HostileModes.h): --poison inf|nan|huge [--poison-at FRAME]
// [--poison-frames N] breaks the input on every channel there (one block by default);
// --live-restore FILE restores FILE into an instance before activation and into one
// while it processes, and reports each channel's ear levels after each;
// --flood programs|automation [--flood-parameter TITLE] [--flood-interval-us U]
// [--flood-seconds S] [--flood-stall T] changes the program or a parameter ("Volume")
// through the edit controller every U us while blocks run as fast as they can for S
// seconds (none the first T), with a save halfway.
//
// --instances N runs N instances of the plug-in in this one process (see
// runInstances): each renders noise on every channel, then the head tracker is turned
// over OSC (--turn V, the value sent on "/yaw") and each reports the balance of its ears
// before and after. --tracker-port P moves the plug-in's head-tracker port to P (it is
// told through the environment before the module loads).
//
// One JSON object goes to stdout; whatever the plug-in prints there is moved to
// stderr. Exit status: 0 done, 1 failure (the JSON then holds "error"), 2 usage.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/common/OutputFile.h"
#include "tools/vst3-replay/CommandLine.h"
#include "tools/vst3-replay/Replay.h"

namespace {

using qvltool::Options;

// (A path that is no UTF-8 shows with its odd bytes replaced: JSON holds text only.)
void printAnswer(const nlohmann::json& answer)
{
    qvltool::printAnswerText(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

} // namespace

int main(int argc, char** argv)
{
    qvltool::redirectStdoutToStderr();
    // It opens no window: no X display, no sound device, no head tracker port of a host's.
    qvltool::keepAwayFromDisplays();
    qvltool::quietAudioDevices();
    qvltool::removeTemporariesOnSignals("qvl-vst3-replay");
    bool trackerPortGiven = false;
    for (int i = 1; i < argc; ++i)
        trackerPortGiven = trackerPortGiven || std::string(argv[i]) == "--tracker-port";
    if (!trackerPortGiven)
        qvltool::useFreeHeadTrackerPort();
    nlohmann::json answer = nlohmann::json::object();
    int status = 0;
    bool answered = false;
    try {
        const Options o = qvltool::parseOptions(
            argc, argv, 1, {"each", "parameters", "unready", "count-allocations", "envelope", "help"});
        if (o.has("help")) {
            qvltool::printAnswerText(qvlreplay::usage);
        } else {
            qvlreplay::Outputs outputs;
            status = qvlreplay::run(o, answer, outputs);
            // The answer before the outputs take their places: a run whose answer's
            // reader has gone fails with every old file as it was.
            printAnswer(answer);
            answered = true;
            outputs.place();
        }
    } catch (...) {
        const auto [failure, message] = qvltool::describeFailure();
        status = failure;
        // A failure of the run (not of the arguments or input files) is in the answer too,
        // unless it came after the answer (an output that could not take its place).
        if (failure == 1 && !answered) {
            answer["error"] = message;
            try {
                printAnswer(answer);
            } catch (const std::exception&) {
                // The answer's reader has gone: the message below is all there is.
            }
        }
        std::cerr << "qvl-vst3-replay: " << message << std::endl;
    }
    qvltool::finishPluginOutput();
    std::fflush(nullptr);
    _exit(status); // skip static destructors: the module's threads may still run
}
