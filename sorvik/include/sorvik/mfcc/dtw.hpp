#pragma once

#include "sorvik/config.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sorvik {

using Matrix = std::vector<std::vector<float>>;

Matrix infinity_matrix(std::size_t rows, std::size_t columns);

// Dynamic time warping between two frame sequences; one object per comparison.
class Dtw {
  public:
    using Distance = std::function<float(const MfccFrame&, const MfccFrame&)>;

    explicit Dtw(Distance distance) : distance_(std::move(distance)) {}

    float compute_optimal_path(const Features& x, const Features& y);
    float compute_optimal_path_with_window(const Features& x, const Features& y, std::uint16_t w);
    // [i, j] pairs (i into x, j into y) from [0, 0] to the last frames.
    std::optional<std::vector<std::array<std::size_t, 2>>> retrieve_optimal_path() const;

    std::optional<float> similarity() const { return similarity_; }

  private:
    std::optional<Matrix> cost_matrix_;
    std::optional<float> similarity_;
    Distance distance_;
    std::uint64_t n_ = 0;
    std::uint64_t m_ = 0;
};

} // namespace sorvik
