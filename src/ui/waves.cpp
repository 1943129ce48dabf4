/*
 * Turns mood weights, band levels and time into coloured strokes and comets along a notch outline,
 * then blends them into a frame. WaveScene::build comes first and stores stroke widths as samples
 * along the outline; render only reads that scene. Positions run from 0 to 1 along the outline,
 * and distances from it are positive outside the body. Within render, BandWalker picks the pixels
 * and finds their position and distance, while Shader adds up the light there and blends one
 * colour per pixel.
 */
#include "ui/waves.hpp"

#include "ui/wave_math.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace vocora::ui {
namespace {

using waves::math::exp_or_zero;
using waves::math::hash;
using waves::math::HumpSet;
using waves::math::wrap;

constexpr Rgb BLUE{10, 132, 255};
constexpr Rgb CORAL{255, 55, 95};
constexpr Rgb WARM{255, 224, 166};
constexpr Rgb PALE_WARM{255, 236, 200};

// The divisor is one less than the sample count, so the first sample sits at 0 and the last
// exactly at 1.
constexpr float LAST = static_cast<float>(Stroke::SAMPLES - 1);
// Strokes fainter than this are left out.
constexpr float MIN_ALPHA = 0.008f;

float sample_position(std::size_t i) {
    return static_cast<float>(i) / LAST;
}

// Strokes taper to nothing over the first and last 5 % of the outline.
float edge(float s) {
    return std::clamp(std::min(s, 1.0f - s) / 0.05f, 0.0f, 1.0f);
}

// Calls width once per sample before it returns, so callers may pass lambdas that capture their
// locals by reference.
template <typename Width>
Stroke stroke(Rgb colour, float alpha, Width width) {
    Stroke s;
    s.colour = colour;
    s.alpha = alpha;
    for (std::size_t i = 0; i < Stroke::SAMPLES; ++i) {
        s.widths[i] = width(sample_position(i));
    }
    return s;
}

void push(WaveScene& scene, Stroke s) {
    if (s.alpha >= MIN_ALPHA) {
        scene.strokes.push_back(std::move(s));
    }
}

// One coloured copy of a voice's profile: offset shifts it along the outline, factor scales its
// width.
struct Row {
    float offset;
    float factor;
    Rgb colour;
    float alpha;
};

// The three humped strokes of a voice: `profile` gives the summed humps at an
// outline position before the taper.
template <typename Profile>
void humped_strokes(WaveScene& scene, const NotchShape& shape, float scale, float strength,
                    float direction, Profile profile) {
    const Row rows[] = {
        {0.03f, 1.0f, BLUE, 0.9f * strength},
        {0.015f, 0.96f, CORAL, 0.9f * strength},
        {0.0f, 0.82f, PALE_WARM, 0.85f * strength},
    };
    for (const auto& row : rows) {
        // push would drop the stroke anyway; leaving here saves evaluating the profile at every
        // sample.
        if (row.alpha < MIN_ALPHA) {
            continue;
        }
        push(scene, stroke(row.colour, row.alpha, [&](float s) {
                 // A shifted position past either end is held at 0 or 1, where edge is 0, so the
                 // stroke has no width there. With direction 1 and offset 0.03, s = 0.98 gives a =
                 // 1. The corner attenuation takes s, not a, because the corners stay put while
                 // the profile shifts.
                 float a = std::clamp(s + direction * row.offset, 0.0f, 1.0f);
                 return shape.corner_attenuation(s) * scale * std::max(edge(a) * profile(a), 0.0f) *
                        row.factor;
             }));
    }
}

// Short sparkles of a reply; the second is half a life behind the first.
struct Sparkle {
    float centre, width, life, envelope;

    // n numbers the current life and seeds the hashes, so centre and width hold still during a
    // life and jump when the next begins. A life lasts 1 / 1.25 = 0.8 units of t.
    Sparkle(float t, int k) {
        float phase = 1.25f * t + 0.19f + 0.5f * static_cast<float>(k);
        float n = std::floor(phase);
        life = phase - n;
        centre = 0.84f * hash(17.0f * n + 3.0f + 5.0f * static_cast<float>(k)) + 0.08f;
        width = 0.02f * hash(n + static_cast<float>(k)) + 0.022f;
        // The sine peaks at life 0.36 and ends at 0.71, after which the sparkle stays dark until
        // its next life. Single-precision pi makes the final sine slightly negative, and pow of a
        // negative base with exponent 1.5 is NaN, hence the max with 0.
        envelope = std::pow(
            std::max(std::sin(std::min(1.4f * life, 1.0f) * std::numbers::pi_v<float>), 0.0f),
            1.5f);
    }

    float at(float a) const {
        float d = a - centre;
        return (1.0f - 0.35f * life) * envelope * exp_or_zero(-(d * d) / (2.0f * width * width));
    }
};

void idle_halo(WaveScene& scene, const WaveParams& p, float scale) {
    if (p.mood.idle < 0.02f) {
        return;
    }
    // m swings between -1 and 1, so the width breathes between 0.7 and 1.9 times scale.
    // quiet_reach repeats the 1.9, so the two must change together.
    float m = std::sin(1.3f * p.t);
    float width = scale * (1.3f + 0.6f * m);
    push(scene, stroke(p.muted ? CORAL : WARM, p.mood.idle * (0.1f + 0.06f * m),
                       [&](float s) { return width * edge(s); }));
}

void listening(WaveScene& scene, const NotchShape& shape, const std::array<float, 4>& bands,
               const WaveParams& p, float scale) {
    // Energy from 0 to 1 moves the strength between 55 % and 100 % of the mood weight, so a silent
    // listener still has visible strokes if the bands give them width.
    float l = p.mood.listening * (0.55f + 0.45f * p.energy);
    if (p.mood.listening <= 0.02f || l < 0.02f) {
        return;
    }
    // Built once here and then read by all three strokes at every sample.
    HumpSet low(bands, 0, true, p.t, 1.0f);
    HumpSet high(bands, 2, true, p.t, 0.75f);
    humped_strokes(scene, shape, scale, l, 1.0f,
                   [&](float a) { return 21.0f * low.at(a) + 14.0f * high.at(a); });
}

void speaking(WaveScene& scene, const NotchShape& shape, const std::array<float, 4>& bands,
              const WaveParams& p, float scale) {
    float m = p.mood.speaking * (0.6f + 0.4f * p.energy);
    if (p.mood.speaking <= 0.02f || m < 0.02f) {
        return;
    }
    // Unlike listening, the humps are not mirrored and move faster, and the -1 below shifts the
    // coloured copies the opposite way along the outline.
    HumpSet mid(bands, 1, false, p.t, 2.6f);
    HumpSet low(bands, 0, false, p.t, 1.4f);
    Sparkle first(p.t, 0), second(p.t, 1);
    humped_strokes(scene, shape, scale, m, -1.0f, [&](float a) {
        // The added 0.5 lets sparkles show while band 1 is at 0; energy 0 still removes them.
        float sparkle = p.energy * (first.at(a) + second.at(a)) * (bands[1] + 0.5f) * 12.0f;
        return 17.0f * mid.at(a) + 12.0f * low.at(a) + sparkle;
    });
}

void thinking(WaveScene& scene, const NotchShape& shape, const WaveParams& p, float scale) {
    float t = p.mood.thinking;
    if (t < 0.02f) {
        return;
    }
    scene.base_rim(shape, 0.55f * t, scale);
    // One cycle takes 1 / 0.38, about 2.6 units of t. half climbs from 0 to 0.5 and falls back,
    // and squaring it makes the comets speed up towards the middle. At c = 0.25 they stand at
    // 0.125 and 0.875, at c = 0.5 they meet at 0.5, and at c = 0.75 they are back at 0.125 and
    // 0.875.
    float c = wrap(0.38f * p.t);
    bool forward = c < 0.5f;
    float half = forward ? c : 1.0f - c;
    float pos = 2.0f * half * half;
    // The direction flips with the travel, so the coloured parts trail behind the head both on the
    // way in and on the way out.
    scene.prism_comet(pos, t, forward ? 1.0f : -1.0f, scale);
    scene.prism_comet(1.0f - pos, t, forward ? -1.0f : 1.0f, scale);
}

} // namespace

// Interpolates linearly between the two nearest samples. s must lie in [0, 1]: a negative value
// has no defined conversion to an unsigned index.
float Stroke::width_at(float s) const {
    float f = LAST * s;
    // The cap keeps j + 1 inside the array. At s = 1 it leaves u = 1, which picks the last sample
    // exactly.
    auto j = std::min(static_cast<std::size_t>(f), Stroke::SAMPLES - 2);
    float u = f - static_cast<float>(j);
    return (1.0f - u) * widths[j] + u * widths[j + 1];
}

// Strength scales both width and alpha, so a weak rim is thinner as well as fainter. The three
// bands all start at the outline: their colours mix close to it, and only blue reaches the
// outermost part.
void WaveScene::base_rim(const NotchShape& shape, float strength, float scale) {
    if (strength < 0.02f) {
        return;
    }
    const std::pair<float, Rgb> rims[] = {{6.0f, BLUE}, {4.2f, CORAL}, {2.4f, WARM}};
    for (const auto& [w0, colour] : rims) {
        float width = w0 * scale * strength;
        push(*this, stroke(colour, 0.3f * strength,
                           [&](float s) { return width * edge(s) * shape.corner_attenuation(s); }));
    }
}

// Adds three overlapping lights: a narrow bright head at position, with wider and dimmer coral and
// blue behind it. With position 0.02 and direction 1, blue falls at -0.025, which wrap turns into
// 0.975 at the other end of the outline.
void WaveScene::prism_comet(float position, float strength, float direction, float scale) {
    if (strength < 0.02f) {
        return;
    }
    comets.push_back(
        {BLUE, 0.5f * strength, 3.5f * scale, wrap(position - 0.045f * direction), 0.055f});
    comets.push_back(
        {CORAL, 0.6f * strength, 2.5f * scale, wrap(position - 0.024f * direction), 0.055f});
    comets.push_back({PALE_WARM, strength, 1.1f * scale, wrap(position), 0.055f});
}

// The result is before scaling. Humped strokes are not counted, since they have no width while
// bands and energy are 0. Looks are combined with max, not added, because every stroke starts at
// the outline.
float WaveScene::quiet_reach(const MoodWeights& looks) {
    float w = 0.0f;
    if (looks.idle > 0.0f) {
        // idle_halo at its widest.
        w = 1.9f;
    }
    if (looks.listening > 0.0f || looks.speaking > 0.0f) {
        // base_rim at full energy: 6 points at 0.8.
        w = std::max(w, 4.8f);
    }
    if (looks.thinking > 0.0f) {
        // The rim at 0.55 and the widest comet.
        w = std::max(w, 3.5f);
    }
    // The band reaches 2 points beyond the widest stroke.
    return w + 2.0f;
}

// Each look fades by its own mood weight, so several can be in the scene at once while one mood
// gives way to another.
WaveScene WaveScene::build(const NotchShape& shape, const std::array<float, 4>& bands,
                           const WaveParams& params, float scale) {
    WaveScene scene;
    const auto& m = params.mood;
    idle_halo(scene, params, scale);
    // Listening and speaking share one rim, so it holds steady when one weight falls as the other
    // rises. Energy from 0 to 1 takes its strength from 0.45 to 0.8 of their sum.
    scene.base_rim(shape, (m.listening + m.speaking) * (0.45f + 0.35f * params.energy), scale);
    listening(scene, shape, bands, params, scale);
    speaking(scene, shape, bands, params, scale);
    thinking(scene, shape, params, scale);
    return scene;
}

namespace {

// Colour and weight gathered at one pixel.
struct Accum {
    // The channels are sums already multiplied by weight; shade divides them again to get a
    // colour.
    float weight = 0.0f;
    float r = 0.0f, g = 0.0f, b = 0.0f;

    void add(const Rgb& c, float v) {
        weight += v;
        r += v * c[0];
        g += v * c[1];
        b += v * c[2];
    }
};

float max_width(const WaveScene& scene) {
    float m = 0.0f;
    for (const auto& s : scene.strokes) {
        m = std::max(m, *std::max_element(s.widths.begin(), s.widths.end()));
    }
    for (const auto& c : scene.comets) {
        m = std::max(m, c.width);
    }
    return m;
}

// What a position along the outline alone decides: each stroke's width there
// and each comet's light (alpha × g; 0 where it is too faint to count). It
// points into storage its walker keeps for the whole frame.
struct Sample {
    // Both pointers lead into one block, widths first and lights straight after, in the order of
    // the scene's lists.
    const float* widths = nullptr;
    const float* lights = nullptr;
    float widest = 0.0f;
};

class Shader {
  public:
    Shader(const WaveScene& scene, UiFrame& frame) : scene_(scene), frame_(frame) {
        // Solves alpha × exp(-d² / (2 × spread²)) = 0.015 for d², so light can reject far
        // positions without an exp. Alpha 1 and spread 0.055 give d² of about 0.0254, a reach of
        // 0.16 to each side. A comet too faint even at its centre gets -1, which no square can be
        // below.
        for (const auto& c : scene.comets) {
            // A hair wide, so rounding never drops a lit pixel.
            max_delta2_.push_back(c.alpha > 0.015f ? -2.0f * c.spread * c.spread *
                                                         std::log(0.015f / c.alpha) * 1.001f
                                                   : -1.0f);
        }
    }

    // How many values a sample holds: a width per stroke, a light per comet.
    std::size_t sample_size() const { return scene_.strokes.size() + scene_.comets.size(); }

    // The sample at s, written into `values` (sample_size() of them).
    Sample sample_into(float s, float* values) const {
        // The returned Sample points into values, so the buffer must outlive it and must not be
        // refilled while it is in use.
        const std::size_t n = scene_.strokes.size();
        float widest = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            values[k] = scene_.strokes[k].width_at(s);
            widest = std::max(widest, values[k]);
        }
        for (std::size_t i = 0; i < scene_.comets.size(); ++i) {
            values[n + i] = light(scene_.comets[i], max_delta2_[i], s);
        }
        return {values, values + n, widest};
    }

    void pixel(long x, long y, float d, const Sample& sample) const {
        Accum acc;
        // The overlap of the pixel's span [d - 0.5, d + 0.5] with each band
        // [0, w] outside the outline.
        if (d + 0.5f > 0.0f && d - 0.5f < sample.widest) {
            for (std::size_t k = 0; k < scene_.strokes.size(); ++k) {
                float w = sample.widths[k];
                // For a stroke of width 2 and d = 1.8, the pixel spans 1.3 to 2.3 and the band
                // ends at 2, so coverage is 0.7. The lower limit of 0 keeps strokes off the inside
                // of the outline.
                float coverage =
                    std::clamp(std::min(w, d + 0.5f) - std::max(d - 0.5f, 0.0f), 0.0f, 1.0f);
                if (coverage > 0.0f) {
                    acc.add(scene_.strokes[k].colour, coverage * scene_.strokes[k].alpha);
                }
            }
        }
        // Comets light a band of ± width around the outline.
        for (std::size_t k = 0; k < scene_.comets.size(); ++k) {
            if (sample.lights[k] <= 0.0f) {
                continue;
            }
            const auto& comet = scene_.comets[k];
            // The same overlap, but against a band on both sides: width 1.1 and d = -1.3 give -0.8
            // - (-1.1) = 0.3.
            float coverage = std::clamp(
                std::min(comet.width, d + 0.5f) - std::max(-comet.width, d - 0.5f), 0.0f, 1.0f);
            if (coverage > 0.0f) {
                acc.add(comet.colour, sample.lights[k] * coverage);
            }
        }
        shade(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), acc);
    }

    // Leaves out comets that can light nothing, so 0 means that no comet needs any pixels.
    float comet_width() const {
        float w = 0.0f;
        for (std::size_t i = 0; i < scene_.comets.size(); ++i) {
            if (max_delta2_[i] >= 0.0f) {
                w = std::max(w, scene_.comets[i].width);
            }
        }
        return w;
    }

  private:
    static float light(const Comet& comet, float max_delta2, float s) {
        float delta = s - comet.position;
        // Takes the shorter way round the loop: s = 0.98 and position 0.03 differ by 0.95, which
        // becomes -0.05.
        delta -= std::round(delta);
        if (delta * delta > max_delta2) {
            return 0.0f;
        }
        float g = std::exp(-(delta * delta) / (2.0f * comet.spread * comet.spread));
        return comet.alpha * g <= 0.015f ? 0.0f : comet.alpha * g;
    }

    void shade(std::uint32_t x, std::uint32_t y, const Accum& acc) const {
        // Also keeps a above zero for the division in channel.
        if (acc.weight <= 0.002f) {
            return;
        }
        float a = std::min(acc.weight, 1.0f);
        auto alpha = static_cast<std::uint8_t>(a * 255.0f);
        if (alpha == 0) {
            return;
        }
        // Up to weight 1 this is the weighted mean of the colours. Beyond it a stays at 1 and the
        // sums keep growing, so overlapping light brightens until the channels clip at 255.
        auto channel = [&](float sum) {
            return static_cast<std::uint8_t>(std::min(sum / a, 255.0f));
        };
        frame_.blend_pixel(x, y, rgba(channel(acc.r), channel(acc.g), channel(acc.b), alpha));
    }

    const WaveScene& scene_;
    UiFrame& frame_;
    std::vector<float> max_delta2_;
};

} // namespace

namespace {

// Whether a corner pixel at distance d can be lit at all, from the widest
// stroke anywhere along that corner's arc: most corner pixels are not, and
// they are left before their position's arc tangent is taken.
class CornerBounds {
  public:
    CornerBounds(const WaveScene& scene, const NotchShape& shape, float comet_width)
        : comet_width_(comet_width) {
        // Lengths along the outline in order: left side, left corner arc, bottom, right corner
        // arc, right side. The fractions must agree with the positions that probe returns. Height
        // 32, radius 10 and width 200 put the left arc at about 0.086 to 0.148.
        float side = shape.height - shape.radius;
        float q = shape.radius * std::numbers::pi_v<float> / 2.0f;
        float bottom = shape.width - 2.0f * shape.radius;
        float total = 2.0f * side + 2.0f * q + bottom;
        left_ = widest(scene, side / total, (side + q) / total);
        right_ = widest(scene, (side + q + bottom) / total, (side + 2.0f * q + bottom) / total);
    }

    bool may_light(bool left, float d) const {
        // The same test as in Shader::pixel, but with the widest stroke of the whole arc, so it
        // may pass a dark pixel but does not reject a lit one.
        bool strokes = d + 0.5f > 0.0f && d - 0.5f < (left ? left_ : right_);
        bool comets = comet_width_ > 0.0f && std::abs(d) < comet_width_ + 0.5f;
        return strokes || comets;
    }

  private:
    // The widest sample that interpolation between [s0, s1] can touch, with
    // a sample of slack on either side.
    static float widest(const WaveScene& scene, float s0, float s1) {
        // Signed, because the slack can take the first index to -1 before it is clamped. The
        // largest stored sample is a true bound, as interpolation cannot exceed the larger of its
        // two neighbours.
        auto j0 = static_cast<long>(std::floor(LAST * std::clamp(s0, 0.0f, 1.0f))) - 1;
        auto j1 = static_cast<long>(std::ceil(LAST * std::clamp(s1, 0.0f, 1.0f))) + 1;
        auto first = static_cast<std::size_t>(std::max(j0, 0L));
        auto last = static_cast<std::size_t>(std::min(j1, static_cast<long>(LAST)));
        float w = 0.0f;
        for (const auto& stroke : scene.strokes) {
            for (std::size_t j = first; j <= last; ++j) {
                w = std::max(w, stroke.widths[j]);
            }
        }
        return w;
    }

    float comet_width_;
    float left_ = 0.0f;
    float right_ = 0.0f;
};

// Visits the band around the body. Beside the straight edges the position
// along the outline depends on the row alone, along the bottom edge on the
// column alone: those pixels share one sample per row or column, and only
// the corners are probed pixel by pixel.
class BandWalker {
  public:
    BandWalker(const WaveScene& scene, const NotchShape& shape, UiFrame& frame, float scale)
        : shader_(scene, frame), shape_(shape), corners_(scene, shape, shader_.comet_width()),
          reach_(2.0f * scale + max_width(scene)),
          // Strokes cover nothing deeper inside than half a pixel, comets
          // nothing deeper than their width.
          inner_(std::max(-4.5f * scale, -(shader_.comet_width() + 0.5f))),
          side_(shape.height - shape.radius),
          bottom0_(static_cast<long>(std::ceil(shape.left() + shape.radius))),
          left_values_(shader_.sample_size()), right_values_(shader_.sample_size()),
          corner_values_(shader_.sample_size()) {
        // Clipping to the frame keeps the coordinates that pixel casts to unsigned from being
        // negative.
        x0_ = std::max(static_cast<long>(std::floor(shape.left() - reach_)), 0L);
        x1_ = std::min(static_cast<long>(frame.width) - 1,
                       static_cast<long>(std::ceil(shape.right() + reach_)));
        y1_ = std::min(static_cast<long>(frame.height) - 1,
                       static_cast<long>(std::ceil(shape.height + reach_)));
    }

    void run() {
        for (long y = 0; y <= y1_; ++y) {
            row(y);
        }
    }

    // The whole clipped band, whether or not each pixel in it was lit.
    PixelRect area() const { return PixelRect::spanning(x0_, 0, x1_, y1_); }

  private:
    bool outside_band(float d) const { return d > reach_ || d < inner_; }

    void row(long y) {
        auto fy = static_cast<float>(y);
        bool straight = fy <= side_;
        float l = shape_.left(), r = shape_.right();
        // Columns that lie deeper inside the body than the band reaches.
        float skip0 = 1.0f, skip1 = 0.0f;
        if (straight) {
            // inner_ is negative, so both limits move into the body: edges at 100 and 300 with
            // inner_ = -4 skip the columns between 104 and 296. The initial 1 and 0 form an empty
            // range that skips nothing.
            skip0 = l - inner_;
            skip1 = r + inner_;
        } else if (fy - shape_.height < inner_) {
            skip0 = l + shape_.radius;
            skip1 = r - shape_.radius;
        }
        // Side samples hold for one row only, as the position changes with y.
        left_side_.reset();
        right_side_.reset();
        for (long x = x0_; x <= x1_; ++x) {
            auto fx = static_cast<float>(x);
            if (fx > skip0 && fx < skip1) {
                // The loop's own increment then lands on the first column at or past skip1: 296
                // sets x to 295 and continues at 296. This cannot step backwards, since x is below
                // skip1.
                x = static_cast<long>(std::ceil(skip1)) - 1;
            } else if (straight) {
                beside_edge(x, y);
            } else if (fx < l + shape_.radius || fx > r - shape_.radius) {
                in_corner(x, y);
            } else {
                below_bottom(x, y);
            }
        }
    }

    void beside_edge(long x, long y) {
        auto fx = static_cast<float>(x);
        bool left_half = fx < shape_.cx;
        float d = left_half ? shape_.left() - fx : fx - shape_.right();
        if (outside_band(d)) {
            return;
        }
        auto& cached = left_half ? left_side_ : right_side_;
        // Probed only once a pixel of this side lies in the band; the other pixels of the row on
        // that side reuse the result.
        if (!cached) {
            cached = shader_.sample_into(shape_.probe(fx, static_cast<float>(y)).position,
                                         (left_half ? left_values_ : right_values_).data());
        }
        shader_.pixel(x, y, d, *cached);
    }

    void in_corner(long x, long y) {
        auto fx = static_cast<float>(x), fy = static_cast<float>(y);
        float d = shape_.distance(fx, fy);
        if (outside_band(d) || !corners_.may_light(fx < shape_.cx, d)) {
            return;
        }
        // One buffer serves all corner pixels, because pixel has finished with the sample before
        // the next one overwrites it.
        shader_.pixel(x, y, d,
                      shader_.sample_into(shape_.probe(fx, fy).position, corner_values_.data()));
    }

    void below_bottom(long x, long y) {
        float d = static_cast<float>(y) - shape_.height;
        if (outside_band(d)) {
            return;
        }
        // row sends only columns between the two corners here, the same range that is filled
        // below, so x - bottom0_ is a valid index.
        if (columns_.empty()) {
            long last = static_cast<long>(std::floor(shape_.right() - shape_.radius));
            const std::size_t size = shader_.sample_size();
            // Sized in full before any sample is made: growing it later would move the storage and
            // leave earlier samples pointing at freed memory.
            column_values_.resize(static_cast<std::size_t>(std::max(last - bottom0_ + 1, 0L)) *
                                  size);
            for (long c = bottom0_; c <= last; ++c) {
                // Any row below side_ would do, since the position there depends on the column
                // alone.
                auto s = shape_.probe(static_cast<float>(c), side_ + 1.0f).position;
                columns_.push_back(shader_.sample_into(
                    s, &column_values_[static_cast<std::size_t>(c - bottom0_) * size]));
            }
        }
        shader_.pixel(x, y, d, columns_[static_cast<std::size_t>(x - bottom0_)]);
    }

    // Must be declared before corners_, inner_ and the value buffers, whose initialisers call it;
    // members are initialised in declaration order.
    Shader shader_;
    const NotchShape& shape_;
    CornerBounds corners_;
    float reach_;
    float inner_;
    float side_;
    long bottom0_;
    long x0_ = 0, x1_ = 0, y1_ = 0;
    // One sample per column below the bottom edge, made at the first row
    // that needs them.
    std::vector<Sample> columns_;
    std::vector<float> column_values_;
    std::optional<Sample> left_side_, right_side_;
    std::vector<float> left_values_, right_values_, corner_values_;
};

} // namespace

PixelRect WaveScene::render(const NotchShape& shape, UiFrame& frame, float scale) const {
    // Beyond saving work, this ensures that a sample holds at least one value, so below_bottom can
    // take the address of an element.
    if (strokes.empty() && comets.empty()) {
        return {};
    }
    BandWalker walker(*this, shape, frame, scale);
    walker.run();
    return walker.area();
}

} // namespace vocora::ui
