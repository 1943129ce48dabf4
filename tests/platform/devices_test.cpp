/*
 * Checks how an audio device is chosen by a preferred name: a case-insensitive substring match
 * wins, and failing that the first device without "airpods" in its name. The rule is tested alone
 * through pick, then through input and output on a fake host whose device list and default each
 * test fills in. When nothing fits, pick returns an empty result, while input and output throw an
 * Error with a plain message.
 */
#include "platform/devices.hpp"

#include "core/error.hpp"
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

namespace vocora::platform::device {
namespace {

using test::fake_device;

// Each id equals the position in the list, so a picked id can be compared directly with the
// expected index.
std::vector<audio::Device> named(const std::vector<std::optional<std::string>>& names) {
    std::vector<audio::Device> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out.push_back(fake_device(static_cast<int>(i), names[i]));
    }
    return out;
}

struct PickCase {
    std::string label;
    std::vector<std::optional<std::string>> names;
    std::string preferred;
    std::optional<int> expected; // index into names
};

TEST(DevicePick, FollowsTheSubstringThenTheNoAirPodsRule) {
    // In the Unicode case, lower-casing only ASCII would miss "äusseres" in "ÄUSSERES MIKRO", and
    // the fallback would give 0 ("pulse") instead of 1.
    const std::vector<PickCase> cases = {
        {"preferred name beats AirPods listed first",
         {"Jo's AirPods Pro", "MacBook Pro Microphone"},
         "MacBook Pro Microphone",
         1},
        {"no match falls back to the first without airpods",
         {"Jo's AirPods Pro", "MacBook Pro Microphone"},
         "Studio Mic",
         1},
        {"only AirPods and no match gives none",
         {"AirPods"},
         "MacBook Pro Microphone",
         std::nullopt},
        {"the substring rule comes first, even for airpods",
         {"USB Audio", "Jo's AirPods"},
         "airpods",
         1},
        {"case-insensitive substring", {"pulse", "Default"}, "DEFAULT", 1},
        {"Unicode lower-casing", {"pulse", "ÄUSSERES MIKRO"}, "äusseres", 1},
        {"empty preference takes the first device", {"AIRPODS", "pulse"}, "", 0},
        {"an unreadable name is eligible as the empty text",
         {"AirPods", std::nullopt},
         "Studio Mic",
         1},
        {"no devices", {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = pick(named(c.names), c.preferred);
        // Stops the test on a mismatch, since the comparison below dereferences expected.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.label;
        if (got) {
            EXPECT_EQ(got->id, *c.expected) << c.label;
        }
    }
}

struct ChoiceFixture : ::testing::Test {
    test::FakeAudioHost host;
};

TEST_F(ChoiceFixture, InputKeepsOnlyCapturingDevices) {
    // The last two arguments are input and output channels. "Speakers" matches by name but has no
    // input, so it must be dropped before the name is looked at, leaving "Line In".
    host.listed = {fake_device(0, "Speakers", 0, 2), fake_device(1, "Line In", 2, 0)};
    EXPECT_EQ(input(host, "Speakers").id, 1);
}

TEST_F(ChoiceFixture, InputWithOnlyAirPodsFails) {
    host.listed = {fake_device(0, "AirPods"), fake_device(1, "Speakers", 0, 2)};
    try {
        input(host, "MacBook Pro Microphone");
        FAIL() << "picked a device";
    } catch (const Error& e) {
        EXPECT_EQ(error::one_line(e), "no non-AirPods input device found");
    }
}

TEST_F(ChoiceFixture, EmptyOutputNameUsesTheSystemDefaultWhateverItsName) {
    host.listed = {fake_device(0, "Speakers")};
    // The default has an id that isn't in the list and a name the fallback would skip, so 7 can
    // only come from the host's default.
    host.default_output = fake_device(7, "AirPods Max");
    EXPECT_EQ(output(host, "").id, 7);
}

TEST_F(ChoiceFixture, OutputErrors) {
    struct Case {
        std::string preferred;
        std::vector<audio::Device> listed;
        std::string message;
    };
    // The first case leaves the default unset: the listed "Speakers" doesn't stand in for it. In
    // the second, "Mic" has no output channels, which leaves only the AirPods.
    const std::vector<Case> cases = {
        {"", {fake_device(0, "Speakers")}, "no default output device"},
        {"Speakers",
         {fake_device(0, "Mic", 2, 0), fake_device(1, "AirPods")},
         "no non-AirPods output device found"},
    };
    for (const auto& c : cases) {
        host.listed = c.listed;
        try {
            output(host, c.preferred);
            ADD_FAILURE() << "picked a device for '" << c.preferred << "'";
        } catch (const Error& e) {
            EXPECT_EQ(error::one_line(e), c.message);
        }
    }
}

} // namespace
} // namespace vocora::platform::device
