#pragma once

#include <string>
#include <string_view>

// What the clients check in a header and write into their errors.
namespace vocora::net {

// Throws vocora::Error when `value` holds a control character other than
// tab, which could end the header early and start another.
void check_header_value(std::string_view name, std::string_view value);

// The standard reason phrase of a status code; empty for an unknown code.
std::string_view reason_phrase(long status);

// The URL with any user name and password taken out.
std::string redact_url(std::string_view url);

// The host the URL names, without credentials, port or brackets.
std::string url_host(std::string_view url);

} // namespace vocora::net
