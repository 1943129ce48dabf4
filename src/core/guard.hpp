#pragma once

#include <exception>
#include <string>
#include <string_view>

// Entry points that a C library or a thread calls (audio and curl
// callbacks, GTK handlers, thread bodies) must let no exception out: one
// that unwinds through C frames, or leaves a thread body, ends the process.
// Each such entry point is noexcept, catches everything, and hands the
// failure to the loop through its own error path.
namespace vocora::core::guard {

// Throws when VOCORA_TEST_THROW (a comma-separated list, read once) names
// `site`: lets the tests reach each entry point's catch-all. Does nothing,
// and allocates nothing, when the variable is unset.
void test_throw_point(std::string_view site);

// The one-line message of the exception being handled, or of `error`;
// never throws ("unknown error" when even that fails).
std::string describe(std::exception_ptr error) noexcept;

} // namespace vocora::core::guard
