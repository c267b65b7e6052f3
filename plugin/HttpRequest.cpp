/*
 * Performs one blocking HTTP transfer with libcurl. The URL is parsed once into a handle, checked,
 * and that same handle is given to the transfer, so check and connection cannot read the text
 * differently. While the transfer runs, writeBody collects the reply up to a limit and progress
 * polls the cancel flag; either can abort it through its return value. A refused URL gives an
 * untouched result: not completed, status 0.
 */
#include "plugin/HttpRequest.h"

#include <mutex>

#include <curl/curl.h>

namespace VX {
namespace {

struct Sink {
    std::string* body;
    std::size_t limit;
    bool truncated = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // A chunk that would pass the limit is dropped whole. With a limit of 1048576 and 1040000
    // bytes held, a chunk of 16384 is refused and the body stays at 1040000; filling the limit
    // exactly is allowed.
    if (sink->body->size() + n > sink->limit) {
        sink->truncated = true;
        return 0; // abort the transfer
    }
    sink->body->append(data, n);
    return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    // A nonzero return makes libcurl abort, so cancelling takes effect at the next progress call.
    // Without a flag the transfer runs on.
    return (cancel != nullptr && cancel->load()) ? 1 : 0;
}

// Owns the parsed URL and must keep a single owner, as the destructor frees it. A part the URL
// lacks reads as an empty string.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    std::string part(CURLUPart which) const
    {
        char* text = nullptr;
        if (url == nullptr || curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr)
            return {};
        std::string s(text);
        curl_free(text);
        return s;
    }
};

// The URL as the transfer will read it, when it may be requested: https to any host,
// or plain http to the loopback host only. Parsed by the same library that connects,
// so that the host checked is the host reached (user names, ports and other tricks
// in the text cannot hide another host).
bool parseAllowed(const std::string& text, UrlHandle& handle, bool& secure)
{
    // With flags 0 libcurl guesses no scheme, so "localhost/x" is refused rather than completed.
    if (handle.url == nullptr || text.size() > maxRequestUrlLength ||
        curl_url_set(handle.url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return false;
    const auto scheme = handle.part(CURLUPART_SCHEME);
    const auto host = handle.part(CURLUPART_HOST);
    if (host.empty())
        return false;
    secure = scheme == "https";
    if (secure)
        return true;
    // libcurl reports an IPv6 host with its brackets, hence "[::1]".
    return scheme == "http" && !handle.part(CURLUPART_USER).size() && !handle.part(CURLUPART_PASSWORD).size() &&
           (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

} // namespace

bool isAllowedRequestUrl(const std::string& url)
{
    UrlHandle handle;
    bool secure = false;
    return parseAllowed(url, handle, secure);
}

HttpResult performHttpRequest(const HttpRequest& request)
{
    HttpResult result;
    UrlHandle url;
    bool secure = false;
    if (!parseAllowed(request.url, url, secure))
        return result;

    // Global set-up must happen once per process, even when several threads make their first
    // request together.
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return result;

    Sink sink{&result.body, request.maxBodyBytes};
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers)
        headers = curl_slist_append(headers, h.c_str());

    // libcurl keeps the pointer, not a copy, so the handle must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_CURLU, url.url); // the URL as checked
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http");
    if (secure) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
        // A redirect is then the final answer: a 302 comes back completed, with status 302.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // Keeps libcurl from using signals for timeouts, which would disturb other threads of the
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // Despite its name this must be 0, or the progress callback is never called and cancel has no
    // effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.cancel));
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The body is not copied, so the request must stay alive until the transfer ends. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.postBody.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postBody.size()));
    }

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.truncated = sink.truncated;
    // A 404 counts as completed; a timeout, a cancel or a truncated body does not, though a status
    // already received is kept.
    result.completed = (code == CURLE_OK);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

} // namespace VX
