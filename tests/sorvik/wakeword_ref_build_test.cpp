/*
 * Checks how a wakeword reference is built from recorded takes: its templates, averaged template,
 * loudness and error texts. The fixture writes takes as wav files into a temporary folder and
 * hands their paths to the builder with fixed thresholds and 16 coefficients per frame. Two tests
 * need no files: they pass hand-made frames straight to the averaging code, where order and
 * weights are easy to trace.
 */
#include "support/paths.hpp"
#include "support/sorvik_speech.hpp"

#include <gtest/gtest.h>
#include <sorvik/error.hpp>
#include <sorvik/mfcc/averager.hpp>
#include <sorvik/wakewords/comp/wakeword_ref_build.hpp>

#include <filesystem>

namespace {

using sorvik::WakewordRefBuildFromFiles;

class RefBuild : public ::testing::Test {
  protected:
    // A 0.2 s take whose every frame has the given RMS.
    std::string level_take(const std::string& name, float level) {
        return take(name, std::vector<float>(3200, level));
    }
    std::string take(const std::string& name, const std::vector<float>& samples) {
        const auto path = dir.path() / name;
        // A name may carry a folder, as "a/x.wav" does, and that folder must exist before the wav
        // is written.
        std::filesystem::create_directories(path.parent_path());
        vocora::test::write_wav_16k(path, samples);
        return path.string();
    }
    sorvik::WakewordRef build(const std::vector<std::string>& paths) {
        return WakewordRefBuildFromFiles::new_from_sample_files("hey", 0.45f, 0.17f, paths, 16);
    }
    // Gives the text of a sorvik::Error, or the marker "no error" when the build succeeds. Other
    // exception types are not caught here and fail the test.
    std::string build_error(const std::vector<std::string>& paths) {
        try {
            build(paths);
        } catch (const sorvik::Error& e) {
            return e.what();
        }
        return "no error";
    }
    vocora::test::TempDir dir{"sorvik-build"};
};

TEST_F(RefBuild, OneFile) {
    const auto ref = build({level_take("take-1.wav", 0.25f)});
    EXPECT_EQ(ref.name, "hey");
    EXPECT_EQ(ref.threshold, 0.45f);
    EXPECT_EQ(ref.avg_threshold, 0.17f);
    ASSERT_EQ(ref.samples_features.size(), 1u);
    EXPECT_EQ(ref.samples_features.begin()->first, "take-1.wav");
    // 3200 samples hold six whole blocks of 480. Three MFCC frames per block, less three overall,
    // make 18 - 3 = 15.
    EXPECT_EQ(ref.samples_features.begin()->second.size(), 3u * 6 - 3);
    EXPECT_EQ(ref.mfcc_size, 16);
    EXPECT_FALSE(ref.avg_features.has_value());
    EXPECT_NEAR(ref.rms_level, 0.25f, 1e-4);
}

TEST_F(RefBuild, IdenticalFilesAverageToThemselves) {
    const auto speech = vocora::test::noise_16k(0.5, 0.3f);
    const auto ref = build({take("a.wav", speech), take("b.wav", speech)});
    ASSERT_TRUE(ref.avg_features.has_value());
    const auto& tmpl = ref.samples_features.at("a.wav");
    ASSERT_EQ(ref.avg_features->size(), tmpl.size());
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        for (std::size_t k = 0; k < tmpl[i].size(); ++k) {
            EXPECT_NEAR((*ref.avg_features)[i][k], tmpl[i][k], 1e-5);
        }
    }
}

TEST_F(RefBuild, MedianLoudnessIsTheUpperMiddle) {
    // Nine levels, 0.1 to 0.9, have 0.5 in the middle. Eight have 0.4 and 0.5 there, and the
    // higher one counts. In the eight-file run the fifth path given has level 0.2, so 0.5 comes
    // out only once the levels are sorted.
    for (const std::size_t count : {9u, 8u}) {
        std::vector<std::string> paths;
        const std::vector<int> order = {3, 9, 1, 7, 5, 2, 8, 4, 6};
        for (int level : order) {
            if (static_cast<std::size_t>(level) <= count) {
                paths.push_back(level_take(std::to_string(level).append(".wav"), level / 10.0f));
            }
        }
        EXPECT_NEAR(build(paths).rms_level, 0.5f, 1e-4) << count;
    }
}

TEST_F(RefBuild, SameFileNameTwiceKeepsOneTemplateAndBothLevels) {
    // Templates are keyed by file name without the folder, so both takes share one key. The upper
    // middle of 0.2 and 0.8 is 0.8; the second take alone would give 0.2.
    const auto ref = build({level_take("a/x.wav", 0.8f), level_take("b/x.wav", 0.2f)});
    EXPECT_EQ(ref.samples_features.size(), 1u);
    EXPECT_NEAR(ref.rms_level, 0.8f, 1e-4);
}

TEST_F(RefBuild, AveragesInOrderOfLengthThenName) {
    const std::map<std::string, sorvik::Features> templates = {
        {"take-1.wav", sorvik::Features(120, sorvik::MfccFrame{1.0f, 0.0f})},
        {"synth-1.wav", sorvik::Features(120, sorvik::MfccFrame{0.0f, 1.0f})},
        {"a-short.wav", sorvik::Features(95, sorvik::MfccFrame{1.0f, 1.0f})},
    };
    const auto avg = sorvik::wakeword_ref_build::compute_avg_samples_features(templates);
    ASSERT_TRUE(avg.has_value());
    EXPECT_EQ(avg->size(), 120u);
    // The map iterates as a-short, synth-1, take-1, but the averager must get the longest first,
    // with ties by name. Order matters because later templates are merged into the running
    // average.
    EXPECT_EQ(*avg, sorvik::MfccAverager::average({templates.at("synth-1.wav"),
                                                   templates.at("take-1.wav"),
                                                   templates.at("a-short.wav")}));
    EXPECT_FALSE(sorvik::wakeword_ref_build::compute_avg_samples_features(
                     {{"one", sorvik::Features(3, sorvik::MfccFrame{1.0f})}})
                     .has_value());
}

TEST_F(RefBuild, AveragerWeighsTheCurrentAverageAsOneSample) {
    // Equal lengths and a diagonal path: each step is the mean of two.
    const sorvik::Features a(4, sorvik::MfccFrame{4.0f});
    const sorvik::Features b(4, sorvik::MfccFrame{2.0f});
    const sorvik::Features c(4, sorvik::MfccFrame{1.0f});
    // (4 + 2) / 2 = 3, then (3 + 1) / 2 = 2. An equal weighting of all three would give 7 / 3
    // instead.
    const auto avg = sorvik::MfccAverager::average({a, b, c});
    EXPECT_EQ(avg, sorvik::Features(4, sorvik::MfccFrame{2.0f}));
}

TEST_F(RefBuild, Failures) {
    const std::string missing = (dir.path() / "missing.wav").string();
    const std::string folder = dir.path().string();
    const std::string good = level_take("ok.wav", 0.1f);
    vocora::test::write_file(dir.path() / "bad.wav", "not a wav");
    // One sample less than the 480 that make a block, so no frame can come out of it.
    const std::string short_take = take("short.wav", std::vector<float>(479, 0.2f));
    EXPECT_EQ(build_error({}), "Can not create an empty wakeword");
    EXPECT_EQ(build_error({good, missing}), "File not found: " + missing);
    EXPECT_EQ(build_error({folder}), "File not found: " + folder);
    EXPECT_NE(build_error({(dir.path() / "bad.wav").string()}), "no error");
    EXPECT_NE(build_error({short_take}).find("too short"), std::string::npos);
    vocora::test::write_file(dir.path() / "deep.wav",
                             vocora::test::wav_bytes(std::vector<float>(3200), 16000, 1, 24));
    EXPECT_EQ(build_error({(dir.path() / "deep.wav").string()}), "Unsupported wav format");
}

} // namespace
