#include "app/pump.hpp"
#include "app/text.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"

namespace vocora::app::pump {

std::string turn_failure_line(std::exception_ptr error) {
    // The reader's own words are for the stderr line the pump prints.
    if (vocora::error::caused_by<core::json_read::MalformedJson>(error)) {
        return "that didn't work: the service's reply could not be read";
    }
    const auto root = vocora::error::innermost(error);
    return "that didn't work: " + text::take_chars(text::first_line(root), 90);
}

} // namespace vocora::app::pump
