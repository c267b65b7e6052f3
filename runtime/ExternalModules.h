#pragma once
// External modules: a patch object implemented by a set of plain entry points.
// The loader presents the external as a ProcessInterface and an EventTarget and
// forwards every call to the module's entry points with the external's
// instance handle. Modules live in a process-wide registry by name.
//
// The registry never looks anything up: no code path opens a shared library or
// resolves a symbol by name, so every entry point of a module is the built-in
// substitute that does nothing and answers a neutral value.

#include "runtime/PatcherInterface.h"
#include "runtime/RuntimeBasics.h"

#include <memory>
#include <utility>
#include <vector>

namespace GRAPH {

class ExternalLoader;
using ExternalHandle = void*;

struct ExternalEntryPoints {
    void (*createExternal)(ExternalHandle* handle);
    void (*deleteExternal)(ExternalHandle handle);
    void (*initialize)(ExternalHandle handle, ExternalLoader* loader);
    Index (*getNumMidiInputPorts)(ExternalHandle handle);
    Index (*getNumMidiOutputPorts)(ExternalHandle handle);
    ParameterIndex (*getNumParameters)(ExternalHandle handle);
    ConstCharPointer (*getParameterName)(ExternalHandle handle, ParameterIndex index);
    ConstCharPointer (*getParameterId)(ExternalHandle handle, ParameterIndex index);
    void (*getParameterInfo)(ExternalHandle handle, ParameterIndex index, ParameterInfo* info);
    ParameterValue (*getParameterValue)(ExternalHandle handle, ParameterIndex index);
    void (*setParameterValue)(ExternalHandle handle, ParameterIndex index, ParameterValue value, MillisecondTime time);
    ParameterValue (*convertToNormalizedParameterValue)(ExternalHandle handle, ParameterIndex index,
                                                        ParameterValue value);
    ParameterValue (*convertFromNormalizedParameterValue)(ExternalHandle handle, ParameterIndex index,
                                                          ParameterValue value);
    ParameterValue (*constrainParameterValue)(ExternalHandle handle, ParameterIndex index, ParameterValue value);
    void (*prepareToProcess)(ExternalHandle handle, double sampleRate, Index maxBlockSize, bool force);
    void (*process)(ExternalHandle handle, const SampleValue* const* inputs, Index numInputs,
                    SampleValue* const* outputs, Index numOutputs, Index frameCount);
    Index (*getNumInputChannels)(ExternalHandle handle);
    Index (*getNumOutputChannels)(ExternalHandle handle);
    void (*processMidiEvent)(ExternalHandle handle, MillisecondTime time, int port, const std::uint8_t* data,
                             Index length);
    void (*processClockEvent)(ExternalHandle handle, MillisecondTime time, ClockId index, bool hasValue,
                              ParameterValue value);
};

// Shared by all loaders of one name.
class ExternalModule {
public:
    ExternalModule(const char* name, const char* directory);
    const ExternalEntryPoints& entryPoints() const noexcept { return _entryPoints; }
    const String& name() const noexcept { return _name; }
    const String& directory() const noexcept { return _directory; }

private:
    ExternalEntryPoints _entryPoints;
    String _name;
    String _directory;
};

// The registered module of that name, built and registered when absent.
std::shared_ptr<ExternalModule> acquireExternalModule(const char* name, const char* directory);
// Number of registered modules.
std::size_t registeredExternalModuleCount();

class ExternalLoader final : public ProcessInterface, public EngineLink, public EventTarget {
public:
    ExternalLoader(const char* moduleName, const char* directory);
    ~ExternalLoader() override;

    ParameterIndex getNumParameters() const override;
    ConstCharPointer getParameterName(ParameterIndex index) const override;
    ConstCharPointer getParameterId(ParameterIndex index) const override;
    void getParameterInfo(ParameterIndex index, ParameterInfo* info) const override;
    ParameterValue getParameterValue(ParameterIndex index) override;
    void setParameterValue(ParameterIndex index, ParameterValue value, MillisecondTime time) override;
    ParameterValue convertToNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue convertFromNormalizedParameterValue(ParameterIndex index, ParameterValue value) const override;
    ParameterValue constrainParameterValue(ParameterIndex index, ParameterValue value) const override;

    void initialize() override;
    Index getNumMidiInputPorts() const override;
    Index getNumMidiOutputPorts() const override;
    Index getNumInputChannels() const override;
    Index getNumOutputChannels() const override;
    void prepareToProcess(double sampleRate, Index maxBlockSize, bool force) override;
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frameCount) override;

    void processMidiEvent(MillisecondTime time, int port, const std::uint8_t* data, Index length) override;
    void processClockEvent(MillisecondTime time, ClockId index, bool hasValue, ParameterValue value) override;

    const std::shared_ptr<ExternalModule>& module() const noexcept { return _module; }

private:
    std::shared_ptr<ExternalModule> _module;
    ExternalHandle _handle = nullptr;
};

// Callbacks an external may use, each acting on its loader's engine.
namespace ExternalHost {
void sendOutlet(ExternalLoader* loader, OutletIndex index, ParameterValue value);
MillisecondTime getCurrentTime(ExternalLoader* loader);
void sendMidiEvent(ExternalLoader* loader, int port, int b1, int b2, int b3, MillisecondTime time);
void sendMidiEventList(ExternalLoader* loader, int port, const list& data, MillisecondTime time);
void scheduleClockEvent(ExternalLoader* loader, ClockId clockIndex, MillisecondTime time);
void scheduleClockEventWithValue(ExternalLoader* loader, ClockId clockIndex, MillisecondTime time,
                                 ParameterValue value);
void flushClockEvents(ExternalLoader* loader, ClockId clockIndex, bool execute);
void flushClockEventsWithValue(ExternalLoader* loader, ClockId clockIndex, ParameterValue value, bool execute);
void getInterfaceVersion(ExternalLoader* loader, int* major, int* minor);
} // namespace ExternalHost

// The process-wide factory list; holds ("ExternalLoaderFactory", ...) from load on.
using ExternalLoaderFactory = std::unique_ptr<ExternalLoader> (*)(const char* moduleName, const char* directory);
const std::vector<std::pair<const char*, ExternalLoaderFactory>>& externalFactories();

} // namespace GRAPH
