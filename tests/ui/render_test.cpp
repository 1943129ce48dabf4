#include "ui/render.hpp"

#include "support/frames.hpp"
#include "ui/model.hpp"
#include "ui/waves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace vocora::ui;
using vocora::test::count_visible;
using vocora::test::write_png;

namespace {

constexpr const char* THREE_LINES =
    "Sure. The **build** finished in 42 seconds and every test passed, "
    "including the `render_bench` suite.\n- nothing left to do";

std::uint8_t alpha_at(const UiFrame& f, std::uint32_t x, std::uint32_t y) {
    return f.pixels[(std::size_t{y} * f.width + x) * 4 + 3];
}

UiSnapshot snapshot(UiStatus status, float level = 0.0f, std::vector<std::string> messages = {}) {
    UiModel m;
    m.set_status(status);
    for (const auto& msg : messages) {
        m.add_message(msg);
    }
    m.set_audio({level, level, level, level}, level);
    return m.snapshot();
}

// Visible pixels outside the notch body: what the waves draw.
std::size_t outside_body(const UiFrame& f, const NotchRenderer& r) {
    std::size_t n = 0;
    float half = r.scale * r.notch_width / 2.0f;
    float cx = static_cast<float>(f.width) / 2.0f;
    auto bottom = static_cast<std::uint32_t>(r.scale * r.notch_height);
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            bool inside_notch = std::abs(static_cast<float>(x) - cx) < half && y < bottom;
            n += !inside_notch && alpha_at(f, x, y) != 0;
        }
    }
    return n;
}

class Renderer : public ::testing::Test {
  protected:
    NotchRenderer r{200, 38, 508, 236, 1};

    // Renders at 60 frames a second over [from, to]; returns the last frame.
    UiFrame run(const UiSnapshot& s, float from, float to) {
        UiFrame f;
        for (float t = from; t <= to + 1e-4f; t += 1.0f / 60.0f) {
            f = r.render(s, t);
        }
        return f;
    }
};

} // namespace

TEST_F(Renderer, FirstFrameMovesNothing) {
    auto f = r.render(snapshot(UiStatus::Listening), 5.0f);
    EXPECT_EQ(r.mood.listening, 0.0f);
    EXPECT_EQ(r.mood.idle, 0.0f);
    // The body is exactly the notch, and no wave is drawn yet.
    // Pixels 154 and 354 sit on the edges, half covered.
    EXPECT_EQ(count_visible(f, 0, 10, 508, 11), 201u);
    EXPECT_EQ(alpha_at(f, 154, 10), 127);
    EXPECT_EQ(alpha_at(f, 155, 10), 255);
    EXPECT_EQ(alpha_at(f, 353, 10), 255);
    EXPECT_EQ(alpha_at(f, 354, 10), 127);
    EXPECT_EQ(count_visible(f, 0, 40, 508, 236), 0u);
}

TEST_F(Renderer, LongGapAdvancesAtMostThreeFrames) {
    r.render(snapshot(UiStatus::Listening), 1.0f);
    r.render(snapshot(UiStatus::Listening), 3.0f);
    EXPECT_NEAR(r.mood.listening, 1.0f - std::pow(0.89f, 3.0f), 1e-4);
    ASSERT_TRUE(r.last_t);
    EXPECT_EQ(*r.last_t, 3.0f);
}

TEST_F(Renderer, HiddenSnapshotIsTransparent) {
    auto s = snapshot(UiStatus::Speaking, 1.0f, {"hello"});
    run(s, 0, 1);
    s.visible = false;
    auto f = r.render(s, 1.1f);
    EXPECT_EQ(count_visible(f), 0u);
    EXPECT_EQ(*r.last_t, 1.1f);
}

TEST_F(Renderer, SpeakingCaptionOfOneLineSettlesTheBody) {
    auto s = snapshot(UiStatus::Speaking, 0, {"Hello there"});
    auto f = run(s, 0, 4);
    ASSERT_TRUE(r.content_height);
    EXPECT_NEAR(*r.content_height, 30.25f, 0.01f);
    EXPECT_NEAR(r.mood.speaking, 1.0f, 1e-3);
    // Body bottom at notch height + content height, in the middle column.
    std::uint32_t cx = 254;
    EXPECT_EQ(alpha_at(f, cx, 66), 255);
    EXPECT_LT(alpha_at(f, cx, 70), 255);
    write_png(f, "render_speaking_one_line");
}

TEST_F(Renderer, CaptionRestartsOnlyForANewMessage) {
    auto s = snapshot(UiStatus::Speaking, 0, {"first"});
    run(s, 0, 1);
    float start = r.caption->start;
    s.visible = false;
    r.render(s, 1.5f);
    s.visible = true;
    r.render(s, 2.0f);
    EXPECT_EQ(r.caption->start, start);
    s.messages.push_back("second");
    r.render(s, 2.1f);
    EXPECT_EQ(r.caption->start, 2.1f);
    EXPECT_EQ(r.caption->words[0].text, "second");
    s.messages.clear();
    r.render(s, 2.2f);
    EXPECT_FALSE(r.caption);
    EXPECT_EQ(r.seen_messages, 0u);
}

TEST_F(Renderer, SameSnapshotAndTimeGiveTheSameFrame) {
    auto s = snapshot(UiStatus::Speaking, 0.7f, {THREE_LINES});
    auto a = run(s, 0, 0.6f);
    NotchRenderer other(200, 38, 508, 236, 1);
    UiFrame b;
    for (float t = 0; t <= 0.6f + 1e-4f; t += 1.0f / 60.0f) {
        b = other.render(s, t);
    }
    EXPECT_EQ(fnv1a(a.pixels), fnv1a(b.pixels));
    // Again at the same time: dt is 0, so nothing moves.
    auto again = r.render(s, *r.last_t);
    EXPECT_EQ(fnv1a(again.pixels), fnv1a(a.pixels));
}

TEST(RendererWaves, LouderLevelsDrawMore) {
    for (auto status : {UiStatus::Listening, UiStatus::Speaking}) {
        std::vector<std::size_t> drawn;
        for (float level : {0.1f, 0.5f, 1.0f}) {
            NotchRenderer r(200, 38, 508, 236, 1);
            auto s = snapshot(status, level);
            UiFrame f;
            for (int i = 0; i <= 120; ++i) {
                f = r.render(s, static_cast<float>(i) / 60.0f);
            }
            drawn.push_back(outside_body(f, r));
        }
        EXPECT_LT(drawn[0], drawn[1]) << to_string(status);
        EXPECT_LT(drawn[1], drawn[2]) << to_string(status);
    }
}

TEST(RenderFrame, OffScreenRenderAfterThreeSeconds) {
    auto s = snapshot(UiStatus::Speaking, 0.8f, {THREE_LINES});
    auto f = s.render_frame();
    EXPECT_EQ(f.width, 508u);
    EXPECT_EQ(f.height, 236u);
    EXPECT_EQ(fnv1a(f.pixels), fnv1a(s.render_frame().pixels));
    EXPECT_GT(count_visible(f), 200u * 38u);
    write_png(f, "render_frame_speaking");

    auto hidden = snapshot(UiStatus::Thinking);
    hidden.visible = false;
    EXPECT_EQ(count_visible(hidden.render_frame()), 0u);
}

namespace {

// Pixels are black and opaque only where the body covers them whole.
bool body_pixel(const UiFrame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = &f.pixels[(std::size_t{y} * f.width + x) * 4];
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
}

// The body as the renderer's smoothed state gives it: width, height and
// corner radius in pixels.
NotchShape body_of(const NotchRenderer& r) {
    const auto& m = r.mood;
    const float bw = r.notch_width + 26 * m.listening * (0.6f + 0.4f * r.level) +
                     std::max(110 * m.speaking, 150 * r.open) + 36 * m.thinking;
    const float p = std::max(m.speaking, r.open);
    const float h = std::max(r.notch_height + p * std::min(r.content_height.value_or(0), 150.0f),
                             r.notch_height);
    return {static_cast<float>(r.width) / 2, r.scale * bw, r.scale * h, r.scale * (13 + 5 * p)};
}

// Outside the body only the waves may show: the frame there equals the waves
// drawn alone, so a caption pixel outside the body would differ.
std::size_t foreign_pixels_outside(const UiFrame& f, const NotchRenderer& r, const NotchShape& body,
                                   float t, bool muted) {
    const auto& m = r.mood;
    const float energy = std::max(r.level, 0.3f * m.listening + 0.28f * m.speaking);
    const float floor = std::min(m.listening + m.speaking, 1.0f) * 0.4f * energy;
    std::array<float, 4> bands{};
    for (std::size_t i = 0; i < bands.size(); ++i) {
        bands[i] = std::max(r.bands[i], floor);
    }
    UiFrame waves(f.width, f.height, 0);
    WaveScene::build(body, bands, {t, energy, m, muted}, r.scale).render(body, waves, r.scale);
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            const std::size_t i = (std::size_t{y} * f.width + x) * 4;
            n += body.probe(static_cast<float>(x), static_cast<float>(y)).distance >= 0.5f &&
                 !std::equal(&f.pixels[i], &f.pixels[i + 4], &waves.pixels[i]);
        }
    }
    return n;
}

} // namespace

TEST(RenderPictures, LooksForAPerson) {
    struct Look {
        const char* name;
        UiSnapshot snapshot;
        float until;
        // The settled body in points; a caption still revealing has no
        // settled height yet.
        float width;
        std::optional<float> height;
    };
    // A caption's content is 10 points plus 20.25 a line; this one wraps to
    // four lines at the speaking width.
    constexpr float four_lines = 38 + 10 + 4 * 20.25f;
    std::vector<Look> looks{
        {"look_idle", snapshot(UiStatus::Hidden), 2.0f, 200, 38},
        {"look_listening", snapshot(UiStatus::Listening, 0.8f), 2.0f, 200 + 26 * 0.92f, 38},
        // The comets meet at the middle of the bottom edge.
        {"look_thinking", snapshot(UiStatus::Thinking), 1.3f, 236, 38},
        {"look_speaking_revealing", snapshot(UiStatus::Speaking, 1.0f, {THREE_LINES}), 1.2f, 310,
         std::nullopt},
        {"look_speaking_settled", snapshot(UiStatus::Speaking, 1.0f, {THREE_LINES}), 4.0f, 310,
         four_lines},
        {"look_muted", snapshot(UiStatus::Muted), 2.0f, 200, 38},
        // A word wider than the body is cut at its edge.
        {"look_speaking_long_word",
         snapshot(UiStatus::Speaking, 1.0f, {"See https://example.com/" + std::string(60, 'x')}),
         4.0f, 310, 38 + 10 + 2 * 20.25f},
    };
    looks[0].snapshot.visible = true;
    for (auto& look : looks) {
        NotchRenderer r(200, 38, 1016, 472, 2);
        UiFrame f;
        float last = 0;
        for (float t = 0; t <= look.until; t += 1.0f / 60.0f) {
            f = r.render(look.snapshot, t);
            last = t;
        }
        EXPECT_GT(count_visible(f), 0u) << look.name;
        write_png(f, look.name);
        vocora::test::write_png_over(f, std::string(look.name) + "_on_dark", rgba(38, 40, 46, 255));

        const NotchShape body = body_of(r);
        EXPECT_NEAR(body.width, 2 * look.width, 0.05f) << look.name;
        if (look.height) {
            EXPECT_NEAR(body.height, 2 * *look.height, 0.05f) << look.name;
        } else {
            EXPECT_GT(body.height, 2 * 38.0f) << look.name;
            EXPECT_LT(body.height, 2 * four_lines) << look.name;
        }
        // The opaque black run through the middle of a row above the caption,
        // and the lowest one in a column of the flat bottom, against the
        // pixels the body covers whole.
        const float left = body.cx - body.width / 2, right = body.cx + body.width / 2;
        std::uint32_t x0 = static_cast<std::uint32_t>(body.cx), x1 = x0;
        while (x0 > 0 && body_pixel(f, x0 - 1, 2)) {
            --x0;
        }
        while (x1 + 1 < f.width && body_pixel(f, x1 + 1, 2)) {
            ++x1;
        }
        EXPECT_NEAR(x1 - x0 + 1, std::floor(right - 0.5f) - std::ceil(left + 0.5f) + 1, 1)
            << look.name;
        const auto column = static_cast<std::uint32_t>(right - body.radius - 4);
        std::uint32_t rows = f.height;
        while (rows > 0 && !body_pixel(f, column, rows - 1)) {
            --rows;
        }
        EXPECT_NEAR(rows, std::floor(body.height - 0.5f) + 1, 1) << look.name;

        EXPECT_EQ(foreign_pixels_outside(f, r, body, last, look.snapshot.status == UiStatus::Muted),
                  0u)
            << look.name;
    }
}

// What each look draws with a silent voice, once its eases have settled,
// lies in its quiet extent, and the extent is no wider than the body and
// its band: the window that covers it is the drawn look.
TEST(RendererExtent, EachSilentLookDrawsInsideItsExtent) {
    const std::vector<PanelRow> rows = {{"**Speak replies** on", 0.0f},
                                        {"**Captions** on", 0.075f},
                                        {"**Voice** `alloy` ›", 0.15f},
                                        {"**Brain** `gpt-4o` ›", 0.225f},
                                        {"**Wake word** off", 0.3f}};
    struct Case {
        UiStatus status;
        std::optional<PanelSnapshot> panel;
        std::vector<std::string> messages;
    };
    for (float scale : {1.0f, 2.0f}) {
        for (const auto& c : {
                 Case{UiStatus::Hidden, PanelSnapshot{{}, true, false}, {}},
                 Case{UiStatus::Hidden, PanelSnapshot{rows, true, true}, {}},
                 Case{UiStatus::Listening, std::nullopt, {}},
                 Case{UiStatus::Listening, PanelSnapshot{rows, true, true}, {}},
                 Case{UiStatus::Thinking, std::nullopt, {}},
                 Case{UiStatus::Speaking, std::nullopt, {THREE_LINES}},
                 Case{UiStatus::Muted, std::nullopt, {}},
             }) {
            SCOPED_TRACE(testing::Message() << "status " << static_cast<int>(c.status)
                                            << (c.panel ? c.panel->open ? " open" : " cog" : "")
                                            << " scale " << scale);
            auto s = snapshot(c.status, 0.0f, c.messages);
            s.visible = true;
            s.panel = c.panel;
            NotchRenderer r(200, 38, static_cast<std::uint32_t>(508 * scale),
                            static_cast<std::uint32_t>(236 * scale), scale);
            UiFrame f;
            for (int i = 0; i <= 300; ++i) {
                f = r.render(s, static_cast<float>(i) / 60.0f);
            }
            const auto extent = r.look_extent(s);
            ASSERT_TRUE(f.drawn);
            EXPECT_TRUE(extent.contains(*f.drawn));
            // Not much more: a louder level widens the listening body by up
            // to 5 points a side.
            const auto spare = static_cast<std::uint32_t>(12.0f * scale);
            EXPECT_GE(extent.x + spare, f.drawn->x);
            EXPECT_LE(extent.x + extent.width, f.drawn->x + f.drawn->width + spare);
        }
    }
}
