#include "core/error.hpp"

#include <cstdio>
#include <iostream>

int main() {
    // The voice loop is not built yet: say so instead of pretending to run.
    vocora::Error not_built("the voice loop is not built yet");
    std::cerr << vocora::error::report(not_built) << std::endl;
    return 1;
}
