#pragma once

#include <concepts>
#include <cstddef>
#include <string>

namespace sorvik {

// The longest model file read (64 MiB): far above any model, small enough
// that a file that never ends cannot take all memory.
inline constexpr std::size_t max_model_file_bytes = std::size_t{64} << 20;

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
