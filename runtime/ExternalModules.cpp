/*
 * Binds loader objects to named modules and passes their calls on through a table of function
 * pointers. Constructing a loader fetches or registers its module under the registry's mutex, then
 * has the module's create entry fill in the loader's handle; later calls go straight through the
 * table with that handle and take no lock. Calls in the other direction go through the
 * ExternalHost functions, which find the engine from the loader they are given and do nothing, or
 * return zero, when there is none.
 */
#include "runtime/ExternalModules.h"

#include <mutex>
#include <unordered_map>

namespace GRAPH {

namespace {

// The initializers are positional, so their order must match the members of ExternalEntryPoints.
// Several neighbours share a signature, such as the three value conversions, and swapping those
// would still compile. Output arguments other than the handle are left untouched: `process` writes
// no samples and the parameter info keeps what the caller put there. The conversions return their
// input, so 0.25 comes back as 0.25.
const ExternalEntryPoints kSubstitutes = {
    [](ExternalHandle* handle) {
        // A null destination is tolerated; otherwise the caller gets a definite null handle.
        if (handle != nullptr)
            *handle = nullptr;
    },
    [](ExternalHandle) {},
    [](ExternalHandle, ExternalLoader*) {},
    [](ExternalHandle) -> Index { return 0; },
    [](ExternalHandle) -> Index { return 0; },
    [](ExternalHandle) -> ParameterIndex { return 0; },
    [](ExternalHandle, ParameterIndex) -> ConstCharPointer { return ""; },
    [](ExternalHandle, ParameterIndex) -> ConstCharPointer { return ""; },
    [](ExternalHandle, ParameterIndex, ParameterInfo*) {},
    [](ExternalHandle, ParameterIndex) -> ParameterValue { return 0.0; },
    [](ExternalHandle, ParameterIndex, ParameterValue, MillisecondTime) {},
    [](ExternalHandle, ParameterIndex, ParameterValue v) -> ParameterValue { return v; },
    [](ExternalHandle, ParameterIndex, ParameterValue v) -> ParameterValue { return v; },
    [](ExternalHandle, ParameterIndex, ParameterValue v) -> ParameterValue { return v; },
    [](ExternalHandle, double, Index, bool) {},
    [](ExternalHandle, const SampleValue* const*, Index, SampleValue* const*, Index, Index) {},
    [](ExternalHandle) -> Index { return 0; },
    [](ExternalHandle) -> Index { return 0; },
    [](ExternalHandle, MillisecondTime, int, const std::uint8_t*, Index) {},
    [](ExternalHandle, MillisecondTime, ClockId, bool, ParameterValue) {},
};

// `lock` guards `modules`. The map holds owning pointers and nothing erases entries, so a module
// outlives its last loader and the count never falls.
struct Registry {
    std::mutex lock;
    std::unordered_map<String, std::shared_ptr<ExternalModule>, StringHash, StringEqual> modules;
};

// A function-local static is built on first use, with thread-safe initialization, so a loader
// constructed during another file's static initialization still finds a working registry.
Registry& registry()
{
    static Registry r;
    return r;
}

// A plain function rather than a capturing lambda, because its address has to fit the
// ExternalLoaderFactory pointer type.
std::unique_ptr<ExternalLoader> makeLoader(const char* moduleName, const char* directory)
{
    return std::make_unique<ExternalLoader>(moduleName, directory);
}

} // namespace

// The table is copied by value, so each module has its own set of pointers.
ExternalModule::ExternalModule(const char* name, const char* directory)
    : _entryPoints(kSubstitutes), _name(name), _directory(directory)
{
}

std::shared_ptr<ExternalModule> acquireExternalModule(const char* name, const char* directory)
{
    Registry& r = registry();
    // Held across both lookup and insertion. Otherwise two threads asking for the same new name
    // could both miss, and one would end up with a module that is not the registered one.
    std::lock_guard<std::mutex> lock(r.lock);
    const String key(name);
    auto it = r.modules.find(key);
    // The name alone is the key, so the directory is ignored on a hit: asking for "a" in "x" and
    // then "a" in "y" returns the first module, whose directory is still "x".
    if (it != r.modules.end())
        return it->second;
    auto module = std::make_shared<ExternalModule>(name, directory);
    r.modules.emplace(key, module);
    return module;
}

std::size_t registeredExternalModuleCount()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.modules.size();
}

// The reference stays valid until static destruction. Keys are C string pointers, so compare their
// text, not their addresses.
const std::vector<std::pair<const char*, ExternalLoaderFactory>>& externalFactories()
{
    static const std::vector<std::pair<const char*, ExternalLoaderFactory>> factories = {
        {"ExternalLoaderFactory", &makeLoader}};
    return factories;
}

// ---------------------------------------------------------------------------

ExternalLoader::ExternalLoader(const char* moduleName, const char* directory)
    : _module(acquireExternalModule(moduleName, directory))
{
    // Passes the address of `_handle` so the entry can store the instance there. This must follow
    // the module's acquisition, and every later forwarded call relies on the result.
    _module->entryPoints().createExternal(&_handle);
}

ExternalLoader::~ExternalLoader() = default;

// The parameter methods forward indices unchecked, so handling one that is out of range is left to
// the entry point.
ParameterIndex ExternalLoader::getNumParameters() const { return _module->entryPoints().getNumParameters(_handle); }
ConstCharPointer ExternalLoader::getParameterName(ParameterIndex i) const
{
    return _module->entryPoints().getParameterName(_handle, i);
}
ConstCharPointer ExternalLoader::getParameterId(ParameterIndex i) const
{
    return _module->entryPoints().getParameterId(_handle, i);
}
void ExternalLoader::getParameterInfo(ParameterIndex i, ParameterInfo* info) const
{
    _module->entryPoints().getParameterInfo(_handle, i, info);
}
ParameterValue ExternalLoader::getParameterValue(ParameterIndex i)
{
    return _module->entryPoints().getParameterValue(_handle, i);
}
void ExternalLoader::setParameterValue(ParameterIndex i, ParameterValue v, MillisecondTime t)
{
    _module->entryPoints().setParameterValue(_handle, i, v, t);
}
ParameterValue ExternalLoader::convertToNormalizedParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _module->entryPoints().convertToNormalizedParameterValue(_handle, i, v);
}
ParameterValue ExternalLoader::convertFromNormalizedParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _module->entryPoints().convertFromNormalizedParameterValue(_handle, i, v);
}
ParameterValue ExternalLoader::constrainParameterValue(ParameterIndex i, ParameterValue v) const
{
    return _module->entryPoints().constrainParameterValue(_handle, i, v);
}
// Also hands over `this`, the pointer that the ExternalHost functions need to reach the engine.
void ExternalLoader::initialize() { _module->entryPoints().initialize(_handle, this); }
Index ExternalLoader::getNumMidiInputPorts() const { return _module->entryPoints().getNumMidiInputPorts(_handle); }
Index ExternalLoader::getNumMidiOutputPorts() const { return _module->entryPoints().getNumMidiOutputPorts(_handle); }
Index ExternalLoader::getNumInputChannels() const { return _module->entryPoints().getNumInputChannels(_handle); }
Index ExternalLoader::getNumOutputChannels() const { return _module->entryPoints().getNumOutputChannels(_handle); }
void ExternalLoader::prepareToProcess(double sampleRate, Index maxBlockSize, bool force)
{
    _module->entryPoints().prepareToProcess(_handle, sampleRate, maxBlockSize, force);
}
void ExternalLoader::process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs,
                             Index numOutputs, Index frameCount)
{
    _module->entryPoints().process(_handle, inputs, numInputs, outputs, numOutputs, frameCount);
}
void ExternalLoader::processMidiEvent(MillisecondTime time, int port, const std::uint8_t* data, Index length)
{
    _module->entryPoints().processMidiEvent(_handle, time, port, data, length);
}
void ExternalLoader::processClockEvent(MillisecondTime time, ClockId index, bool hasValue, ParameterValue value)
{
    _module->entryPoints().processClockEvent(_handle, time, index, hasValue, value);
}

// ---------------------------------------------------------------------------

namespace ExternalHost {

namespace {
// Folds a null loader and a loader without an engine into one null result, so callers need a
// single test.
EngineInterface* engineOf(ExternalLoader* loader) { return loader != nullptr ? loader->getEngine() : nullptr; }
} // namespace

void sendOutlet(ExternalLoader* loader, OutletIndex index, ParameterValue value)
{
    if (auto* e = engineOf(loader))
        e->sendOutlet(loader, index, value, 0);
}

// Without an engine the answer is 0.0, which a caller cannot tell apart from a real time of zero.
MillisecondTime getCurrentTime(ExternalLoader* loader)
{
    auto* e = engineOf(loader);
    return e != nullptr ? e->getCurrentTime() : 0.0;
}

// Unlike the outlet and clock calls, the MIDI calls do not pass the loader on, so the engine gets
// only the port and the data.
void sendMidiEvent(ExternalLoader* loader, int port, int b1, int b2, int b3, MillisecondTime time)
{
    if (auto* e = engineOf(loader))
        e->sendMidiEvent(port, b1, b2, b3, time);
}

void sendMidiEventList(ExternalLoader* loader, int port, const list& data, MillisecondTime time)
{
    if (auto* e = engineOf(loader))
        e->sendMidiEventList(port, data, time);
}

// The loader goes along with the clock index, so equal indices used by different externals can be
// told apart.
void scheduleClockEvent(ExternalLoader* loader, ClockId clockIndex, MillisecondTime time)
{
    if (auto* e = engineOf(loader))
        e->scheduleClockEvent(loader, clockIndex, time);
}

void scheduleClockEventWithValue(ExternalLoader* loader, ClockId clockIndex, MillisecondTime time, ParameterValue value)
{
    if (auto* e = engineOf(loader))
        e->scheduleClockEventWithValue(loader, clockIndex, time, value);
}

void flushClockEvents(ExternalLoader* loader, ClockId clockIndex, bool execute)
{
    if (auto* e = engineOf(loader))
        e->flushClockEvents(loader, clockIndex, execute);
}

void flushClockEventsWithValue(ExternalLoader* loader, ClockId clockIndex, ParameterValue value, bool execute)
{
    if (auto* e = engineOf(loader))
        e->flushClockEventsWithValue(loader, clockIndex, value, execute);
}

// Needs no engine and ignores the loader, so it also answers for a null one. Either pointer may be
// null when only the other number is wanted.
void getInterfaceVersion(ExternalLoader*, int* major, int* minor)
{
    if (major != nullptr)
        *major = 1;
    if (minor != nullptr)
        *minor = 0;
}

} // namespace ExternalHost

} // namespace GRAPH
