/*
 * Holds the text and level decisions behind a reply: whether the user asked for shutdown, how loud
 * the end of a recording is, and how long a silent caption stays up. The functions keep no state
 * and depend only on their arguments. The shutdown test first reduces the transcript to plain
 * words, so case and punctuation do not matter.
 */
#include "app/reply.hpp"
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <string>

namespace vocora::app::reply {
namespace {

// Compared with normalised text, so a capital, comma or double space here would stop an entry from
// matching.
constexpr std::array<std::string_view, 6> SHUTDOWN_PHRASES = {
    "turn yourself off", "shut yourself down", "switch yourself off",
    "go to sleep",       "stop listening",     "go offline",
};

bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
        return true;
    }
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Lower-cased words joined by single spaces, punctuation turned into gaps.
std::string normalise(std::string_view text) {
    auto lowered = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(),
                                                                 static_cast<int32_t>(text.size())));
    // Lower-casing is locale-neutral, so the same transcript gives the same words on every system.
    lowered.toLower(icu::Locale::getRoot());
    icu::UnicodeString words;
    bool gap = false;
    for (int32_t i = 0; i < lowered.length(); i = lowered.moveIndex32(i, 1)) {
        const UChar32 c = lowered.char32At(i);
        if (!is_alphanumeric(c)) {
            gap = true;
            continue;
        }
        // A run of punctuation and spaces becomes one space, and only between words: " Go
        // offline!" gives "go offline". An apostrophe also splits: "don't" gives "don t".
        if (gap && !words.isEmpty()) {
            words.append(UChar32(' '));
        }
        gap = false;
        words.append(c);
    }
    std::string out;
    words.toUTF8String(out);
    return out;
}

} // namespace

bool wants_shutdown(std::string_view transcript) {
    const auto words = normalise(transcript);
    return std::any_of(SHUTDOWN_PHRASES.begin(), SHUTDOWN_PHRASES.end(),
                       [&](std::string_view phrase) { return words.find(phrase) != std::string::npos; });
}

// Copies the last part of the samples into a recording with the same rate and channels, and lets
// that compute the RMS.
float tail_rms(const RecordedAudio& audio, unsigned millis) {
    if (audio.samples.empty() || audio.sample_rate == 0) {
        return 0.0F;
    }
    const std::size_t channels = std::max<std::size_t>(audio.channels, 1);
    // Counts interleaved samples: 100 ms of stereo at 16000 Hz is 1600 frames, so 3200 samples.
    const std::size_t n = static_cast<std::size_t>(audio.sample_rate) * millis / 1000 * channels;
    const std::size_t start = audio.samples.size() > n ? audio.samples.size() - n : 0;
    RecordedAudio tail;
    tail.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(start),
                        audio.samples.end());
    tail.sample_rate = audio.sample_rate;
    tail.channels = audio.channels;
    return tail.rms();
}

// Empty text still gets 3.4 seconds; 40 words get 3.0 + 3.4 = 6.4.
float reading_seconds(std::string_view reply) {
    const auto words = static_cast<float>(core::text::split_white_space(reply).size());
    return std::min(words * 0.075F + 0.9F + 2.5F, 12.0F);
}

} // namespace vocora::app::reply
