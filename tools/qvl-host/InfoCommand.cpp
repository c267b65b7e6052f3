// qvl-host info: the plug-in's name, buses, parameters and latency.
#include "tools/common/Cli.h"
#include "tools/common/Headless.h"
#include "tools/qvl-host/Answer.h"
#include "tools/qvl-host/Commands.h"
#include "tools/qvl-host/PluginFiles.h"
#include "tools/qvl-host/PluginReport.h"

namespace qvlhost {

using qvltool::Options;
using qvltool::UsageError;

// Loads the plug-in at a fixed 48000 Hz and 512 frames, and gathers the whole report while it is
// prepared; the answer is printed only after its resources are released.
int runInfo(const Options& o)
{
    // The empty list means that info takes no options of its own, just the one path.
    qvltool::checkOptions(o, "info", {});
    if (o.positional.size() != 1)
        throw UsageError("usage: qvl-host info PLUGIN.vst3");
    auto plugin = loadPlugin(o.positional[0], 48000.0, 512);
    // Preparing comes before the latency is read, since a plug-in may work out its latency only at
    // this point.
    plugin->prepareToPlay(48000.0, 512);
    const auto& desc = plugin->getPluginDescription();
    nlohmann::json out = {{"name", desc.name.toStdString()},
                          {"vendor", desc.manufacturerName.toStdString()},
                          {"version", desc.version.toStdString()},
                          {"category", desc.category.toStdString()},
                          {"inputs", plugin->getTotalNumInputChannels()},
                          {"outputs", plugin->getTotalNumOutputChannels()},
                          {"buses", describeBuses(*plugin)},
                          {"parameters", describeParameters(*plugin)},
                          {"latency", plugin->getLatencySamples()}};
    plugin->releaseResources();
    printAnswer(out, 2);
    return 0;
}

} // namespace qvlhost
