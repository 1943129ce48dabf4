/*
 * Checks header values and builds pieces of text for error messages, as free functions with no
 * shared state. The URL helpers search for delimiters instead of parsing in full, so a malformed
 * URL yields some text rather than an error. url_host runs redact_url first, so the colon in a
 * user:password pair is gone before it looks for the one ahead of the port.
 */
#include "net/http_text.hpp"

#include "core/error.hpp"

#include <string>

namespace vocora::net {

void check_header_value(std::string_view name, std::string_view value) {
    // Unsigned, since a signed char would turn bytes from 0x80 up negative and have UTF-8 text
    // refused as below 0x20.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            throw Error("invalid character in the value of header " + std::string(name));
        }
    }
}

std::string redact_url(std::string_view url) {
    auto scheme_end = url.find("://");
    auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority);
    // The last @ up to the end of the authority closes the credentials, so a password may itself
    // hold one: me:a@b@host/x@y becomes host/x@y, the @ in the path left alone.
    auto at = url.rfind('@', authority_end == std::string_view::npos ? url.size() : authority_end);
    if (at == std::string_view::npos || at < authority) {
        return std::string(url);
    }
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

std::string url_host(std::string_view url) {
    const auto redacted = redact_url(url);
    std::string_view rest(redacted);
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.starts_with("[")) {
        // For [::1]:8443 the bracket closes at index 4, so 3 characters from index 1 give ::1;
        // cutting at the first colon would leave only the bracket.
        return std::string(rest.substr(1, rest.find(']') - 1));
    }
    return std::string(rest.substr(0, rest.find(':')));
}

// The views point at string literals, so they stay valid after the call.
std::string_view reason_phrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 425:
        return "Too Early";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

} // namespace vocora::net
