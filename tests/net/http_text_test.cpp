/*
 * Pins down the small text helpers behind HTTP requests and their error messages: the phrase for a
 * status, a URL without its credentials, the host within a URL, and the check of a header value.
 * Each test runs a table of inputs through one helper and names the input when a row fails.
 */
#include "net/http_text.hpp"

#include "core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vocora::net {
namespace {

// Codes with no standard phrase, and numbers that are no status at all, give an empty string and
// not an error.
TEST(HttpText, ReasonPhraseIsTheStandardOneOrNone) {
    const std::vector<std::pair<long, std::string>> cases{
        {200, "OK"},
        {401, "Unauthorized"},
        {413, "Payload Too Large"},
        {429, "Too Many Requests"},
        {504, "Gateway Timeout"},
        {599, ""},
        {0, ""},
        {-1, ""},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_EQ(reason_phrase(status), phrase) << status;
    }
}

// The authority ends at the first "/", "?" or "#", so an "@" after that point stays. Within it the
// last "@" counts: "a@b:c@host" becomes "host". A URL without a scheme is treated the same way.
TEST(HttpText, RedactedUrlLosesOnlyTheCredentialsOfItsAuthority) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://user:pw@host:8443/v1?x=1", "https://host:8443/v1?x=1"},
        {"https://user@host", "https://host"},
        {"https://a@b:c@host/p", "https://host/p"},
        {"user:pw@host/p", "host/p"},
        {"https://host/p@q", "https://host/p@q"},
        {"https://host?to=a@b", "https://host?to=a@b"},
        {"https://host#a@b", "https://host#a@b"},
        {"https://host", "https://host"},
        {"", ""},
    };
    for (const auto& [url, redacted] : cases) {
        EXPECT_EQ(redact_url(url), redacted) << url;
    }
}

// The brackets of an IPv6 address are dropped and its colons are not taken for a port:
// "[::1]:8443" gives "::1".
TEST(HttpText, UrlHostIsTheNameAloneWhateverSurroundsIt) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://api.openai.com/v1/responses", "api.openai.com"},
        {"https://user:pw@127.0.0.1:8443/v1?x=1", "127.0.0.1"},
        {"https://[::1]:8443/v1", "::1"},
        {"https://host?to=a@b:c", "host"},
        {"https://host#frag", "host"},
        {"host", "host"},
    };
    for (const auto& [url, host] : cases) {
        EXPECT_EQ(url_host(url), host) << url;
    }
}

TEST(HttpText, HeaderValueMayHoldTabsButNoOtherControlCharacter) {
    EXPECT_NO_THROW(check_header_value("X", "Bearer sk-1\tmore ~"));
    EXPECT_NO_THROW(check_header_value("X", ""));
    // The NUL is built with a count, since a literal "\0" would become an empty string, which is
    // accepted.
    const std::vector<std::string> values{"a\r\nB: 1", "\n", "\r", std::string(1, '\0'), "\x7f"};
    for (const auto& bad : values) {
        try {
            check_header_value("Authorization", bad);
            ADD_FAILURE() << "accepted " << testing::PrintToString(bad);
        } catch (const Error& e) {
            // The message names the header but not the value, which may hold a key.
            EXPECT_STREQ(e.what(), "invalid character in the value of header Authorization");
        }
    }
}

} // namespace
} // namespace vocora::net
