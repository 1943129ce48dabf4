/*
 * Checks the small text and number helpers behind a voice turn: whether a transcript asks the
 * program to stop listening, how loud the end of a recording is, how long a reply needs to be
 * read, and how errors and settings become short lines for display. The helpers are called
 * directly with made-up input, so no audio device or service is needed.
 */
#include "app/pump.hpp"
#include "app/reply.hpp"
#include "app/settings_apply.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "loop_fakes.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace vocora::app {
namespace {

struct ShutdownCase {
    std::string transcript;
    bool shutdown;
    std::string user_locale = ""; // the process's default locale while matching, when set
};

class WantsShutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(WantsShutdown, NormalisesBeforeMatching) {
    const auto saved = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    if (!GetParam().user_locale.empty()) {
        icu::Locale::setDefault(icu::Locale(GetParam().user_locale.c_str()), status);
    }
    const bool shutdown = reply::wants_shutdown(GetParam().transcript);
    // The default locale belongs to the whole process, so it is put back before the check, and a
    // Turkish case cannot leak into later tests.
    icu::Locale::setDefault(saved, status);
    EXPECT_EQ(shutdown, GetParam().shutdown);
}

INSTANTIATE_TEST_SUITE_P(Phrases, WantsShutdown,
                         ::testing::Values(ShutdownCase{"Okay, GO TO SLEEP!", true},
                                           ShutdownCase{"please stop-listening now", true},
                                           ShutdownCase{"could you turn yourself off for me", true},
                                           ShutdownCase{"GEH schlafen, go\u00a0offline", true},
                                           ShutdownCase{"STOP LISTENING", true, "tr"},
                                           ShutdownCase{"goto sleep", false},
                                           ShutdownCase{"shutdown", false},
                                           ShutdownCase{"", false}));

RecordedAudio constant(float value, std::size_t frames, std::uint32_t rate,
                       std::uint16_t channels) {
    RecordedAudio audio;
    audio.samples.assign(frames * channels, value);
    audio.sample_rate = rate;
    audio.channels = channels;
    return audio;
}

TEST(TailRms, UsesOnlyTheTail) {
    auto audio = constant(0.0f, 16000, 16000, 1);
    // 6400 frames at 16 kHz are exactly the 400 ms window. Had the second of silence before them
    // counted too, the result would be about 0.27.
    audio.append(constant(0.5f, 6400, 16000, 1));
    EXPECT_FLOAT_EQ(reply::tail_rms(audio, 400), 0.5f);
    // A chunk shorter than the window is taken whole.
    EXPECT_FLOAT_EQ(reply::tail_rms(constant(0.25f, 3200, 16000, 2), 400), 0.25f);
    // A sample rate of zero gives no window length, and an empty recording has nothing to average:
    // both must give 0.
    EXPECT_EQ(reply::tail_rms(constant(0.5f, 100, 0, 1), 400), 0.0f);
    EXPECT_EQ(reply::tail_rms(RecordedAudio{}, 400), 0.0f);
}

TEST(ReadingSeconds, GrowsWithWordsUpToTwelve) {
    EXPECT_FLOAT_EQ(reply::reading_seconds("one two three four five six seven eight nine ten"),
                    4.15f);
    std::string long_reply;
    // The expected values fit 3.4 s plus 0.075 s a word: ten words give 4.15, and 115 would give
    // 12.025, just over the cap. The ideographic space must split words, or this would count as
    // one.
    for (int i = 0; i < 115; ++i) {
        long_reply += "word\u3000";
    }
    EXPECT_EQ(reply::reading_seconds(long_reply), 12.0f);
    EXPECT_FLOAT_EQ(reply::reading_seconds(" \n "), 3.4f);
}

TEST(TurnFailureLine, FirstLineOfTheRootCauseCutTo90Characters) {
    EXPECT_EQ(pump::turn_failure_line(test::chained_error("poll", "socket closed\r\nretry later")),
              "that didn't work: socket closed");
    EXPECT_EQ(pump::turn_failure_line(test::chained_error("poll", "")), "that didn't work: ");
    const std::string long_root(100, 'x');
    EXPECT_EQ(pump::turn_failure_line(test::chained_error("poll", "\u00e9" + long_root)),
              "that didn't work: \u00e9" + std::string(89, 'x'));
}

// A peer's malformed message: the reply says what happened; the reader's
// own words stay in the error, for the stderr line.
TEST(TurnFailureLine, AnUnreadablePeerMessageSaysSo) {
    std::exception_ptr error;
    try {
        with_context("parse realtime event", [] { return core::json_read::parse("garbage"); });
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_EQ(pump::turn_failure_line(error),
              "that didn't work: the service's reply could not be read");
    // rfind from position 0 returns 0 only if the line starts with this text.
    EXPECT_EQ(
        error::one_line(error).rfind("parse realtime event: [json.exception.parse_error.101]", 0),
        0U);
}

TEST(ShortNote, FirstLineTrimmedTo48Characters) {
    EXPECT_EQ(settings_apply::short_note("  change failed: boom  \nsecond line"),
              "change failed: boom");
    EXPECT_EQ(settings_apply::short_note(std::string(60, 'n')), std::string(48, 'n'));
}

TEST(ViewFrom, ShowsTheBrainModelAndRefusesASpecWithoutSlash) {
    auto s = settings::Settings::new_file();
    // The provider ends at the first slash, so a later slash stays part of the model's name.
    s.brain = "openai/gpt-4.1/preview";
    const auto view = settings_apply::view_from(s, "note");
    EXPECT_EQ(view.brain, "gpt-4.1/preview");
    EXPECT_EQ(view.voice, "marin");
    EXPECT_EQ(view.note, "note");
    s.brain = "gpt-4.1";
    try {
        settings_apply::view_from(s, std::nullopt);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(
            vocora::error::one_line(e),
            "settings brain: invalid provider spec \"gpt-4.1\" (expected \"provider/model\")");
    }
}

} // namespace
} // namespace vocora::app
