#pragma once

#include <stdexcept>
#include <string>

namespace sorvik {

// The engine reports every failure as one plain text; callers add context.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& text) : std::runtime_error(text) {}
};

} // namespace sorvik
