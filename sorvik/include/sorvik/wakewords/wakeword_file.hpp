#pragma once

#include <concepts>
#include <string>

namespace sorvik {

// The model file traits: every record kind loads from a file, the template
// kind also saves to one.
template <typename T>
concept WakewordLoad = requires(const std::string& path) {
    { T::load_from_file(path) } -> std::same_as<T>;
};

template <typename T>
concept WakewordSave = requires(const T& record, const std::string& path) {
    record.save_to_file(path);
};

} // namespace sorvik
