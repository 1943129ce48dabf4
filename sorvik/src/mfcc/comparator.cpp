#include "sorvik/mfcc/comparator.hpp"

#include "float_order.hpp"
#include "sorvik/mfcc/dtw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvik {

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

float logistic_score(float cost, std::size_t n, std::size_t m, float r) {
    const float length = static_cast<float>(n + m);
    return 1.0f / (1.0f + std::exp((cost / length - r) / r));
}

void fill_power(FrameMatrix& matrix) {
    matrix.power.assign(matrix.frames, 0.0f);
    for (std::size_t k = 0; k < matrix.dims; ++k) {
        const float* row = &matrix.values[k * matrix.frames];
        for (std::size_t j = 0; j < matrix.frames; ++j) {
            matrix.power[j] += row[j] * row[j];
        }
    }
}

// Dot products of x[i] and y[i + o] for whole blocks of rows from `i` on,
// each sum in coefficient order; returns the first row not done. Wide blocks
// keep several independent sums in flight.
template <std::size_t Block>
__attribute__((always_inline)) inline std::size_t
dot_blocks(const FrameMatrix& x, const FrameMatrix& y, std::ptrdiff_t o, std::size_t i,
           std::size_t end, float* row) {
    for (; i + Block <= end; i += Block) {
        float acc[Block] = {};
        for (std::size_t k = 0; k < x.dims; ++k) {
            const float* a = &x.values[k * x.frames + i];
            const float* b = &y.values[k * y.frames] + o + static_cast<std::ptrdiff_t>(i);
            for (std::size_t c = 0; c < Block; ++c) {
                acc[c] += a[c] * b[c];
            }
        }
        std::copy(acc, acc + Block, row + i);
    }
    return i;
}

// The frame distances of the band, diagonal by diagonal: out[(o + band) * n
// + i] is the distance of x[i] and y[i + o]. The sums run coefficient by
// coefficient as calculate_distance's do, so the results are the same; the
// loops run across frames, where they vectorise.
__attribute__((target_clones("avx2", "default"))) void
band_distances(const FrameMatrix& x, const FrameMatrix& y, std::size_t band, float* out) {
    const std::size_t n = x.frames;
    const std::size_t m = y.frames;
    for (std::size_t d = 0; d < 2 * band; ++d) {
        const auto o = static_cast<std::ptrdiff_t>(d) - static_cast<std::ptrdiff_t>(band);
        // Rows i with 0 <= i + o < m.
        const std::size_t first = o < 0 ? static_cast<std::size_t>(-o) : 0;
        const auto rows_in_y = static_cast<std::ptrdiff_t>(m) - o;
        const std::size_t end =
            rows_in_y > 0 ? std::min(n, static_cast<std::size_t>(rows_in_y)) : 0;
        float* row = out + d * n;
        if (first >= end) {
            continue;
        }
        std::size_t i = first;
        i = dot_blocks<32>(x, y, o, i, end, row);
        i = dot_blocks<8>(x, y, o, i, end, row);
        if (i < end && end - first >= 8) {
            // The last rows as one block that overlaps rows already done
            // (recomputed to the same values).
            i = dot_blocks<8>(x, y, o, end - 8, end, row);
        }
        for (; i < end; ++i) {
            float acc = 0.0f;
            const std::size_t j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + o);
            for (std::size_t k = 0; k < x.dims; ++k) {
                acc += x.values[k * n + i] * y.values[k * m + j];
            }
            row[i] = acc;
        }
        const float* pb = y.power.data() + o;
        for (std::size_t i = first; i < end; ++i) {
            const float product = x.power[i] * pb[i];
            const float cosine = row[i] / std::sqrt(product);
            row[i] = product == 0.0f ? 1.0f : 1.0f - cosine;
        }
    }
}

// The banded alignment cost, D[n][m] of Dtw::compute_optimal_path_with_window,
// on two rolling rows.
float banded_cost(const FrameMatrix& x, const FrameMatrix& y, std::uint16_t w) {
    const std::size_t n = x.frames;
    const std::size_t m = y.frames;
    const std::size_t band = std::max<std::size_t>(w, n > m ? n - m : m - n);
    if (band == 0) {
        return inf;
    }
    // Scratch reused across calls: the engine aligns 30 windows a frame.
    thread_local std::vector<float> dist;
    thread_local std::vector<float> prev;
    thread_local std::vector<float> cur;
    dist.resize(2 * band * n);
    band_distances(x, y, band, dist.data());
    prev.assign(m + 1, inf);
    cur.assign(m + 1, inf);
    prev[0] = 0.0f;
    // A cell is NaN only where its distance is; without NaN distances the
    // minimum needs no NaN checks.
    const bool any_nan = std::any_of(dist.begin(), dist.end(), [](float d) { return d != d; });
    std::size_t hi = 1;
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t lo = i > band ? i - band : 1;
        hi = std::min(i + band, m + 1);
        // Cell j of row i is diagonal o = j - i, stored at (o + band) * n + i - 1.
        const float* cell = dist.data() + (band + lo - i) * n + (i - 1);
        cur[lo - 1] = inf;
        if (any_nan) {
            for (std::size_t j = lo; j < hi; ++j, cell += n) {
                cur[j] = *cell + min_ignoring_nan(prev[j], cur[j - 1], prev[j - 1]);
            }
        } else {
            float left = inf;
            for (std::size_t j = lo; j < hi; ++j, cell += n) {
                left = *cell + std::min(std::min(prev[j], prev[j - 1]), left);
                cur[j] = left;
            }
        }
        if (hi <= m) {
            cur[hi] = inf;
        }
        std::swap(prev, cur);
    }
    return m < hi ? prev[m] : inf;
}

} // namespace

std::optional<FrameMatrix> FrameMatrix::from(const Features& frames) {
    if (frames.empty() || frames.front().empty()) {
        return std::nullopt;
    }
    FrameMatrix matrix;
    matrix.frames = frames.size();
    matrix.dims = frames.front().size();
    matrix.values.resize(matrix.frames * matrix.dims);
    for (std::size_t j = 0; j < matrix.frames; ++j) {
        if (frames[j].size() != matrix.dims) {
            return std::nullopt;
        }
        for (std::size_t k = 0; k < matrix.dims; ++k) {
            matrix.values[k * matrix.frames + j] = frames[j][k];
        }
    }
    fill_power(matrix);
    return matrix;
}

WindowNormalizer::WindowNormalizer(FrameMatrix raw)
    : raw_(std::move(raw)), prefix_(raw_.values.size()) {
    const std::size_t n = raw_.frames;
    // Frame by frame, so the coefficients' running sums advance side by side.
    std::vector<float> sums(raw_.dims, 0.0f);
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t k = 0; k < raw_.dims; ++k) {
            sums[k] += raw_.values[k * n + j];
            prefix_[k * n + j] = sums[k];
        }
    }
}

const FrameMatrix& WindowNormalizer::first(std::size_t count) {
    count = std::min(count, raw_.frames);
    auto it = cuts_.find(count);
    if (it != cuts_.end()) {
        return it->second;
    }
    FrameMatrix cut;
    cut.frames = count;
    cut.dims = count > 0 ? raw_.dims : 0;
    cut.values.resize(cut.frames * cut.dims);
    const float frames = static_cast<float>(count);
    for (std::size_t k = 0; k < cut.dims; ++k) {
        // The same sum in the same order as MfccNormalizer's.
        const float mean = prefix_[k * raw_.frames + count - 1] / frames;
        const float* in = &raw_.values[k * raw_.frames];
        float* out = &cut.values[k * count];
        for (std::size_t j = 0; j < count; ++j) {
            out[j] = in[j] - mean;
        }
    }
    fill_power(cut);
    return cuts_.emplace(count, std::move(cut)).first->second;
}

float MfccComparator::calculate_distance(const MfccFrame& a, const MfccFrame& b) {
    const std::size_t k = std::min(a.size(), b.size());
    if (k == 0) {
        return 1.0f;
    }
    float dot = 0.0f;
    float pa = 0.0f;
    float pb = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        dot += a[i] * b[i];
        pa += a[i] * a[i];
        pb += b[i] * b[i];
    }
    const float product = pa * pb;
    if (product == 0.0f) {
        return 1.0f;
    }
    return 1.0f - dot / std::sqrt(product);
}

float MfccComparator::compare(const Features& x, const Features& y) const {
    const auto fx = FrameMatrix::from(x);
    const auto fy = FrameMatrix::from(y);
    if (fx && fy && fx->dims == fy->dims) {
        return compare(*fx, *fy);
    }
    Dtw dtw(&MfccComparator::calculate_distance);
    const float cost = dtw.compute_optimal_path_with_window(x, y, dtw_band_);
    return logistic_score(cost, x.size(), y.size(), score_reference_);
}

float MfccComparator::compare(const FrameMatrix& x, const FrameMatrix& y) const {
    return logistic_score(banded_cost(x, y, dtw_band_), x.frames, y.frames, score_reference_);
}

} // namespace sorvik
