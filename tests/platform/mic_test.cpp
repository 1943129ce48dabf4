/*
 * Checks sample conversion and the microphone recorder without any sound hardware. The recorder
 * tests start a MicRecorder on a fake audio host and then call its stream's input or error
 * callback by hand, where the sound library's thread would do so. What the callback stored is read
 * back through drain() or stop(). A recorder has to be started before a block can be delivered,
 * since host.last() is the stream that the start built.
 */
#include "platform/mic.hpp"

#include "core/error.hpp"
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

namespace vocora::platform::mic {
namespace {

TEST(MicConversions, MapEachFormatToFloat) {
    SampleBuffer buffer;
    // The middle of the unsigned range is 32767.5, so 32768 lands half a step above zero: 32768 /
    // 32767.5 - 1 is about 0.0000153.
    push_u16(buffer, std::vector<std::uint16_t>{0, 65535, 32768});
    push_i16(buffer, std::vector<std::int16_t>{32767, -32767, 0});
    // Floats pass through unclamped, so -1.5 stays -1.5.
    push_f32(buffer, std::vector<float>{0.25f, -1.5f});
    const std::vector<float>& s = buffer.samples;
    ASSERT_EQ(s.size(), 8u);
    EXPECT_FLOAT_EQ(s[0], -1.0f);
    EXPECT_FLOAT_EQ(s[1], 1.0f);
    EXPECT_NEAR(s[2], 0.0000153f, 1e-7f);
    EXPECT_FLOAT_EQ(s[3], 1.0f);
    EXPECT_FLOAT_EQ(s[4], -1.0f);
    EXPECT_FLOAT_EQ(s[5], 0.0f);
    EXPECT_FLOAT_EQ(s[6], 0.25f);
    EXPECT_FLOAT_EQ(s[7], -1.5f);
}

struct Recorder : ::testing::Test {
    test::FakeAudioHost host;
    void SetUp() override {
        host.listed = {test::fake_device(0, "MacBook Pro Microphone")};
        host.input_config = {2, 44100, audio::SampleFormat::I16};
    }
    // The span's element type has to match the I16 format set in SetUp, as that decides which
    // conversion the stream uses.
    void deliver(std::vector<std::int16_t> block) {
        host.last().on_input(std::span<const std::int16_t>(block));
    }
};

TEST_F(Recorder, DrainsEverySampleOnceWithTheStreamFormat) {
    MicRecorder mic = MicRecorder::start(host, "MacBook Pro Microphone");
    EXPECT_EQ(mic.device_name(), "MacBook Pro Microphone");
    ASSERT_TRUE(host.last().playing);
    deliver({32767, 0});
    deliver({-32767, 32767});
    RecordedAudio first = mic.drain();
    EXPECT_EQ(first.samples, (std::vector<float>{1.0f, 0.0f, -1.0f, 1.0f}));
    EXPECT_EQ(first.sample_rate, 44100u);
    EXPECT_EQ(first.channels, 2);

    // An empty drain still carries the stream's rate and channel count.
    RecordedAudio second = mic.drain();
    EXPECT_TRUE(second.samples.empty());
    EXPECT_EQ(second.sample_rate, 44100u);
    EXPECT_EQ(second.channels, 2);
}

TEST_F(Recorder, StopReturnsTheRestAndReleasesTheStream) {
    MicRecorder mic = MicRecorder::start(host, "");
    deliver({0, 32767});
    RecordedAudio last = MicRecorder::stop(std::move(mic));
    EXPECT_EQ(last.samples.size(), 2u);
    EXPECT_FALSE(host.last().alive);
}

TEST_F(Recorder, UnreadableNameIsUnknownInput) {
    // "Studio" matches neither entry, and the choice falls on the nameless device although
    // "AirPods" is listed first.
    host.listed = {test::fake_device(0, "AirPods"), test::fake_device(1, std::nullopt)};
    EXPECT_EQ(MicRecorder::start(host, "Studio").device_name(), "unknown input");
}

TEST_F(Recorder, RefusesFormatsItCannotConvert) {
    for (auto format :
         {audio::SampleFormat::I24, audio::SampleFormat::I8, audio::SampleFormat::F64}) {
        host.input_config.format = format;
        try {
            MicRecorder::start(host, "");
            ADD_FAILURE() << "started";
        } catch (const Error& e) {
            EXPECT_EQ(error::one_line(e), "unsupported input sample format: " +
                                              std::string(audio::sample_format_name(format)));
        }
    }
    // The refusal has to come before a stream is built, so none is left behind.
    EXPECT_TRUE(host.streams.empty());
}

TEST_F(Recorder, StreamErrorIsOneLineAndCaptureGoesOn) {
    MicRecorder mic = MicRecorder::start(host, "");
    EXPECT_FALSE(mic.lost());
    ::testing::internal::CaptureStderr();
    // The line is written before on_error returns: stderr is read back ahead of any drain().
    host.last().on_error("device unplugged");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vocora mic stream error: device unplugged\n");
    EXPECT_TRUE(mic.drain().samples.empty());
    // The loop reopens a lost microphone.
    EXPECT_TRUE(mic.lost());
}

// The callback appends into room the loop reserved: a pass's worth of
// blocks lands without the buffer moving.
TEST(MicBuffer, ReservedRoomTakesBlocksWithoutGrowing) {
    SampleBuffer buffer;
    buffer.samples.reserve(4800);
    const float* before = buffer.samples.data();
    // Ten blocks of 480 fill the reserved 4800 exactly; an unchanged data pointer shows that no
    // reallocation took place.
    for (int i = 0; i < 10; ++i) {
        push_f32(buffer, std::vector<float>(480, 0.5f));
    }
    EXPECT_EQ(buffer.samples.data(), before);
    EXPECT_EQ(buffer.samples.size(), 4800u);
    EXPECT_EQ(buffer.dropped, 0u);
}

} // namespace
} // namespace vocora::platform::mic
