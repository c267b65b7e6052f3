// A host process for what needs a process of its own, answering in JSON on its
// standard output:
//   qvl-host-probe tls MODULE.so FILLER.so...  uses up the static TLS block with copies
//       of the filler libraries (largest first), then loads the module and asks it for
//       its factory: {"fillers": N, "loaded": bool, "error": TEXT, "classes": N}
//   qvl-host-probe x BUNDLE  creates an instance and its editor view (the plug-in opens
//       the X display that DISPLAY names), activates it, prints {"loaded": true}, and waits for a line on
//       its standard input ("lost": the X server has gone meanwhile, and it waits until
//       the plug-in has carried on from the lost connection); then processes and saves
//       again, and prints {"lostXConnections": N, "saved": bytes}. Ends with 0 when it
//       got there.
//   qvl-host-probe editor BUNDLE  creates an instance, activates it, processes, prints
//       {"loaded": true}, waits for a line, creates the editor view, prints
//       {"editor": bool}, waits for a line and ends with 0.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pluginterfaces/base/ipluginbase.h>

#include "tests/hosts/RawHost.h"

namespace {

int fillThenLoad(const std::string& module, const std::vector<std::string>& fillers)
{
    const auto dir = std::filesystem::temp_directory_path() / ("qvl-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int loaded = 0;
    for (const auto& filler : fillers)
        for (int k = 0; k < 100000; ++k) {
            const auto copy = dir / (std::to_string(loaded) + ".so");
            std::filesystem::copy_file(filler, copy, std::filesystem::copy_options::overwrite_existing);
            if (dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr)
                break;
            ++loaded;
        }
    std::filesystem::remove_all(dir);
    nlohmann::json answer{{"fillers", loaded}, {"loaded", false}, {"error", ""}, {"classes", 0}};
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        answer["error"] = dlerror();
    } else {
        answer["loaded"] = true;
        if (auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry")))
            entry(handle);
        using Factory = Steinberg::IPluginFactory*(PLUGIN_API*)();
        if (auto get = reinterpret_cast<Factory>(dlsym(handle, "GetPluginFactory")))
            if (auto* factory = get())
                answer["classes"] = factory->countClasses();
    }
    std::cout << answer.dump() << std::endl;
    return 0;
}

// Activates, processes a few blocks, and says so: {"loaded": true}.
void activateAndPlay(qvltest::RawHost& host)
{
    host.activate();
    host.startBlocks();
    host.waitBlocks(5);
    std::cout << nlohmann::json{{"loaded", true}}.dump() << std::endl;
}

int loseTheXServer(const std::string& bundle)
{
    qvltest::RawHost host(bundle, 2);
    host.createEditorView();
    activateAndPlay(host);
    // "lost": the X server has gone; the plug-in's message thread meets the closed
    // connection as soon as it looks.
    std::string line;
    std::getline(std::cin, line);
    std::uint64_t lost = 0;
    for (int i = 0; i < 60000 && line == "lost" && (lost = qvltest::RawHost::moduleCount("lostXConnections")) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host.waitBlocks(20);
    host.deactivate();
    const auto saved = host.save();
    std::cout << nlohmann::json{{"lostXConnections", lost}, {"saved", saved.size()}}.dump() << std::endl;
    return 0;
}

int editorLater(const std::string& bundle)
{
    qvltest::RawHost host(bundle, 2);
    activateAndPlay(host);
    std::string line;
    std::getline(std::cin, line);
    const bool editor = host.createEditorView();
    std::cout << nlohmann::json{{"editor", editor}}.dump() << std::endl;
    std::getline(std::cin, line);
    host.stopBlocks();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "tls")
        return fillThenLoad(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 2 && args[0] == "x")
        return loseTheXServer(args[1]);
    if (args.size() == 2 && args[0] == "editor")
        return editorLater(args[1]);
    std::cerr << "usage: qvl-host-probe tls MODULE.so FILLER.so... | x BUNDLE | editor BUNDLE\n";
    return 2;
}
