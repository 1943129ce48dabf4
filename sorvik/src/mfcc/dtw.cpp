/*
 * Scores how well two feature sequences align by dynamic time warping and can then recover the
 * alignment. Both compute methods fill a table in which a cell holds the cheapest cost of aligning
 * the prefixes that end there, then store it with its dimensions and the final cost.
 * retrieve_optimal_path walks the stored table backwards, so it describes the last computed pair
 * and needs a compute call first.
 */
#include "sorvik/mfcc/dtw.hpp"

#include "float_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvik {

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

} // namespace

Matrix infinity_matrix(std::size_t rows, std::size_t columns) {
    return Matrix(rows, std::vector<float>(columns, inf));
}

float Dtw::compute_optimal_path_with_window(const Features& x, const Features& y, std::uint16_t w) {
    const std::size_t n = x.size();
    const std::size_t m = y.size();
    n_ = n;
    m_ = m;
    const std::size_t band = std::max<std::size_t>(w, n > m ? n - m : m - n);
    // The extra row and column stand for an empty prefix. Only [0][0] costs 0, so an alignment has
    // to start at the first pair, and cells outside the band stay infinite. Two empty inputs cost
    // 0, one empty input costs infinity.
    Matrix d = infinity_matrix(n + 1, m + 1);
    d[0][0] = 0.0f;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t from = i > band ? i - band : 1;
        const std::size_t to = std::min(i + band, m + 1);
        for (std::size_t j = std::max<std::size_t>(from, 1); j < to; ++j) {
            d[i][j] = distance_(x[i - 1], y[j - 1]) +
                      min_ignoring_nan(d[i - 1][j], d[i][j - 1], d[i - 1][j - 1]);
        }
    }
    const float cost = d[n][m];
    Matrix kept(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dropping the border leaves the same n by m layout that compute_optimal_path stores,
        // which the backward walk relies on.
        kept[i].assign(d[i + 1].begin() + 1, d[i + 1].end());
    }
    cost_matrix_ = std::move(kept);
    similarity_ = cost;
    return cost;
}

float Dtw::compute_optimal_path(const Features& x, const Features& y) {
    const std::size_t n = x.size();
    const std::size_t m = y.size();
    n_ = n;
    m_ = m;
    Matrix d = infinity_matrix(n, m);
    // Both sequences need at least one frame here. Cells in the first row and column have a single
    // predecessor, so they are plain running sums.
    d[0][0] = distance_(x[0], y[0]);
    for (std::size_t i = 1; i < n; ++i) {
        d[i][0] = distance_(x[i], y[0]) + d[i - 1][0];
    }
    for (std::size_t j = 1; j < m; ++j) {
        d[0][j] = distance_(x[0], y[j]) + d[0][j - 1];
    }
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 1; j < m; ++j) {
            d[i][j] =
                distance_(x[i], y[j]) + min_ignoring_nan(d[i - 1][j], d[i][j - 1], d[i - 1][j - 1]);
        }
    }
    const float cost = d[n - 1][m - 1];
    cost_matrix_ = std::move(d);
    similarity_ = cost;
    return cost;
}

std::optional<std::vector<std::array<std::size_t, 2>>> Dtw::retrieve_optimal_path() const {
    if (!cost_matrix_ || n_ == 0 || m_ == 0) {
        return std::nullopt;
    }
    const Matrix& d = *cost_matrix_;
    std::size_t i = n_ - 1;
    std::size_t j = m_ - 1;
    std::vector<std::array<std::size_t, 2>> path{{i, j}};
    while (i != 0 || j != 0) {
        if (i == 0) {
            --j;
        } else if (j == 0) {
            --i;
        } else {
            const float up = d[i - 1][j];
            const float left = d[i][j - 1];
            const float diagonal = d[i - 1][j - 1];
            const float best = min_ignoring_nan(up, left, diagonal);
            // Ties go to the diagonal, then up: with all three at 2.0 the path steps back in both
            // sequences at once.
            if (diagonal == best) {
                --i;
                --j;
            } else if (up == best) {
                --i;
            } else if (left == best) {
                --j;
            } else {
                // All three NaN: the diagonal still leads towards [0, 0].
                --i;
                --j;
            }
        }
        path.push_back({i, j});
    }
    std::reverse(path.begin(), path.end());
    return path;
}

} // namespace sorvik
