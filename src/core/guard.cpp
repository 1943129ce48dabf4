/*
 * Helps entry points that must not throw: one function raises a failure on request at a named
 * site, the other turns a caught exception into text.
 */
#include "core/guard.hpp"

#include "core/error.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vocora::core::guard {

namespace {

// Read on first use; an entry point may be the first to ask.
const std::string& test_sites() {
    static const std::string sites = [] {
        const char* value = std::getenv("VOCORA_TEST_THROW");
        std::string list;
        if (value != nullptr) {
            // The commas at both ends make the search match whole names: in ",ab,c," the needle
            // ",b," is not found.
            list.append(",").append(value).append(",");
        }
        return list;
    }();
    return sites;
}

} // namespace

void test_throw_point(std::string_view site) {
    const std::string& sites = test_sites();
    if (sites.empty()) {
        return;
    }
    std::string needle;
    needle.append(",").append(site).append(",");
    if (sites.find(needle) != std::string::npos) {
        throw std::runtime_error("injected failure in " + std::string(site));
    }
}

std::string describe(std::exception_ptr error) noexcept {
    try {
        // Building the line allocates and may throw, which would end the process here.
        return error::one_line(error);
    } catch (...) {
        return "unknown error";
    }
}

} // namespace vocora::core::guard
