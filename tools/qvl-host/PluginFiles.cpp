#include "tools/qvl-host/PluginFiles.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "tools/common/Cli.h"
#include "tools/common/OutputFile.h"

namespace qvlhost {

juce::File absoluteFile(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const std::string& path, double rate, int block)
{
    auto file = absoluteFile(path);
    if (!file.exists())
        throw qvltool::InputError("plug-in not found: " + file.getFullPathName().toStdString());

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, file.getFullPathName());
    if (types.isEmpty())
        throw qvltool::InputError("no VST3 plug-in could be loaded from " + file.getFullPathName().toStdString());

    juce::String error;
    juce::AudioPluginFormatManager manager;
    manager.addFormat(new juce::VST3PluginFormat());
    auto instance = manager.createPluginInstance(*types[0], rate, block, error);
    if (instance == nullptr)
        throw std::runtime_error("the plug-in did not load: " + error.toStdString());
    return instance;
}

juce::MemoryBlock readWholeFile(const std::string& path)
{
    const auto bytes = qvltool::readFileBytes(path);
    return juce::MemoryBlock(bytes.data(), bytes.size());
}

// The plug-in state of --state-in: what --state-out writes (the framework's VST3 host
// keeps the component's state in a document of its own). Anything else would be
// dropped without a word by the framework: it is refused here.
juce::MemoryBlock readHostState(const std::string& path)
{
    auto data = readWholeFile(path);
    if (data.getSize() == 0)
        throw qvltool::InputError("--state-in " + path + ": the file is empty");
    const auto document =
        juce::AudioProcessor::getXmlFromBinary(data.getData(), (int)std::min<size_t>(data.getSize(), INT_MAX));
    if (document == nullptr || !document->hasTagName("VST3PluginState") ||
        document->getChildByName("IComponent") == nullptr)
        throw qvltool::InputError(
            "--state-in " + path + ": not a plug-in state as --state-out writes it (" + std::to_string(data.getSize()) +
            " bytes" +
            (static_cast<const char*>(data.getData())[0] == '{'
                 ? "; it is the plug-in's own state, as qvl-vst3-replay --state-out writes it, which qvl-host does not "
                   "read)"
                 : ")"));
    return data;
}

} // namespace qvlhost
