// Which URLs the background requests may ask for.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "plugin/HttpRequest.h"

namespace {

// A URL of exactly the given length, the start padded in its path.
std::string urlOfLength(std::string start, std::size_t length)
{
    start.resize(length, 'a');
    return start;
}

} // namespace

TEST(HttpRequestTest, UrlsOfAtMost8192CharactersAreAllowed)
{
    struct Case {
        std::size_t length;
        bool allowed;
    };
    for (const char* start : {"https://example.invalid/v01/", "http://127.0.0.1:8080/"})
        for (const Case c : {Case{8191, true}, Case{8192, true}, Case{8193, false}, Case{100000, false}})
            EXPECT_EQ(VX::isAllowedRequestUrl(urlOfLength(start, c.length)), c.allowed) << start << " " << c.length;
}
