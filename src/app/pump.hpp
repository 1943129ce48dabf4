#pragma once

#include <exception>
#include <string>

namespace vocora::app::pump {

// "that didn't work: " and the first line of the root cause, at most 90 characters.
std::string turn_failure_line(std::exception_ptr error);

} // namespace vocora::app::pump
