#include "support/frames.hpp"
#include "ui/model.hpp"
#include "ui/render.hpp"

#include <cmath>
#include <gtest/gtest.h>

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

TEST(RenderPictures, LooksForAPerson) {
    struct Look {
        const char* name;
        UiSnapshot snapshot;
        float until;
    };
    std::vector<Look> looks{
        {"look_idle", snapshot(UiStatus::Hidden), 2.0f},
        {"look_listening", snapshot(UiStatus::Listening, 0.8f), 2.0f},
        {"look_thinking", snapshot(UiStatus::Thinking), 2.4f},
        {"look_speaking_revealing", snapshot(UiStatus::Speaking, 1.0f, {THREE_LINES}), 1.2f},
        {"look_speaking_settled", snapshot(UiStatus::Speaking, 1.0f, {THREE_LINES}), 4.0f},
        {"look_muted", snapshot(UiStatus::Muted), 2.0f},
    };
    looks[0].snapshot.visible = true;
    for (auto& look : looks) {
        NotchRenderer r(200, 38, 1016, 472, 2);
        UiFrame f;
        for (float t = 0; t <= look.until; t += 1.0f / 60.0f) {
            f = r.render(look.snapshot, t);
        }
        EXPECT_GT(count_visible(f), 0u) << look.name;
        write_png(f, look.name);
        vocora::test::write_png_over(f, std::string(look.name) + "_on_dark", rgba(38, 40, 46, 255));
    }
}
