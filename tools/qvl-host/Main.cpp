// qvl-host: a headless VST3 host for the plug-in's integration tests.
//
//   qvl-host info PLUGIN.vst3
//   qvl-host render PLUGIN.vst3 --in IN.wav --out OUT.wav [--rate R] [--block N|random]
//            [--seed S] [--set NAME=VALUE]... [--state-in F] [--state-out F]
//   qvl-host generate --out F.wav --channels N [--rate R] [--seconds S]
//            [--kind noise|impulse|ramp|sine] [--channel K] [--at FRAME]
//   qvl-host editor PLUGIN.vst3 --screenshot OUT.png ...   (EditorCommand.cpp)
//   qvl-host watch --window XID --sizes W,H[;W,H...]      (WatchCommand.cpp: another
//            program's window resized and watched, for the editor benchmark)
//
// Every command prints one JSON object on stdout; errors go to stderr with a
// non-zero exit status. Whatever a plug-in itself prints on stdout is moved to
// stderr, so stdout carries nothing but the answer.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/common/OutputFile.h"
#include "tools/qvl-host/Commands.h"
#include "tools/qvl-host/Usage.h"

namespace qvlhost {

using qvltool::Options;
using qvltool::UsageError;

int run(int argc, char** argv)
{
    if (argc < 2)
        throw UsageError("usage: qvl-host info|render|generate|editor|watch ... (qvl-host --help)");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help")
        return printUsage(toolUsage);
    Options o = qvltool::parseOptions(argc, argv, 2, {"help", "keep-length"});
    if (command != "render" && o.has("keep-length"))
        throw UsageError("unknown option --keep-length for " + command);
    if (command == "info") {
        if (o.has("help"))
            return printUsage(infoUsage);
        return runInfo(o);
    }
    if (command == "render")
        return runRender(o);
    if (command == "generate")
        return runGenerate(o);
    if (command == "editor") {
        if (o.has("help"))
            return printUsage(editorUsage);
        qvltool::checkOptions(o, "editor",
                              {"screenshot", "channels", "state-in", "signal", "log", "steps", "timeout", "display"});
        return runEditor(o);
    }
    if (command == "watch") {
        if (o.has("help"))
            return printUsage(watchUsage);
        qvltool::checkOptions(o, "watch", {"window", "sizes", "display"});
        return runWatch(o);
    }
    throw UsageError("unknown command '" + command + "' (info, render, generate, editor, watch)");
}

} // namespace qvlhost

using namespace qvlhost;

int main(int argc, char** argv)
{
    qvltool::redirectStdoutToStderr();
    qvltool::quietAudioDevices();
    // The editor and watch commands show or look at windows on the display they are given.
    const bool editor = argc > 1 && (std::string(argv[1]) == "editor" || std::string(argv[1]) == "watch");
    if (editor) {
        // The editor command shows its window on the display it is given.
        for (int i = 2; i + 1 < argc; ++i)
            if (std::string(argv[i]) == "--display")
                setenv("DISPLAY", argv[i + 1], 1);
        // Without a DISPLAY the framework would try ":0.0", which may be some other
        // program's X server that can vanish under us.
        if (const char* d = std::getenv("DISPLAY"); d == nullptr || *d == '\0')
            setenv("DISPLAY", ":65535", 1);
        // The editor's browser helper and its WebKit processes end with this one.
        qvltool::endChildrenWithThisProcess();
    } else {
        qvltool::keepAwayFromDisplays();
        qvltool::useFreeHeadTrackerPort();
    }
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    qvltool::removeTemporariesOnSignals("qvl-host");
    int status = 0;
    try {
        status = run(argc, argv);
    } catch (...) {
        const auto [failure, message] = qvltool::describeFailure();
        std::cerr << "qvl-host: " << message << std::endl;
        status = failure;
    }
    qvltool::finishPluginOutput();
    qvltool::reapEndingChildren();
    return status;
}
