/*
 * Text goes through the whole caption path here: parsing turns it into styled words and source
 * lines, layout gives each word a box for a scale and width, the word cache supplies its bitmaps,
 * and drawing reveals the words over time in a frame. Lines hold indices into the words, and boxes
 * share those indices, so a caption and its layout must be used together. The cache is shared
 * state: its scale sets the sizes, and its frame counter and byte budget decide what may be
 * evicted. The fonts beneath it are tested directly, through kerning, blur passes and load errors.
 */
#include "ui/caption.hpp"

#include "core/error.hpp"
#include "support/frames.hpp"
#include "support/paths.hpp"
#include "ui/caption_draw.hpp"
#include "ui/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <utility>

using namespace vocora::ui;
using vocora::test::count_visible;

namespace {

// Keeps only the text of each word, in order, so a test can compare the whole split at once and
// check styles separately.
std::vector<std::string> texts(const Caption& c) {
    std::vector<std::string> out;
    for (const auto& w : c.words) {
        out.push_back(w.text);
    }
    return out;
}

} // namespace

TEST(CaptionParse, StylesAndColours) {
    auto c = Caption::parse("**Bold** and *slanted* `code`", 2.5f);
    EXPECT_EQ(c.start, 2.5f);
    ASSERT_EQ(texts(c), (std::vector<std::string>{"Bold", "and", "slanted", "code"}));
    // A line is a list of word indices; without a newline in the text there is one, holding all
    // four.
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].size(), 4u);
    const auto& w = c.words;
    EXPECT_TRUE(w[0].bold && !w[0].italic && !w[0].mono);
    EXPECT_EQ(w[0].colour, (std::array<float, 3>{255, 255, 255}));
    EXPECT_FALSE(w[1].bold || w[1].italic || w[1].mono || w[1].pill);
    EXPECT_EQ(w[1].colour, (std::array<float, 3>{242, 244, 252}));
    EXPECT_TRUE(w[2].italic);
    EXPECT_EQ(w[2].colour, (std::array<float, 3>{228, 233, 255}));
    EXPECT_TRUE(w[3].mono && w[3].pill);
}

TEST(CaptionParse, WordsAndLines) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
        std::vector<std::size_t> line_sizes;
    };
    // A leading "- " becomes an en dash as a word of its own, while "-no" stays text. Blank source
    // lines leave no entry: "- one\n\n- two" gives sizes {2, 2}, and whitespace alone gives
    // neither words nor lines. Marks that never close are kept as literal text.
    const std::vector<Case> cases{
        {"- one\n\n- two", {"\u2013", "one", "\u2013", "two"}, {2, 2}},
        // A styled span never joins its neighbours.
        {"**a**, b", {"a", ",", "b"}, {3}},
        {"two ** stars", {"two", "**", "stars"}, {3}},
        {"**open", {"**open"}, {1}},
        {"multi word **bold span** end", {"multi", "word", "bold", "span", "end"}, {5}},
        {"tab\tand\u00a0nbsp\u2003em", {"tab", "and", "nbsp", "em"}, {4}},
        {"\n  \n", {}, {}},
        {"-no bullet", {"-no", "bullet"}, {2}},
    };
    for (const auto& k : cases) {
        auto c = Caption::parse(k.text, 0);
        EXPECT_EQ(texts(c), k.words) << k.text;
        std::vector<std::size_t> sizes;
        for (const auto& l : c.lines) {
            sizes.push_back(l.size());
        }
        EXPECT_EQ(sizes, k.line_sizes) << k.text;
    }
    auto bullets = Caption::parse("- one\n- two", 0);
    EXPECT_EQ(bullets.words[0].colour, (std::array<float, 3>{139, 147, 184}));
    // The comma touches the closing mark but is a separate word, so the bold style ends exactly at
    // the mark.
    auto bold_comma = Caption::parse("**a**, b", 0);
    EXPECT_TRUE(bold_comma.words[0].bold);
    EXPECT_FALSE(bold_comma.words[1].bold);
}

// Marks are found leftmost first and, at one position, bold before italic
// before code; a mark holds at least one byte and none of its own character.
TEST(CaptionParse, MarksNestAndOverlapAsTheirOrderSays) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
        const char* styles; // per word: p plain, b bold, i italic, m mono
    };
    // In "***a***" bold fails at the first star, because its content would begin with a star, and
    // italic fails because it would be empty. At the second star "**a**" matches, which leaves one
    // plain star on either side. In "**a*b**" the lone star inside rules bold out, so italic takes
    // "*a*" from the second star and "b**" stays plain.
    const std::vector<Case> cases{
        {"***a***", {"*", "a", "*"}, "pbp"},
        {"*a**b*", {"a", "b"}, "ii"},
        {"**a*b**", {"*", "a", "b**"}, "pip"},
        {"`a*b*` *c`d*", {"a*b*", "c`d"}, "mi"},
        {"``x`", {"`", "x"}, "pm"},
        {"``x`y`", {"`", "x", "y`"}, "pmp"},
        {"**", {"**"}, "p"},
        {"* a *b", {"a", "b"}, "ip"},
        {"\u00e9*\u00e9*", {"\u00e9", "\u00e9"}, "pi"},
    };
    for (const auto& k : cases) {
        auto c = Caption::parse(k.text, 0);
        EXPECT_EQ(texts(c), k.words) << k.text;
        std::string styles;
        for (const auto& w : c.words) {
            // One letter per word, so the string's length must match the word count too.
            styles += w.bold ? 'b' : w.italic ? 'i' : w.mono ? 'm' : 'p';
        }
        EXPECT_EQ(styles, k.styles) << k.text;
    }
}

// A reply of one long line, closed or not, parses without deep recursion.
TEST(CaptionParse, MegabyteLines) {
    // 1 << 20 is 1,048,576 bytes without a space, so the body is a single word and a mark's search
    // for its end has to cross all of it.
    const std::string body(1 << 20, 'a');
    for (const std::string mark : {"`", "*", "**"}) {
        auto open = Caption::parse(mark + body, 0);
        ASSERT_EQ(open.words.size(), 1u) << mark;
        // An unclosed mark stays in the word, so the size is the body plus one byte, or two for
        // "**".
        EXPECT_EQ(open.words[0].text.size(), mark.size() + body.size()) << mark;
        EXPECT_FALSE(open.words[0].bold || open.words[0].italic || open.words[0].mono) << mark;

        auto closed = Caption::parse(mark + body + mark, 0);
        ASSERT_EQ(closed.words.size(), 1u) << mark;
        EXPECT_EQ(closed.words[0].text, body) << mark;
    }
    // Many short marks test the other extreme: 100,000 repeats of two styled words make 200,000
    // words on one line.
    std::string many;
    for (int i = 0; i < 100000; ++i) {
        many += "*x* `y` ";
    }
    EXPECT_EQ(Caption::parse(many, 0).words.size(), 200000u);
}

TEST(CaptionDraw, EaseIsAnEaseOut) {
    EXPECT_NEAR(caption_draw::ease(0), 0, 1e-6);
    EXPECT_NEAR(caption_draw::ease(1), 1, 1e-6);
    // Input outside 0 to 1 is clamped, so a word before its turn or long after it gets the end
    // values.
    EXPECT_EQ(caption_draw::ease(-3), caption_draw::ease(0));
    EXPECT_EQ(caption_draw::ease(7), caption_draw::ease(1));
    float last = 0;
    for (float x = 0.05f; x < 1; x += 0.05f) {
        float y = caption_draw::ease(x);
        EXPECT_GT(y, last);
        // An ease-out runs ahead of linear time; this is checked over the first half only, while
        // the rise is checked at every step.
        if (x <= 0.5f) {
            EXPECT_GT(y, x) << x;
        }
        last = y;
    }
    EXPECT_GT(caption_draw::ease(0.2f), 0.4f);
}

TEST(WordCache, SizesFollowTheScale) {
    WordCache one(1), two(2);
    EXPECT_EQ(two.pixel_size({}), 30.0f);
    // Code is set at nine tenths of the text size: 27 against 30 pixels at scale 2.
    EXPECT_EQ(two.pixel_size({.mono = true}), 27.0f);
    const auto& a = one.get("Hello", {});
    const auto& b = two.get("Hello", {});
    // Bitmaps have whole pixel sizes, rounded at each scale on its own, so doubling holds only to
    // within a few pixels.
    EXPECT_NEAR(static_cast<float>(b.width), 2.0f * a.width, 3.0f);
    EXPECT_NEAR(static_cast<float>(b.height), 2.0f * a.height, 2.0f);
    EXPECT_GT(b.baseline, b.height / 2);

    auto caption = Caption::parse("Hello", 0);
    // The line height is 1.35 times the text size: 30 × 1.35 = 40.5 at scale 2.
    EXPECT_FLOAT_EQ(caption.layout(two, 1000)[0].height, 40.5f);
}

TEST(WordCache, StylesChangeTheBitmap) {
    WordCache cache(1);
    // The three references are read after later calls, so the cache must not move or drop an entry
    // while it adds others within its budget.
    const auto& plain = cache.get("Word", {});
    const auto& bold = cache.get("Word", {.bold = true});
    const auto& italic = cache.get("Word", {.italic = true});
    EXPECT_EQ(bold.width, plain.width + 1);
    // The slant pushes the top of the word sideways in proportion to its height above the
    // baseline, rounded up to whole columns: a baseline of 12 would add ceil(2.55) = 3.
    EXPECT_EQ(italic.width,
              plain.width + static_cast<std::size_t>(std::ceil(plain.baseline * 0.2126)));
    float ink_plain = 0, ink_bold = 0;
    for (float v : plain.coverage) {
        ink_plain += v;
    }
    for (float v : bold.coverage) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
        ink_bold += v;
    }
    // One extra column could be empty, so the ink is summed as well: bold has to lay down over a
    // tenth more.
    EXPECT_GT(ink_bold, ink_plain * 1.1f);
}

TEST(WordCache, CachesEachWordAndRadiusOnce) {
    WordCache cache(1);
    const auto* first = &cache.get("again", {});
    EXPECT_EQ(cache.misses(), 1u);
    // Equal addresses show that the second call returned the stored bitmap and not an equal copy.
    EXPECT_EQ(&cache.get("again", {}), first);
    EXPECT_EQ(cache.hits(), 1u);
    const auto& blur = cache.blurred("again", {}, 2.4f);
    // Radii are rounded before the lookup: 2.4 and 1.6 both become 2 and share one bitmap.
    EXPECT_EQ(&cache.blurred("again", {}, 1.6f), &blur);
    EXPECT_EQ(blur.pad, 9u); // 3 × ceil(1.5 × 2)
    // The pad of 9 is added on both sides, so the width grows by 18, while the baseline moves down
    // by the top pad alone.
    EXPECT_EQ(blur.width, first->width + 18);
    EXPECT_EQ(blur.baseline, first->baseline + 9);
    // The blur spreads the ink without creating any.
    float sharp_ink = 0, blurred_ink = 0;
    for (float v : first->coverage) {
        sharp_ink += v;
    }
    for (float v : blur.coverage) {
        blurred_ink += v;
    }
    EXPECT_NEAR(blurred_ink, sharp_ink, sharp_ink * 0.01f);
}

TEST(TextFont, KerningComesFromTheFontsPositioningTable) {
    const auto& sans = *text::fonts::get().sans;
    auto kerning = sans.pair_kerning(U"AVAT");
    // There is one value for each neighbouring pair, so four letters give three: AV, VA and AT.
    // Fewer than two letters give an empty list.
    ASSERT_EQ(kerning.size(), 3u);
    EXPECT_LT(kerning[0], 0.0f);
    EXPECT_LT(kerning[2], 0.0f);
    EXPECT_TRUE(sans.pair_kerning(U"").empty());
    EXPECT_TRUE(sans.pair_kerning(U"A").empty());
    // Advances scale with the pixel size.
    EXPECT_GT(sans.advance(sans.glyph_index(U'A'), 15), 5.0f);
    EXPECT_FLOAT_EQ(sans.advance(sans.glyph_index(U'A'), 30),
                    2 * sans.advance(sans.glyph_index(U'A'), 15));
    EXPECT_NE(sans.glyph_index(U'A'), 0u);
    EXPECT_EQ(sans.glyph_index(U'\U0010FFFD'), 0u);
}

TEST(TextFont, BoxPassAveragesNeighbours) {
    // An impulse spreads to 2l + 1 equal samples, clipped at the edges.
    std::vector<float> in(7, 0.0f), out(7, -1.0f);
    // With l = 2 the impulse at index 1 reaches indices -1 to 3. The one outside is dropped and
    // the divisor stays 5, so the four left hold 0.2 each and some of the sum is lost. The output
    // starts at -1 to show that every sample is written, zeros included.
    in[1] = 1.0f;
    text::box_pass(in, out, 7, 1, 2, text::Direction::Horizontal);
    EXPECT_EQ(out, (std::vector<float>{0.2f, 0.2f, 0.2f, 0.2f, 0, 0, 0}));
    // The same down a column of a 2-wide image.
    std::vector<float> col(10, 0.0f), col_out(10, -1.0f);
    // This is column 1 of row 4, the last row. With l = 1 it reaches rows 3 to 5; row 5 does not
    // exist, so rows 3 and 4 get a third each and column 0 stays zero.
    col[2 * 4 + 1] = 1.0f;
    text::box_pass(col, col_out, 2, 5, 1, text::Direction::Vertical);
    for (std::size_t y = 0; y < 5; ++y) {
        EXPECT_FLOAT_EQ(col_out[y * 2], 0.0f);
        EXPECT_FLOAT_EQ(col_out[y * 2 + 1], y >= 3 ? 1.0f / 3.0f : 0.0f) << y;
    }
}

// Thrown, so the program ends through main's report rather than from here.
TEST(TextFont, MissingOrUnreadableFontThrowsNamingTheFile) {
    vocora::test::TempDir dir;
    auto junk = dir.path() / "junk.ttf";
    // The stream is a temporary, so the file is flushed and closed before load_font reads it.
    std::ofstream(junk) << "not a font";
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {"/nonexistent/font.ttf",
         "Vocora caption font missing at /nonexistent/font.ttf: No such file or directory"},
        {junk, "Vocora caption font unreadable at " + junk.string() + ": "},
    };
    for (const auto& [path, message] : cases) {
        try {
            text::load_font(path);
            ADD_FAILURE() << path << " loaded";
        } catch (const vocora::Error& e) {
            // Only the start of the message is compared, as the reason after "unreadable at" and
            // the path is left open.
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
}

// A body 350 wide centred in a 508 wide frame, so its left edge is at 254 - 175 = 79. Text starts
// 14 pixels further in, and 350 - 2 × 14 = 322 is the width the tests lay out for.
class CaptionFrame : public ::testing::Test {
  protected:
    static constexpr std::uint32_t W = 508, H = 236;
    WordCache cache{1};
    NotchShape shape{W / 2.0f, 350, 200, 18};
    float top = 38;

    // Lays out and draws one moment into a new frame. The default backdrop is fully transparent,
    // so any alpha above zero was put there by the caption; the images written to disk use opaque
    // black instead.
    UiFrame draw(const Caption& c, float max_width, float t, std::uint32_t backdrop = 0) {
        UiFrame f(W, H, backdrop);
        c.draw(f, shape, cache, c.layout(cache, max_width), t, top, 1.0f);
        return f;
    }
};

TEST_F(CaptionFrame, LayoutWrapsInsideTheWidth) {
    auto c = Caption::parse("a fairly long reply that has to wrap over several lines of the "
                            "caption\nand a second paragraph",
                            0);
    float max_width = 322;
    auto boxes = c.layout(cache, max_width);
    // 15 × 1.35 at scale 1. The value is exact in binary, so multiples of it leave no remainder in
    // fmod.
    float h = 20.25f;
    float last_y = 0;
    for (const auto& line : c.lines) {
        EXPECT_FLOAT_EQ(boxes[line.front()].x, 0.0f);
        for (auto i : line) {
            EXPECT_LE(boxes[i].x + boxes[i].width, max_width) << c.words[i].text;
            EXPECT_FLOAT_EQ(std::fmod(boxes[i].y, h), 0.0f);
            EXPECT_GE(boxes[i].y, last_y);
            last_y = boxes[i].y;
        }
    }
    // A third visual line at least, so the text wrapped and did not just break at its newline.
    EXPECT_GE(boxes.back().y, 2 * h);
    // The second source line starts its own visual line.
    EXPECT_GT(boxes[c.lines[1].front()].y, boxes[c.lines[0].back()].y);

    // Every drawn pixel stays inside the body.
    auto f = draw(c, max_width, 10);
    vocora::test::write_png(draw(c, max_width, 10, rgba(0, 0, 0, 255)), "caption_wrapped");
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            if (f.pixels[(y * W + x) * 4 + 3] != 0) {
                // Distances are positive outside the body; half a pixel is allowed for pixels that
                // the edge cuts through.
                ASSERT_LT(shape.probe(x, y).distance, 0.5f) << x << "," << y;
            }
        }
    }
}

TEST_F(CaptionFrame, AnOverlongWordStaysOnItsLine) {
    auto c = Caption::parse("Supercalifragilistic short", 0);
    // A word wider than the line is neither split nor moved down, since no line would hold it; the
    // next word wraps as usual.
    auto boxes = c.layout(cache, 20);
    EXPECT_EQ(boxes[0].x, 0.0f);
    EXPECT_EQ(boxes[0].y, 0.0f);
    EXPECT_GT(boxes[0].width, 20.0f);
    EXPECT_EQ(boxes[1].y, 20.25f);
}

TEST_F(CaptionFrame, WordsAppearInOrder) {
    auto c = Caption::parse("one two three four five six seven eight nine ten", 1.0f);
    const float width = 322;
    auto boxes = c.layout(cache, width);
    auto visible_words = [&](float t) {
        auto f = draw(c, width, t);
        std::size_t n = 0;
        for (const auto& b : boxes) {
            auto x0 = static_cast<std::uint32_t>(shape.left() + 14 + b.x);
            // Glow spills beyond the box; look at its middle only.
            auto mid = x0 + static_cast<std::uint32_t>(b.width / 2);
            auto y0 = static_cast<std::uint32_t>(top + b.y);
            // Three columns in the middle of the box, 20 rows high, stand for the word; any
            // visible pixel there counts it once.
            n += count_visible(f, mid - 1, y0, mid + 2, y0 + 20) > 0;
        }
        return n;
    };
    EXPECT_EQ(visible_words(1.0f), 0u);
    std::size_t last = 0;
    for (int i = 0; i < 10; ++i) {
        // Just after word i's turn, words 0..i show.
        std::size_t now = visible_words(1.0f + 0.075f * i + 0.04f);
        EXPECT_GE(now, last);
        // A lower bound only, so light spilling over from a neighbour's glow cannot fail the test.
        EXPECT_GE(now, static_cast<std::size_t>(i) + 1) << i;
        last = now;
    }
    // The tenth word starts 9 × 0.075 = 0.675 after the caption does.
    EXPECT_EQ(visible_words(1.0f + 0.675f + 0.5f), 10u);

    // Settled after 1.575 s: nothing moves any more.
    EXPECT_EQ(draw(c, width, 1.0f + 1.58f), draw(c, width, 9.0f));
    // At 1.5 s the last word is 0.825 s into its 0.9 s reveal, so the frame must still differ from
    // the settled one.
    EXPECT_NE(draw(c, width, 1.0f + 1.5f), draw(c, width, 9.0f));
    vocora::test::write_png(draw(c, width, 1.5f, rgba(0, 0, 0, 255)), "caption_revealing");
}

TEST(WordCacheBound, EvictsTheLeastRecentlyUsedOnceOffScreen) {
    // Measures what the three words take together. A budget one byte smaller holds two of them but
    // never all three, whatever the font's sizes.
    WordCache sizing(1);
    for (const char* word : {"alpha", "bravo", "charlie"}) {
        sizing.get(word, {});
    }
    WordCache cache(1, sizing.bytes() - 1);
    cache.get("alpha", {});
    cache.get("bravo", {});
    // Two new frames take both words out of the protected last two, so either may be evicted.
    // Using alpha again then leaves bravo as the oldest when charlie needs room.
    cache.begin_frame();
    cache.begin_frame();
    cache.get("alpha", {});
    cache.get("charlie", {});
    EXPECT_LE(cache.bytes(), cache.budget());
    auto misses = cache.misses();
    cache.get("alpha", {});
    EXPECT_EQ(cache.misses(), misses);
    cache.get("bravo", {});
    EXPECT_EQ(cache.misses(), misses + 1);
}

TEST(WordCacheBound, KeepsWhatTheLastTwoFramesUsedOverTheBudget) {
    // With a budget of 0 every entry is over it, so what survives does so only because a recent
    // frame used it.
    WordCache cache(1, 0);
    const auto* first = &cache.get("alpha", {});
    cache.begin_frame();
    cache.blurred("bravo", {}, 2);
    EXPECT_EQ(&cache.get("alpha", {}), first);
    // The blurred word was never fetched sharp, yet it counts as one miss, beside the one for
    // alpha.
    EXPECT_EQ(cache.misses(), 2u);
    cache.begin_frame();
    cache.begin_frame();
    cache.get("charlie", {});
    WordCache alone(1);
    alone.get("charlie", {});
    // Alpha and bravo were last used two frames back, so adding charlie drops both and leaves just
    // its own bytes.
    EXPECT_EQ(cache.bytes(), alone.bytes());
}

// Replies of 50 new words each, 1,000 words in all, revealed frame by frame
// as the overlay draws them: the cache stays within its bound, and the reply
// on screen is never rasterised twice.
class WordCacheLongRun : public ::testing::TestWithParam<float> {
  protected:
    static constexpr int REPLIES = 20;
    static constexpr int WORDS = 50;

    // The number n × 50 + i never repeats across replies, so no word is a hit from an earlier
    // reply; the last reply holds 950 to 999. Every ninth word from the fifth on is bold, so both
    // styles fill the cache.
    static Caption reply(int n) {
        std::string text;
        for (int i = 0; i < WORDS; ++i) {
            text += (i % 9 == 4 ? "**answer" : "answer") + std::to_string(n * WORDS + i) +
                    (i % 9 == 4 ? "** " : " ");
        }
        return Caption::parse(text, 0);
    }

    // Draws the reveal at 10 frames a second until it has settled; returns
    // the most bytes the cache held after any frame.
    static std::size_t reveal(WordCache& cache, const Caption& c) {
        // Every length is multiplied by the scale, so the same words wrap in the same proportions
        // at scale 2.
        float scale = cache.scale();
        auto w = static_cast<std::uint32_t>(508 * scale),
             h = static_cast<std::uint32_t>(236 * scale);
        NotchShape shape{w / 2.0f, 350 * scale, 200 * scale, 18 * scale};
        // One frame is drawn over again and again without clearing, as only the cache's size is
        // measured.
        UiFrame frame(w, h, 0);
        std::size_t peak = 0;
        // The last word starts at 49 × 0.075 = 3.675 s and settles 0.9 s later, before the loop's
        // end at 4.75 s.
        for (float t = 0; t < WORDS * 0.075f + 1.0f; t += 0.1f) {
            // Has to come before the drawing: it tells the cache which bitmaps belong to the
            // current and the previous frame.
            cache.begin_frame();
            c.draw(frame, shape, cache, c.layout(cache, 322 * scale), t, 38 * scale, 1.0f);
            peak = std::max(peak, cache.bytes());
        }
        return peak;
    }
};

TEST_P(WordCacheLongRun, StaysWithinItsBound) {
    WordCache cache(GetParam());
    // Bitmaps grow in both directions, so the budget follows the square of the scale: 16 MiB at 1
    // and 64 MiB at 2.
    EXPECT_EQ(cache.budget(), static_cast<std::size_t>((16 << 20) * GetParam() * GetParam()));
    std::size_t peak = 0;
    for (int n = 0; n < REPLIES - 1; ++n) {
        peak = std::max(peak, reveal(cache, reply(n)));
        ASSERT_LE(peak, cache.budget()) << "reply " << n;
    }
    // Unbounded, the replies would have needed several times the budget.
    EXPECT_GT(peak, cache.budget() * 9 / 10);

    auto last = reply(REPLIES - 1);
    auto misses = cache.misses();
    EXPECT_LE(reveal(cache, last), cache.budget());
    WordCache fresh(GetParam());
    reveal(fresh, last);
    // A fresh cache misses each bitmap of this reply once. The same count in the full cache means
    // that none was evicted and made again during the reveal.
    EXPECT_EQ(cache.misses() - misses, fresh.misses());
}

INSTANTIATE_TEST_SUITE_P(Scales, WordCacheLongRun, ::testing::Values(1.0f, 2.0f));
