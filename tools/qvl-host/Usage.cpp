/*
 * Keeps the usage text of each command and prints it for --help. The constants serve as keys too:
 * printUsage tells them apart by address, not by their characters.
 */
#include "tools/qvl-host/Usage.h"

#include <string>

#include "tools/common/Headless.h"

namespace qvlhost {

const char* const infoUsage = "qvl-host info PLUGIN.vst3";
const char* const renderUsage =
    "qvl-host render PLUGIN.vst3 --in IN.wav --out OUT.wav [--rate R] [--block N|random [--seed S]]\n"
    "        [--set NAME=VALUE]... [--state-in F] [--state-out F] [--keep-length]";
const char* const generateUsage = "qvl-host generate --out F.wav [--channels N] [--rate R] [--seconds S]\n"
                                  "        [--kind noise|impulse|ramp|sine] [--channel K] [--at FRAME]";
const char* const editorUsage =
    "qvl-host editor PLUGIN.vst3 --screenshot OUT.png [--display :N] [--channels N] [--state-in F]\n"
    "        [--signal sine|noise|silence] [--steps STEPS] [--log LOG.html] [--timeout S]";
const char* const watchUsage = "qvl-host watch --window XID --sizes W,H[;W,H...] [--display :N]";
const char* const toolUsage = "qvl-host: a headless VST3 host (the README's \"The headless host\" tells more)\n";

// --help: what the command takes, on the standard output; exit 0.
int printUsage(const char* usage)
{
    // Only toolUsage puts its introduction first and then lists all the commands; a single
    // command's constant gives just its own line.
    std::string text = usage == toolUsage ? std::string(toolUsage) : "";
    for (const char* each : {infoUsage, renderUsage, generateUsage, editorUsage, watchUsage})
        if (usage == toolUsage || usage == each)
            text += std::string("usage: ") + each + "\n";
    qvltool::printAnswerText(text);
    return 0;
}

} // namespace qvlhost
