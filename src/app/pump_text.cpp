#include "app/pump.hpp"
#include "app/text.hpp"
#include "core/error.hpp"

namespace vocora::app::pump {

std::string turn_failure_line(std::exception_ptr error) {
    const auto root = vocora::error::innermost(error);
    return "that didn't work: " + text::take_chars(text::first_line(root), 90);
}

} // namespace vocora::app::pump
