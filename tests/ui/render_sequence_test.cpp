// Every frame the renderer draws stays byte for byte what it drew when
// these checksums were taken: the developer preview's whole state sequence
// (each reply in turn), a speaking reply with a 40-word caption, the panel
// opening and the cog turning, at scale 1 and 2. A faster renderer must
// draw the same pixels. Drawn into the storage of older frames, as the
// overlay does, each frame is also the one fresh storage gets, and the
// change between two frames is found where they say they were drawn.

#include "devui/devui.hpp"
#include "ui/render.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

using namespace vocora;
using namespace vocora::ui;

namespace {

const std::string FORTY_WORDS =
    "Your **flight** to Lisbon leaves at 7:40 from gate B12, so I moved the car to 5:50 and "
    "told Maren the *design review* starts at ten; the hotel confirmed a late check-in, and "
    "the weather there is sunny, twenty-four degrees, with a light breeze.";

// A digest of the pixels, eight bytes at a time (FNV-1a byte by byte would
// take most of the test's time).
std::uint64_t digest(const UiFrame& frame) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i + 8 <= frame.pixels.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, &frame.pixels[i], 8);
        h = (h ^ word) * 0x100000001b3ull;
    }
    return h;
}

// The change found by comparing every pixel.
PixelRect changed_anywhere(UiFrame& before, UiFrame& after) {
    auto kept_before = std::exchange(before.drawn, std::nullopt);
    auto kept_after = std::exchange(after.drawn, std::nullopt);
    const auto area = changed_area(before, after);
    before.drawn = kept_before;
    after.drawn = kept_after;
    return area;
}

// The digests of every frame, folded into one per part.
class Sequence {
  public:
    Sequence(float scale, bool check)
        : renderer(200.0f, 38.0f, static_cast<std::uint32_t>(508 * scale),
                   static_cast<std::uint32_t>(236 * scale), scale),
          twin(renderer), check(check) {}

    // `frames` frames at 60 Hz; the levels follow a speech-like envelope.
    std::uint64_t run(UiSnapshot& shot, int frames, bool audio) {
        std::uint64_t folded = 0;
        for (int i = 0; i < frames; ++i, t += 1.0f / 60.0f) {
            if (audio) {
                float phase = 7.3f * t;
                shot.level = 0.45f + 0.4f * std::sin(phase);
                shot.bands = {0.5f + 0.4f * std::sin(phase), 0.5f + 0.4f * std::cos(1.3f * phase),
                              0.3f + 0.2f * std::sin(2.1f * phase), 0.1f};
            } else {
                shot.level = 0.0f;
                shot.bands = {};
            }
            // Drawn into the storage of the frame before the last, as the
            // overlay does.
            UiFrame frame = renderer.render(shot, t, std::move(spare));
            if (check) {
                // Storage whose drawn area is unknown is cleared whole.
                twin_frame.drawn.reset();
                twin_frame = twin.render(shot, t, std::move(twin_frame));
                EXPECT_TRUE(frame == twin_frame) << "at " << t;
                if (last) {
                    EXPECT_EQ(changed_area(*last, frame), changed_anywhere(*last, frame))
                        << "at " << t;
                }
            }
            folded = folded * 31 + digest(frame);
            spare = last ? std::move(*last) : UiFrame();
            last = std::move(frame);
        }
        return folded;
    }

    NotchRenderer renderer;
    // The same renderer drawing into fresh storage.
    NotchRenderer twin;
    bool check;
    UiFrame twin_frame;
    UiFrame spare;
    std::optional<UiFrame> last;
    float t = 0.0f;
};

std::vector<std::uint64_t> checksums(float scale, bool check = false) {
    Sequence seq(scale, check);
    UiSnapshot shot;
    std::vector<std::uint64_t> out;
    shot.visible = true;
    std::size_t reply = 0;
    for (const auto& state : devui::STATES) {
        shot.status = state.status;
        shot.visible = state.status != UiStatus::Hidden;
        const bool audio =
            state.status == UiStatus::UserSpeaking || state.status == UiStatus::Speaking;
        if (state.status == UiStatus::Speaking) {
            for (; reply < devui::REPLIES.size(); ++reply) {
                shot.messages.push_back(devui::REPLIES[reply]);
                out.push_back(seq.run(shot, 100, audio));
            }
        } else {
            out.push_back(seq.run(shot, 40, audio));
        }
    }
    shot.visible = true;
    shot.status = UiStatus::Speaking;
    shot.messages.push_back(FORTY_WORDS);
    out.push_back(seq.run(shot, 200, true));
    // The panel: peeking (the cog comes and turns), then open with its rows.
    shot.status = UiStatus::Listening;
    shot.panel = PanelSnapshot{{}, true, false};
    out.push_back(seq.run(shot, 40, false));
    std::vector<PanelRow> rows;
    for (int i = 0; i < 6; ++i) {
        rows.push_back({i == 5 ? "note: *restart* to apply" : "Speak replies **on**",
                        seq.t + 0.075f * static_cast<float>(i)});
    }
    shot.panel = PanelSnapshot{rows, true, true};
    out.push_back(seq.run(shot, 90, false));
    shot.panel = PanelSnapshot{{}, true, false};
    out.push_back(seq.run(shot, 40, false));
    return out;
}

} // namespace

TEST(RenderSequence, FramesStayByteForByteTheSame) {
    struct Case {
        float scale;
        std::vector<std::uint64_t> expected;
    };
    const Case cases[] = {
        {1.0f,
         {0xfc39a55e77470f35ull, 0xce4ebbe7870fe7efull, 0xc52decc732c8df71ull,
          0xa264394912aed06bull, 0xcbda7e496a1e225eull, 0xfb22e494369027ceull,
          0x54f0ca1d18426626ull, 0x3db0078b978f8403ull, 0x7c76c2f346e3fc80ull,
          0x92c062766a50dc4bull, 0xbe37c7d8a59bcda5ull, 0x54f34e246aefc233ull,
          0x3aebdf65bf15d48eull}},
        {2.0f,
         {0x6d010f39a3e768b1ull, 0x92615031300ce368ull, 0x51df35390a5ed743ull,
          0x2c529267f7c4a038ull, 0x5fdc5b423a8b349dull, 0xb2aba6a7977d7480ull,
          0x6e644ca9d4edd113ull, 0xe0c9dab6a8cb9688ull, 0xad376461920e6c80ull,
          0x78258e4d5827bdc8ull, 0x6b36c764c16f3ec9ull, 0x3ebc8810177b0fd8ull,
          0xb5c28689429fce62ull}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checksums(c.scale), c.expected) << "scale " << c.scale;
    }
}

TEST(RenderSequence, ReusedStorageDrawsWhatFreshStorageDraws) {
    for (float scale : {1.0f, 2.0f}) {
        checksums(scale, true);
    }
}
