/*
 * Checks how recorded takes are validated, trimmed and turned into a wake word model on disk.
 * Generated tones stand in for speech, and XDG_DATA_HOME points into a temporary home, so the
 * builds write real files without a microphone or synthesiser. The validation and trimming tests
 * call those steps directly; the ProgramFolder tests run whole builds and then inspect the takes,
 * the model and the phrase marker. Several of them build twice in one folder, because what a later
 * build replaces or leaves alone is part of what is checked.
 */
#include "wake/enroll.hpp"

#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"
#include "wake/detector.hpp"

#include <gtest/gtest.h>
#include <sorvik/detector.hpp>
#include <sorvik/wakewords/wakeword_ref.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

using namespace vocora;
namespace enroll = vocora::wake::enroll;
namespace fs = std::filesystem;

namespace {

// Every sample is equal, so the RMS of any window is the value itself. The count n is of samples
// over all channels, not of frames.
RecordedAudio constant(float value, std::size_t n, std::uint32_t rate = 16000,
                       std::uint16_t channels = 1) {
    return RecordedAudio{std::vector<float>(n, value), rate, channels};
}

// A rising, wavering tone with an onset and a fade, loud enough to be voiced
// throughout.
RecordedAudio tone(double seconds, std::uint32_t rate, std::uint16_t channels, double base_hz) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<float> samples;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The sine's phase is hz * t, so the pitch actually heard is base_hz * (1 + t / seconds):
        // a base of 150 sweeps from 150 to 300 Hz.
        const double hz = base_hz * (1.0 + 0.5 * t / seconds);
        // The envelope goes from 0.2 up to 0.4 and back. Even at its ends the RMS is near 0.14,
        // far above the 0.01 floor.
        const double envelope = 0.2 + 0.2 * std::sin(3.14159 * t / seconds);
        const auto s = static_cast<float>(envelope * std::sin(2 * 3.14159 * hz * t));
        // Every channel gets the same value, so averaging to mono gives the tone back unchanged.
        samples.insert(samples.end(), channels, s);
    }
    return RecordedAudio{std::move(samples), rate, channels};
}

// An empty result means nothing was thrown, which lets a table of cases use "" for success.
std::string error_of(auto&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return error::one_line(e);
    }
    return "";
}

// A set, because directory_iterator gives entries in no particular order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

RecordedAudio read_wav(const fs::path& path) {
    const auto bytes = core::fsutil::read_file(path);
    return dsp::decode_wav(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Takes away the right to create files in a folder: its mode, and where that
// does not bind (root), the immutable flag. Says whether either worked.
class ReadOnlyFolder {
  public:
    // Read and execute stay, so the tests can still list the folder and open its files while
    // nothing new can be created.
    explicit ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        if (can_create()) {
            immutable_ =
                std::system(("chattr +i '" + folder_.string() + "' 2>/dev/null").c_str()) == 0;
        }
    }
    ~ReadOnlyFolder() {
        // The flag has to go first: the mode of an immutable folder cannot be changed.
        if (immutable_) {
            std::system(("chattr -i '" + folder_.string() + "'").c_str());
        }
        fs::permissions(folder_, fs::perms::owner_all);
    }
    bool holds() const { return !can_create(); }

  private:
    // Tries a real file, since root can write whatever the mode says. The probe is removed again
    // so it does not show up in the folder.
    bool can_create() const {
        const auto probe = folder_ / "probe";
        std::error_code ec;
        if (!std::ofstream(probe)) {
            return false;
        }
        fs::remove(probe, ec);
        return true;
    }
    fs::path folder_;
    bool immutable_ = false;
};

// The program folder in a temporary home.
class ProgramFolder : public ::testing::Test {
  protected:
    test::TempDir home{"wake-home"};
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    fs::path folder = home.path() / "vocora-zelt";

    // Five takes of 12800 samples with base pitches of 180, 200, 220, 240 and 260 Hz, so no two
    // are alike.
    std::vector<RecordedAudio> synthetic() const {
        std::vector<RecordedAudio> takes;
        for (int i = 0; i < 5; ++i) {
            takes.push_back(tone(0.8, 16000, 1, 180.0 + 20 * i));
        }
        return takes;
    }
};

} // namespace

TEST(ValidateTake, PassesOnlyAboveTheRmsFloor) {
    struct Case {
        const char* name;
        RecordedAudio take;
        std::size_t n;
        std::string error;
    };
    std::vector<float> one_window_loud(32000, 0.0f);
    // At 48 kHz a 40 ms window is 1920 samples, and this fills exactly the eighth one. That window
    // has an RMS of 0.02, while the whole take has only about 0.005, so the case passes only if
    // the loudest window decides.
    std::fill_n(one_window_loud.begin() + 1920 * 7, 1920, 0.02f);
    const std::string advice = " peak rms); speak up or check macOS microphone permission";
    // The floor itself is refused, so the comparison is strict. In the stereo case each sample is
    // loud, but 0.3 and -0.3 average to 0, which shows that loudness is measured after the mix to
    // mono.
    const std::vector<Case> cases = {
        {"exactly the floor", constant(0.01f, 640), 1, "take 1 too quiet (0.0100" + advice},
        {"just above", constant(0.0101f, 640), 1, ""},
        {"empty", RecordedAudio{{}, 16000, 1}, 3, "take 3 too quiet (0.0000" + advice},
        {"one loud 40 ms window at 48 kHz", RecordedAudio{one_window_loud, 48000, 1}, 2, ""},
        {"stereo that cancels out", RecordedAudio{{0.3f, -0.3f, 0.3f, -0.3f}, 16000, 2}, 2,
         "take 2 too quiet (0.0000" + advice},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { enroll::validate_take(c.take, c.n); }), c.error) << c.name;
    }
}

TEST(TrimVoiced, KeepsAQuarterSecondAroundTheVoicedChunks) {
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t voiced_from, voiced_to;
        std::size_t kept_from, kept_to;
    };
    // Chunks are 640 samples and the margin is 4000. Voice from 12800 to 14080 keeps 12800 - 4000
    // = 8800 to 14080 + 4000 = 18080. In the last case 19800 lies in the chunk that begins at
    // 19200, so 15200 is kept from, and the end stops at the length.
    const std::vector<Case> cases = {
        {"silent throughout is kept whole", 32000, 0, 0, 0, 32000},
        {"voiced only in the first chunk", 32000, 0, 640, 0, 4640},
        {"voiced in the middle", 32000, 12800, 14080, 8800, 18080},
        {"voiced in the short last chunk", 20100, 19800, 20100, 15200, 20100},
    };
    for (const auto& c : cases) {
        std::vector<float> samples(c.length, 0.0f);
        for (std::size_t i = c.voiced_from; i < c.voiced_to; ++i) {
            // Alternating signs keep every voiced chunk loud, and the small ramp makes samples of
            // the same sign differ.
            samples[i] = static_cast<float>(i % 2 ? 0.5 : -0.5) + static_cast<float>(i) * 1e-7f;
        }
        const auto kept = enroll::trim_voiced(samples);
        ASSERT_EQ(kept.size(), c.kept_to - c.kept_from) << c.name;
        EXPECT_EQ(kept.front(), samples[c.kept_from]) << c.name;
    }
}

// The count is checked before loudness, and of two quiet takes the first is the one named.
TEST_F(ProgramFolder, TrainingRefusesBadTakesBeforeWritingAnything) {
    EXPECT_EQ(
        error_of([&] {
            enroll::save_takes_and_train("hey ilvo", {constant(0.2f, 800), constant(0.2f, 800)});
        }),
        "expected 3 takes, got 2");
    EXPECT_EQ(error_of([&] {
                  enroll::save_takes_and_train(
                      "hey ilvo", {constant(0.2f, 800), constant(0.001f, 800), constant(0.0f, 8)});
              }),
              "take 2 too quiet (0.0010 peak rms); speak up or check macOS microphone permission");
    EXPECT_FALSE(fs::exists(folder));
}

// Two seconds of 48 kHz stereo become 2 * 16000 = 32000 mono samples. The tone is voiced
// throughout, so trimming removes nothing.
TEST_F(ProgramFolder, WritesTrimmedTakesTheModelAndThenTheMarker) {
    const std::vector<RecordedAudio> recorded = {
        tone(2.0, 48000, 2, 150.0), tone(2.0, 48000, 2, 160.0), tone(2.0, 48000, 2, 170.0)};
    const auto path = enroll::write_model("hey ilvo", recorded, synthetic());

    EXPECT_EQ(path, folder / "wakeword.swm");
    EXPECT_EQ(names_in(folder / "wakeword"),
              (std::set<std::string>{"take-1.wav", "take-2.wav", "take-3.wav", "synth-1.wav",
                                     "synth-2.wav", "synth-3.wav", "synth-4.wav", "synth-5.wav"}));
    const auto take = read_wav(folder / "wakeword" / "take-1.wav");
    EXPECT_EQ(take.sample_rate, 16000u);
    EXPECT_EQ(take.channels, 1);
    EXPECT_EQ(take.samples.size(), 32000u);
    EXPECT_EQ(core::fsutil::read_file(folder / "wakeword.phrase"), "hey ilvo");

    // Loading the file into a fresh engine shows that the saved model is one the engine accepts.
    auto engine = sorvik::Sorvik::create(sorvik::EngineConfig{});
    EXPECT_NO_THROW(engine.add_wakeword_from_file("hey ilvo", path.string()));
}

// Ordinary speech scores nearer to recorded takes than to synthetic ones,
// so a model with the user's takes is written stricter.
TEST_F(ProgramFolder, AModelIsWrittenWithTheThresholdOfItsKind) {
    struct Case {
        const char* name;
        std::size_t recorded;
        float threshold;
    };
    // The third case builds over the model of the second, so a threshold left from the enrolment
    // would show.
    const std::vector<Case> cases = {
        {"synthetic takes alone", 0, 0.52f},
        {"recorded takes beside them", 3, 0.55f},
        {"synthetic alone again after an enrolment", 0, 0.52f},
    };
    for (const auto& c : cases) {
        // A count of zero gives an empty vector, which makes the build a purely synthetic one.
        const std::vector<RecordedAudio> recorded(c.recorded, tone(1.0, 16000, 1, 150.0));
        const auto path = enroll::write_model("hey ilvo", recorded, synthetic());
        const auto model = sorvik::WakewordRef::load_from_file(path.string());
        EXPECT_EQ(model.threshold, c.threshold) << c.name;
        EXPECT_EQ(model.avg_threshold, 0.17f) << c.name;
    }
}

// The second build has no recorded takes, so any take file left over would mean the folder was
// merged instead of replaced.
TEST_F(ProgramFolder, ARebuildReplacesTheEarlierTakes) {
    const std::vector<RecordedAudio> recorded(3, tone(1.0, 16000, 1, 150.0));
    enroll::write_model("hey ilvo", recorded, synthetic());
    enroll::write_model("hey vocora", {}, synthetic());
    EXPECT_EQ(names_in(folder / "wakeword"),
              (std::set<std::string>{"synth-1.wav", "synth-2.wav", "synth-3.wav", "synth-4.wav",
                                     "synth-5.wav"}));
    EXPECT_EQ(core::fsutil::read_file(folder / "wakeword.phrase"), "hey vocora");
}

// The takes of a build stay in "wakeword" until a new model is saved: a
// build that fails (a read-only folder, takes that do not train, a build cut
// short) keeps the previous model, marker and the user's recorded takes.
TEST_F(ProgramFolder, AFailedBuildKeepsThePreviousModelMarkerAndTakes) {
    struct Case {
        const char* name;
        bool read_only;
        std::vector<RecordedAudio> recorded;
        std::string failed_step;
    };
    // The first build fails before it has staged anything, the second with its takes already
    // staged. Forty samples are 2.5 ms at 16 kHz; write_model does not check loudness, so the
    // silent take gets as far as training.
    const std::vector<Case> cases = {
        {"read-only folder", true, {}, "create wake word takes dir"},
        {"a take too short to train", false, {constant(0.0f, 40)}, "train wake word templates"},
    };
    const std::vector<RecordedAudio> enrolled(3, tone(1.0, 16000, 1, 150.0));
    const auto path = enroll::write_model("hey ilvo", enrolled, synthetic());
    // Contents are kept as well as names, because a rebuilt take-1.wav would have the same name.
    const auto model = core::fsutil::read_file(path);
    const auto take = core::fsutil::read_file(folder / "wakeword" / "take-1.wav");
    const auto takes = names_in(folder / "wakeword");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Lives only in this inner block, so the folder is writable again before the checks
            // and the next case.
            std::optional<ReadOnlyFolder> read_only;
            if (c.read_only) {
                read_only.emplace(folder);
                if (!read_only->holds()) {
                    // Where neither the mode nor the flag binds, the build would succeed, so the
                    // case is passed over.
                    continue;
                }
            }
            try {
                enroll::write_model("hey vocora", c.recorded, synthetic());
                ADD_FAILURE() << "built";
            } catch (const std::exception& e) {
                // Only the outermost message is compared; it names the step that failed, and the
                // cause beneath it is left open.
                EXPECT_EQ(error::outermost(e), c.failed_step);
            }
        }
        EXPECT_EQ(core::fsutil::read_file(path), model);
        EXPECT_EQ(core::fsutil::read_file(folder / "wakeword.phrase"), "hey ilvo");
        EXPECT_EQ(names_in(folder / "wakeword"), takes);
        EXPECT_EQ(core::fsutil::read_file(folder / "wakeword" / "take-1.wav"), take);
        EXPECT_FALSE(fs::exists(folder / "wakeword.new")) << "what the build staged goes";
        auto engine = sorvik::Sorvik::create(sorvik::EngineConfig{});
        EXPECT_NO_THROW(engine.add_wakeword_from_file("hey ilvo", path.string()));
    }
}

TEST(PhraseMarker, LivesInTheProgramFolder) {
    // The folder need not exist, as only the path is compared.
    test::ScopedEnv data_home{"XDG_DATA_HOME", "/somewhere/data"};
    EXPECT_EQ(wake::phrase_marker_path(), "/somewhere/data/vocora-zelt/wakeword.phrase");
}
