#pragma once
// The engine the program runs: EngineCore plus
//   - the installation guard: installing a patcher raises the exclusive flag and
//     waits (bounded) until no process or synchronous preset call is inside;
//     those calls count themselves in and back off while the flag is up;
//   - registration of the asynchronous parameter interfaces through a queue the
//     audio thread drains;
//   - the table of external data references, through which a host thread hands
//     sample memory to named data references of the patcher.

#include "runtime/DataBuffers.h"
#include "runtime/EngineCore.h"
#include "runtime/Events.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace GRAPH {

using ExternalDataReleaseCallback = std::function<void(const char* id, char* data)>;

// Item of the external-data queue.
enum ExternalDataRequest : std::int32_t { ExternalDataSet = 1, ExternalDataRelease = 2 };

struct ExternalDataEvent {
    std::shared_ptr<String> id;
    char* data = nullptr;
    std::uint64_t sizeInBytes = 0;
    DataType type;
    std::int32_t request = ExternalDataSet;
    ExternalDataReleaseCallback callback;
};

// One named data reference of the patcher as the engine's table knows it.
struct ExternalDataRef {
    Index index = 0;
    DataRef* dataRef = nullptr; // the patcher's, not owned; none while unclaimed
    String id;
    String file;
    String tag;
    char* externalData = nullptr;
    ExternalDataReleaseCallback callback;

    // Points the data reference at data (may be none), releasing what it held
    // through the callback. Throws std::runtime_error without a data reference.
    void setData(char* data, std::uint64_t sizeInBytes);
};

// Optional observer of the external data references (nothing in this program
// installs one).
class DataRefHandler {
public:
    using SetFunction = std::function<void(Index index, char* data, std::uint64_t size, const DataType& type)>;
    using ReleaseFunction = std::function<void(Index index)>;
    virtual ~DataRefHandler() = default;
    virtual void processBegin(const std::vector<ExternalDataRef*>& refs, const SetFunction& set,
                              const ReleaseFunction& release) = 0;
    virtual void processEnd(const std::vector<ExternalDataRef*>& refs) = 0;
};

class Engine final : public EngineCore {
public:
    static constexpr std::chrono::nanoseconds kDefaultInstallTimeout = std::chrono::seconds(10);

    Engine();
    ~Engine() override;

    // Under the in-use count; drains the registration queue first. Backs off
    // (outputs zeroed, no time passes) while a patcher is being installed.
    void process(const SampleValue* const* inputs, Index numInputs, SampleValue* const* outputs, Index numOutputs,
                 Index frameCount, const MidiEventList* midiIn = nullptr, MidiEventList* midiOut = nullptr) override;
    // Refused (false) while a patcher is being installed.
    bool prepareToProcess(double sampleRate, Index maxBlockSize, bool force = false) override;
    // True when a patcher was given and installed; false when none was given
    // (a NullPatcher is installed) or when the wait timed out (the given patcher
    // is destroyed, the old one keeps running).
    bool setPatcher(PatcherPtr patcher) override;
    ParameterEventInterfaceUniquePtr createParameterInterface(ParameterInterfaceKind kind,
                                                              EventHandler* handler) override;
    // While a patcher is being installed: a DummyPreset / the preset is dropped.
    ConstPatcherStatePtr getPresetSync() override;
    bool readPresetInto(PatcherStateInterface& state) override;
    // Nothing while a patcher is being installed.
    void runDueEvents() override;
    // Nothing while a patcher is being installed.
    void restartPatcher() override;
    void setPresetSync(UniquePresetPtr preset) override;

    void updatePatcherEventTarget(const EventTarget* oldTarget, PatcherEventTarget* newTarget) override;
    void rescheduleEventTarget(const EventTarget* target) override;

    void beginProcessDataRefs() override;
    void endProcessDataRefs() override;

    // Asks that the data reference named id use the memory (applied at the next
    // block start). Dropped, without calling the callback, when id is unknown
    // or the types do not match.
    void setExternalData(const char* id, char* data, std::uint64_t sizeInBytes, const DataType& type,
                         ExternalDataReleaseCallback callback);
    Index getNumExternalDataRefs() const noexcept { return _dataRefsByIndex.size(); }
    const char* getExternalDataId(Index index) const noexcept;
    void setDataRefHandler(DataRefHandler* handler) noexcept { _dataRefHandler = handler; }

    // Registration of asynchronous parameter interfaces (any thread).
    void registerSharedImpl(std::shared_ptr<ParameterEventInterfaceImpl> impl);
    void postRegistration(ServiceNotification notification);

    // The bound of the installation wait (10 s unless changed, e.g. by a test).
    void setInstallTimeout(std::chrono::nanoseconds timeout) noexcept { _installTimeout = timeout; }
    bool isLocked() const noexcept { return _locked.load(); }
    int usersInside() const noexcept { return _inUse.load(); }

protected:
    bool scheduleCallbackAllowed() const override { return !_locked.load(); }

private:
    // Counts a caller in unless an installation holds the flag.
    class InUse {
    public:
        explicit InUse(Engine& engine) noexcept;
        ~InUse();
        InUse(const InUse&) = delete;
        InUse& operator=(const InUse&) = delete;
        bool entered() const noexcept { return _entered; }

    private:
        Engine& _engine;
        bool _entered = false;
    };

    void drainRegistrations();
    void refreshExternalDataRefs();
    void retargetRunEvents(const EventTarget* target, PatcherEventTarget* newTarget, bool setTarget);
    void scheduleDataRefEvent(Index index);

    std::mutex _sharedLock;
    std::vector<std::shared_ptr<ParameterEventInterfaceImpl>> _sharedInterfaces;
    std::unordered_map<String, std::shared_ptr<ExternalDataRef>, StringHash, StringEqual> _dataRefs;
    std::vector<ExternalDataRef*> _dataRefsByIndex;
    SingleProducerEventQueue<ExternalDataEvent> _externalDataQueue{kSingleProducerQueueCapacity};
    DataRefHandler* _dataRefHandler = nullptr;
    std::mutex _registrationLock;
    SingleProducerEventQueue<ServiceNotification> _registrations{kSingleProducerQueueCapacity};
    std::atomic<bool> _locked{false};
    std::atomic<int> _inUse{0};
    std::chrono::nanoseconds _installTimeout = kDefaultInstallTimeout;
};

} // namespace GRAPH
