#pragma once

#include "sorvik/config.hpp"

namespace sorvik {

// Cepstral mean normalisation.
struct MfccNormalizer {
    static Features normalize(Features frames);
};

} // namespace sorvik
