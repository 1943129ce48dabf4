#pragma once

#include "sorvik/config.hpp"

#include <vector>

namespace sorvik {

struct MfccAverager {
    // Aligns every template to the longest (the first) and averages the
    // aligned frames; the result has as many frames as the first.
    static Features average(std::vector<Features> templates);
};

} // namespace sorvik
