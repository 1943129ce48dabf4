/*
 * Builds the wake word model from spoken and synthetic takes. enroll records and checks takes at
 * the terminal, save_takes_and_train checks them again and adds synthesised ones, and write_model
 * does the file work. That work has a fixed order: takes are trimmed into a staging folder, the
 * model is trained from those files and saved, the folder replaces the previous one, and the
 * phrase marker comes last. Failures throw, and up to the saving of the model they leave the
 * previous takes folder as it was.
 */
#include "wake/enroll.hpp"

#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "platform/mic.hpp"
#include "wake/detector.hpp"
#include "wake/synth.hpp"

#include <fcntl.h>
#include <sorvik/wakewords/comp/wakeword_ref_build.hpp>
#include <sorvik/wakewords/wakeword_ref.hpp>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

namespace vocora::wake::enroll {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t TAKE_RATE = 16000;
constexpr float MIN_PEAK_RMS = 0.01f;
// Counted at TAKE_RATE: 640 / 16000 is 40 ms, and the margin of 4000 is 250 ms. Another rate would
// change both durations.
constexpr std::size_t TRIM_CHUNK = 640;
constexpr std::size_t TRIM_MARGIN = 4000;
constexpr auto TERMINAL_TAKE = std::chrono::seconds(2);
// Ordinary speech comes nearer to templates of recorded takes, each with a
// quarter second of room floor around it, than to synthetic ones alone: an
// enrolled model needs the stricter threshold to wake as seldom on it.
// bench/wake_accuracy measures both.
constexpr float SYNTHETIC_THRESHOLD = 0.52f;
constexpr float ENROLLED_THRESHOLD = 0.55f;
constexpr float AVG_THRESHOLD = 0.17f;
constexpr std::uint16_t MFCC_SIZE = 16;

// The span must not be empty, since the sum is divided by its size; window_rms never passes an
// empty one.
float rms(std::span<const float> samples) {
    double sum = 0.0;
    for (float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// The RMS of each consecutive window; the last may be shorter.
std::vector<float> window_rms(std::span<const float> samples, std::size_t window) {
    // The window must be above zero or the loop would not advance. 1500 samples with a window of
    // 640 give parts of 640, 640 and 220, each averaged over its own length.
    std::vector<float> out;
    for (std::size_t i = 0; i < samples.size(); i += window) {
        out.push_back(rms(samples.subspan(i, std::min(window, samples.size() - i))));
    }
    return out;
}

std::string four_decimals(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(value));
    return text;
}

std::vector<float> mono_of(const RecordedAudio& take) {
    return take.channels > 1 ? core::audio::downmix_to_mono(take.samples, take.channels)
                             : take.samples;
}

// The view borrows the bytes, so the vector must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

fs::path write_take(const fs::path& dir, const std::string& name, const RecordedAudio& take) {
    // Resampling comes before trimming because trim_voiced counts its chunks and margin in 16 kHz
    // samples.
    const auto resampled = dsp::resample_linear(mono_of(take), take.sample_rate, TAKE_RATE);
    const auto wav = dsp::encode_wav(RecordedAudio{trim_voiced(resampled), TAKE_RATE, 1});
    const auto path = dir / name;
    with_context("write wake word take",
                 [&] { core::fsutil::write_file_atomic(path, as_text(wav)); });
    return path;
}

// A build writes its takes here first: the takes of the last build stay in
// "wakeword" until the new model is saved, so an enrolment cut short or a
// failed rebuild keeps the user's recorded voice.
fs::path staging_dir() {
    const auto dir = settings::config_dir() / "wakeword.new";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    with_context("create wake word takes dir", [&] { core::fsutil::create_dirs(dir); });
    return dir;
}

std::vector<fs::path> write_takes(const fs::path& dir, const std::vector<RecordedAudio>& recorded,
                                  const std::vector<RecordedAudio>& synthetic) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        paths.push_back(write_take(dir, "take-" + std::to_string(i + 1) + ".wav", recorded[i]));
    }
    for (std::size_t i = 0; i < synthetic.size(); ++i) {
        paths.push_back(write_take(dir, "synth-" + std::to_string(i + 1) + ".wav", synthetic[i]));
    }
    return paths;
}

// The staged takes become "wakeword" in one step where the file system can
// swap two folders, else by a rename of each.
void put_takes_in_place(const fs::path& staged) {
    const auto dir = settings::config_dir() / "wakeword";
    const auto old = settings::config_dir() / "wakeword.old";
    std::error_code ignored;
    fs::remove_all(old, ignored);
    // After the exchange the staged name holds the previous takes, so removing it drops those. The
    // call fails when there is no "wakeword" folder yet, as on a first enrolment, and the renames
    // below do the work.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(staged, ignored);
        return;
    }
    with_context("replace wake word takes dir", [&] {
        std::error_code error;
        // symlink_status looks at the entry itself, so a dangling link is moved aside too. The old
        // folder has to go first because a rename cannot replace a directory that has files in it.
        if (fs::exists(fs::symlink_status(dir, error))) {
            fs::rename(dir, old);
        }
        fs::rename(staged, dir);
    });
    fs::remove_all(old, ignored);
}

std::vector<std::string> path_texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& path : paths) {
        if (!core::text::is_valid_utf8(path.string())) {
            throw Error("non-utf8 take path " + path.string());
        }
        texts.push_back(path.string());
    }
    return texts;
}

RecordedAudio record_take(const std::string& preferred_input) {
    auto mic = platform::MicRecorder::start(preferred_input);
    std::cout << "recording on " << mic.device_name() << " for 2s..." << std::endl;
    std::this_thread::sleep_for(TERMINAL_TAKE);
    return platform::MicRecorder::stop(std::move(mic));
}

// The line's text does not matter; the end of input counts as Enter.
void wait_for_enter() {
    with_context("read stdin", [] {
        std::string line;
        // Cleared so that a value left by an earlier call is not reported as the cause of a read
        // error.
        errno = 0;
        std::getline(std::cin, line);
        if (std::cin.bad()) {
            throw Error(errno ? std::generic_category().message(errno) : "stream error");
        }
    });
}

} // namespace

std::vector<float> trim_voiced(std::span<const float> samples) {
    std::optional<std::size_t> first;
    std::size_t last = 0;
    const auto levels = window_rms(samples, TRIM_CHUNK);
    for (std::size_t c = 0; c < levels.size(); ++c) {
        if (levels[c] > MIN_PEAK_RMS) {
            // Keeps the first voiced chunk once set, while last moves on with each later one;
            // quiet chunks between the two stay in the take.
            first = first.value_or(c);
            last = c;
        }
    }
    if (!first) {
        return {samples.begin(), samples.end()};
    }
    // Compared before subtracting because the unsigned difference would wrap below zero. Voiced
    // chunks 10 to 20 of a 32000-sample take give 6400 - 4000 = 2400 as begin and 21 * 640 + 4000
    // = 17440 as end; a first chunk of 6 or lower starts at 0.
    const std::size_t begin =
        *first * TRIM_CHUNK > TRIM_MARGIN ? *first * TRIM_CHUNK - TRIM_MARGIN : 0;
    // The clamp covers speech near the end of the take and a last chunk shorter than 640.
    const std::size_t end = std::min((last + 1) * TRIM_CHUNK + TRIM_MARGIN, samples.size());
    return {samples.begin() + static_cast<std::ptrdiff_t>(begin),
            samples.begin() + static_cast<std::ptrdiff_t>(end)};
}

void validate_take(const RecordedAudio& take, std::size_t n) {
    const auto mono = mono_of(take);
    // A 25th of a second at the take's own rate, 1920 samples at 48 kHz. The lower bound of 1
    // keeps the window above zero for rates under 25.
    const std::size_t window = std::max<std::size_t>(take.sample_rate / 25, 1);
    const auto levels = window_rms(mono, window);
    const float peak = levels.empty() ? 0.0f : *std::max_element(levels.begin(), levels.end());
    // Written as a negation so that a NaN peak is refused as well. A take without samples has peak
    // 0 and fails here too.
    if (!(peak > MIN_PEAK_RMS)) {
        throw Error("take " + std::to_string(n) + " too quiet (" + four_decimals(peak) +
                    " peak rms); speak up or check macOS microphone permission");
    }
}

std::filesystem::path save_takes_and_train(const std::string& phrase,
                                           const std::vector<RecordedAudio>& takes) {
    if (takes.size() != TAKES) {
        throw Error("expected " + std::to_string(TAKES) + " takes, got " +
                    std::to_string(takes.size()));
    }
    for (std::size_t i = 0; i < takes.size(); ++i) {
        validate_take(takes[i], i + 1);
    }
    // Runs after the checks, so a quiet take is refused before any voice is synthesised. If too
    // few voices render this throws, and nothing has been staged yet.
    const auto synthetic = synth::synthetic_takes(phrase);
    return write_model(phrase, takes, synthetic);
}

std::filesystem::path write_model(const std::string& phrase,
                                  const std::vector<RecordedAudio>& recorded,
                                  const std::vector<RecordedAudio>& synthetic) {
    const auto staged = staging_dir();
    // What a failed build staged goes; the last build's takes stay.
    struct Unstage {
        // A reference to staged, which is declared earlier and so outlives the guard. The guard in
        // turn stands before write_takes, so a take that fails to write also clears the folder.
        const fs::path& dir;
        bool keep = false;
        ~Unstage() {
            if (!keep) {
                std::error_code ignored;
                fs::remove_all(dir, ignored);
            }
        }
    } unstage{staged};
    const auto take_paths = write_takes(staged, recorded, synthetic);
    const auto model_path = settings::config_dir() / "wakeword.swm";
    with_context("create wake word model dir",
                 [&] { core::fsutil::create_dirs(model_path.parent_path()); });
    const auto texts = path_texts(take_paths);
    // A single recorded take is enough for the stricter value; the lower one applies when all
    // takes are synthetic.
    const float threshold = recorded.empty() ? SYNTHETIC_THRESHOLD : ENROLLED_THRESHOLD;
    // The paths in texts point into the staging folder, so training has to finish before
    // put_takes_in_place moves it.
    const auto model = with_context("train wake word templates", [&] {
        return sorvik::WakewordRefBuildFromFiles::new_from_sample_files(
            phrase, threshold, AVG_THRESHOLD, texts, MFCC_SIZE);
    });
    if (!core::text::is_valid_utf8(model_path.string())) {
        throw Error("wake word model path is not utf-8");
    }
    with_context("save wake word model " + model_path.string(), [&] {
        model.save_to_file(model_path.string());
        core::fsutil::make_private(model_path);
    });
    // Set before the swap: the saved model was built from the staged takes, so they are kept if
    // the swap throws. The next build's staging_dir clears what is left there.
    unstage.keep = true;
    put_takes_in_place(staged);
    // Written last, so a failure in an earlier step leaves the marker with its previous phrase.
    with_context("write wake phrase marker",
                 [&] { core::fsutil::write_file_atomic(phrase_marker_path(), phrase); });
    return model_path;
}

void enroll(const settings::Settings& settings) {
    std::vector<RecordedAudio> takes;
    for (std::size_t n = 1; n <= TAKES; ++n) {
        std::cout << "take " << n << "/" << TAKES << ": press Enter, then say \""
                  << settings.wake_phrase << "\"" << std::endl;
        wait_for_enter();
        auto take = record_take(settings.preferred_input_name);
        // Checked at once, so a quiet take ends the enrolment before the speaker is asked for
        // another.
        validate_take(take, n);
        std::cout << "got take " << n << std::endl;
        takes.push_back(std::move(take));
    }
    const auto path = save_takes_and_train(settings.wake_phrase, takes);
    std::cout << "wake word model saved to " << path.string() << std::endl;
}

} // namespace vocora::wake::enroll
