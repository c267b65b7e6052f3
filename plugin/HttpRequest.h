#pragma once
// A small blocking HTTP(S) client for the background requests. HTTPS is verified
// (peer and host name) and redirects never leave HTTPS; plain HTTP is accepted only
// for the loopback host (local test servers) and then follows no redirect.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace VX {

struct HttpResult {
    bool completed = false; // a reply arrived (any status)
    bool truncated = false; // the body exceeded the limit and was cut off
    long status = 0;
    std::string body;
};

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers; // "Name: value"
    std::string postBody;             // sent when method is "POST"
    std::size_t maxBodyBytes = 1 << 20;
    long connectTimeoutMs = 10000;
    long totalTimeoutMs = 30000;
    const std::atomic<bool>* cancel = nullptr; // aborts the transfer when it turns true
};

// The longest URL requested, in characters.
constexpr std::size_t maxRequestUrlLength = 8192;

// Whether a URL may be requested at all (https, or http on the loopback host, and no
// longer than maxRequestUrlLength).
bool isAllowedRequestUrl(const std::string& url);

HttpResult performHttpRequest(const HttpRequest& request);

} // namespace VX
