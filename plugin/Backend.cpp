/*
 * Sends two kinds of HTTP request, each on its own thread, with hosts taken from process-wide
 * settings kept under a mutex. A worker shares ownership of the flags and counter it uses, so
 * these outlive the Backend if need be, but holds only a weak reference to the way back to the
 * frontend. An update reply is checked on the worker and then posted to the message thread, which
 * delivers it if the Backend still exists. Destruction cuts that way back first, then cancels and
 * waits.
 */
#include "plugin/Backend.h"

#include <mutex>

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include "plugin/HtmlLog.h"
#include "plugin/HttpRequest.h"

namespace VX {
namespace {

std::mutex settingsLock;
BackendSettings settings;

// Trailing slashes are cut because callers append paths that begin with one. A host that already
// names a scheme keeps it, and an empty host stays empty, which callers take as switched off.
juce::String baseUrl(const juce::String& host)
{
    if (host.isEmpty())
        return {};
    const auto trimmed = host.trimCharactersAtEnd("/");
    return trimmed.contains("://") ? trimmed : "https://" + trimmed;
}

// Whether the work was started on a thread of its own.
template <typename Work> bool launch(const std::shared_ptr<void>& keep, std::atomic<int>& running, Work work)
{
    // Counted before the thread starts, so the destructor cannot read zero while a launched thread
    // has yet to begin; a failed launch takes the count back. The captured keep owns the object
    // that running refers to.
    running.fetch_add(1);
    if (juce::Thread::launch([keep, &running, work]() mutable {
            work();
            running.fetch_sub(1);
        }))
        return true;
    running.fetch_sub(1);
    return false;
}

} // namespace

BackendSettings getBackendSettings()
{
    const std::lock_guard<std::mutex> lock(settingsLock);
    return settings;
}

void setBackendSettings(const BackendSettings& s)
{
    const std::lock_guard<std::mutex> lock(settingsLock);
    settings = s;
}

// Alive stores the frontend's bare address, so the frontend must outlive this object.
Backend::Backend(Frontend& f, const juce::String& hostDesc)
    : hostDescription(hostDesc), alive(std::make_shared<Alive>(Alive{&f}))
{
    HtmlLog::global().writeHeader(hostDescription);
}

Backend::~Backend()
{
    // Makes the weak pointers in replies already queued expire, so a reply that runs later skips
    // the frontend.
    alive.reset();
    // Set before the wait, which gives up after 500 sleeps of 10 ms, about five seconds. A thread
    // still running then keeps Flights alive through its own shared pointer.
    flights->cancelled.store(true);
    // Transfers notice the cancel flag within a fraction of a second.
    for (int i = 0; i < 500 && flights->running.load() > 0; ++i)
        juce::Thread::sleep(10);
}

juce::String Backend::getServiceURL(const juce::String& endpoint)
{
    const auto base = baseUrl(getBackendSettings().serviceHost);
    return base.isEmpty() ? juce::String() : base + "/v01/" + endpoint;
}

juce::String Backend::statsBody(const juce::String& clientId, const juce::DynamicObject& params)
{
    // The var counts references and deletes its object with the last one, so it gets a heap copy
    // and never the caller's object.
    juce::var p(new juce::DynamicObject(params));
    // Passing the id through JSON::toString adds the quotes and escapes special characters.
    return "{\"client_id\":" + juce::JSON::toString(juce::var(clientId)) +
           ",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"vx_vst_event\",\"params\": " +
           juce::JSON::toString(p, true, 15) + "}]}";
}

void Backend::sendStat(const StatsConfig& config, const juce::DynamicObject& callerParams)
{
    const auto base = baseUrl(getBackendSettings().statsHost);
    if (base.isEmpty())
        return;
    // Works on a copy, so the caller's object stays as it was; the properties set below replace
    // any of the same name.
    juce::DynamicObject params(callerParams);
    params.setProperty("engagement_time_msec", "1");
    params.setProperty("vx_product_name", "Quenvale ZUZUZOR");
    params.setProperty("vx_product_version", getVersionCode());
    params.setProperty("vx_host_name", hostDescription);
    params.setProperty("vx_os_name", juce::SystemStats::getOperatingSystemName());
    params.setProperty("vx_os_arch", "x64");
    params.setProperty("vx_user_type", "user");

    HttpRequest request;
    request.url =
        (base + "/mp/collect?measurement_id=" + config.measurementId + "&api_secret=" + config.apiSecret).toStdString();
    request.method = "POST";
    request.headers = {"Content-Type: application/json"};
    request.postBody = statsBody(juce::SystemStats::getUniqueDeviceID(), params).toStdString();
    request.maxBodyBytes = 64 * 1024;
    auto f = flights;
    request.cancel = &f->cancelled;
    // The lambda owns a copy of the request and uses nothing of this object. The result is
    // dropped, and a failed launch simply loses the event.
    launch(f, f->running, [request] { performHttpRequest(request); });
}

void Backend::checkForUpdate()
{
    const auto s = getBackendSettings();
    const auto endpoint = getServiceURL("versioncheck.php");
    if (endpoint.isEmpty())
        return;
    const juce::URL url = juce::URL(endpoint).withParameter("p", productId).withParameter("v", getVersionCode());

    HttpRequest request;
    request.url = url.toString(true).toStdString();
    request.headers = {(juce::String("X-From-Service: VX-") + productId + "Version").toStdString()};
    // A negative limit becomes 0 here, as the cast would turn it into a huge unsigned size.
    request.maxBodyBytes = static_cast<std::size_t>(std::max(0, s.maxUpdateReplyBytes));
    auto f = flights;
    request.cancel = &f->cancelled;
    // Weak, so that a running request does not keep Alive going past the destructor's reset.
    std::weak_ptr<Alive> target = alive;
    // One check at a time: however often the page asks, a call while one is under way
    // makes no request and no thread of its own; the reply under way answers it.
    if (f->checkingForUpdate.exchange(true))
        return;
    const bool started = launch(f, f->running, [request, target, f] {
        const auto result = performHttpRequest(request);
        // Cleared before the result is judged, so a failed or rejected reply also lets the next
        // check start.
        f->checkingForUpdate.store(false);
        if (!result.completed || result.truncated || result.status != 200)
            return;
        // Only a well-formed JSON object is passed on.
        const auto parsed = nlohmann::json::parse(result.body, nullptr, false);
        // With exceptions switched off, malformed text comes back as a discarded value; arrays and
        // bare values are turned away too.
        if (parsed.is_discarded() || !parsed.is_object())
            return;
        const auto text = juce::String::fromUTF8(result.body.data(), static_cast<int>(result.body.size()));
        juce::MessageManager::callAsync([target, text] {
            // The lock is tried on the message thread, at delivery, because the Backend may have
            // gone since the reply was posted.
            if (auto a = target.lock())
                a->frontend->onUpdateCheckResult(text);
        });
    });
    // Otherwise the worker clears the flag; without a worker it would stay set and block every
    // later check.
    if (!started)
        f->checkingForUpdate.store(false);
}

} // namespace VX
