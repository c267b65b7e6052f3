#include "tools/qvl-host/PluginFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <stdexcept>

#include "tools/common/Cli.h"
#include "tools/common/OutputFile.h"

namespace qvlhost {

juce::File absoluteFile(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
}

namespace {

// The framework names files by text. A path whose bytes are no UTF-8 (a Latin-1 name
// of a folder on the way, or of the bundle itself) reaches it through a bundle of this
// run's own: a folder named after the module inside (as the framework looks the module
// up by the bundle's name) whose Contents is a link to the bundle's. It stays as long as
// the program runs.
bool isText(const std::string& bytes)
{
    return juce::CharPointer_UTF8::isValidString(bytes.c_str(), (int)std::min<size_t>(bytes.size(), INT_MAX));
}

juce::File frameworkName(const std::string& path)
{
    const std::string whole = qvltool::absolutePath(path);
    if (isText(whole))
        return juce::File(juce::String::fromUTF8(whole.c_str(), (int)whole.size()));
    static std::unique_ptr<qvltool::TemporaryFolder> links;
    if (links == nullptr)
        links = std::make_unique<qvltool::TemporaryFolder>("qvl-host-plugin-");
    struct stat st {};
    if (stat(whole.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A module file by itself: its name does not matter.
        const std::string link = links->path() + "/module.vst3";
        unlink(link.c_str());
        if (symlink(whole.c_str(), link.c_str()) != 0)
            throw std::runtime_error("cannot link to the plug-in " + whole + ": " + std::strerror(errno));
        return juce::File(juce::String::fromUTF8(link.c_str(), (int)link.size()));
    }
    std::string module;
    const std::string binaries = whole + "/Contents/x86_64-linux";
    if (DIR* folder = opendir(binaries.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0 && (module.empty() || name < module))
                module = name;
        }
        closedir(folder);
    }
    if (module.empty())
        throw qvltool::InputError("no VST3 module binary in " + whole);
    const std::string stem = module.substr(0, module.size() - 3);
    if (!isText(stem))
        throw qvltool::InputError("the plug-in's module, " + binaries + "/" + module +
                                  ", has a name that is no UTF-8 text, which the VST3 framework cannot name");
    const std::string bundle = links->path() + "/" + stem + ".vst3";
    mkdir(bundle.c_str(), 0700);
    const std::string contents = bundle + "/Contents";
    unlink(contents.c_str());
    if (symlink((whole + "/Contents").c_str(), contents.c_str()) != 0)
        throw std::runtime_error("cannot link to the plug-in " + whole + ": " + std::strerror(errno));
    return juce::File(juce::String::fromUTF8(bundle.c_str(), (int)bundle.size()));
}

} // namespace

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const std::string& path, double rate, int block)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw qvltool::InputError("plug-in not found: " + qvltool::absolutePath(path));
    const auto file = frameworkName(path);

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, file.getFullPathName());
    if (types.isEmpty())
        throw qvltool::InputError("no VST3 plug-in could be loaded from " + qvltool::absolutePath(path));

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
