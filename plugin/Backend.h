#pragma once
// Background requests of a processor: the usage-statistics event and the update check.
// Each request runs on a short-lived thread of its own; neither the message thread nor
// the audio thread waits for the network. Both services are settings whose hosts are
// empty by default, and an empty host sends nothing.
#include <atomic>
#include <memory>

#include <juce_core/juce_core.h>

namespace VX {

// Receives background results on the message thread.
class Frontend {
public:
    virtual ~Frontend() = default;
    virtual void onUpdateCheckResult(const juce::String& reply) = 0;
};

struct StatsConfig {
    juce::String measurementId;
    juce::String apiSecret;
};

struct BackendSettings {
    // Base URLs ("https://host[:port]"); a bare host name means https. Empty = off.
    juce::String serviceHost;
    juce::String statsHost;
    // The measurement key and secret the processor's statistics carry.
    StatsConfig stats;
    // Largest update reply passed on.
    int maxUpdateReplyBytes = 64 * 1024;
};

// Process-wide settings (message thread); tests point them at a local server.
BackendSettings getBackendSettings();
void setBackendSettings(const BackendSettings& settings);

class Backend {
public:
    // Writes the log header when logging is on.
    Backend(Frontend& frontend, const juce::String& hostDescription);
    // Cancels requests still in flight and waits (briefly) for their threads.
    ~Backend();

    static constexpr const char* productId = "QVL";

    // Sends one statistics event built from `params` (the caller's object).
    void sendStat(const StatsConfig& config, const juce::DynamicObject& params);
    // Asks the update service; a well-formed reply of bounded size arrives through
    // Frontend::onUpdateCheckResult. While a check is under way, a further call makes
    // no new request (the reply under way answers it).
    void checkForUpdate();

    static juce::String getServiceURL(const juce::String& endpoint);
    static juce::String statsBody(const juce::String& clientId, const juce::DynamicObject& params);

private:
    struct Flights {
        std::atomic<bool> cancelled{false};
        std::atomic<int> running{0};
        std::atomic<bool> checkingForUpdate{false};
    };
    // Whether the frontend still exists (checked on the message thread).
    struct Alive {
        Frontend* frontend;
    };

    juce::String hostDescription;
    std::shared_ptr<Flights> flights = std::make_shared<Flights>();
    std::shared_ptr<Alive> alive;
};

} // namespace VX
