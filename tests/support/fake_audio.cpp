/*
 * Plays an audio host in memory. Each build call stores the device, the configuration and the
 * callbacks in a shared StreamState, appends it to `streams` and hands the caller a FakeStream
 * over the same state. The test can thus fire callbacks and read `playing` and `alive` through its
 * own share, even after the caller has dropped the stream. The listing and build calls, and each
 * stream's destructor, compare the current thread with the one the host was made on.
 */
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

namespace vocora::test {
namespace {

namespace audio = platform::audio;

class FakeStream : public audio::Stream {
  public:
    // Copies the thread id instead of keeping the host, so the destructor's check does not need
    // the host to be still there.
    FakeStream(const FakeAudioHost& host, std::shared_ptr<FakeAudioHost::StreamState> state)
        : owner_(host.owner), state_(std::move(state)) {}
    ~FakeStream() override {
        // A mismatch records a failure without leaving the destructor, so `alive` is still
        // cleared.
        EXPECT_EQ(std::this_thread::get_id(), owner_) << "a stream dropped off the host's thread";
        state_->alive = false;
    }
    void play() override { state_->playing = true; }
    std::optional<std::chrono::duration<double>> played() const override { return state_->played; }

  private:
    std::thread::id owner_;
    std::shared_ptr<FakeAudioHost::StreamState> state_;
};

} // namespace

void FakeAudioHost::check_thread() const {
    EXPECT_EQ(std::this_thread::get_id(), owner) << "the audio host called off its thread";
}

std::vector<audio::Device> FakeAudioHost::devices(audio::Direction) {
    check_thread();
    // Device lists and default-output lookups share this counter: one of each makes 2.
    ++listings;
    return listed;
}

std::optional<audio::Device> FakeAudioHost::default_output_device() {
    check_thread();
    ++listings;
    return default_output;
}

audio::StreamConfig FakeAudioHost::default_input_config(const audio::Device&) {
    return input_config;
}

audio::StreamConfig FakeAudioHost::default_output_config(const audio::Device&) {
    return output_config;
}

std::unique_ptr<audio::Stream> FakeAudioHost::build_input_stream(const audio::Device& device,
                                                                 const audio::StreamConfig& config,
                                                                 audio::InputCallback on_data,
                                                                 audio::ErrorCallback on_error) {
    check_thread();
    // The output callback stays null, which tells an input stream from an output one in `streams`.
    streams.push_back(std::make_shared<StreamState>(
        StreamState{device, config, std::move(on_data), nullptr, std::move(on_error)}));
    return std::make_unique<FakeStream>(*this, streams.back());
}

std::unique_ptr<audio::Stream> FakeAudioHost::build_output_stream(const audio::Device& device,
                                                                  const audio::StreamConfig& config,
                                                                  audio::OutputCallback on_data,
                                                                  audio::ErrorCallback on_error) {
    check_thread();
    streams.push_back(std::make_shared<StreamState>(
        StreamState{device, config, nullptr, std::move(on_data), std::move(on_error)}));
    return std::make_unique<FakeStream>(*this, streams.back());
}

audio::Device fake_device(int id, std::optional<std::string> name, std::uint16_t input_channels,
                          std::uint16_t output_channels) {
    return audio::Device{.id = id,
                         .name = std::move(name),
                         .input_channels = input_channels,
                         .output_channels = output_channels,
                         .default_sample_rate = 48000.0};
}

} // namespace vocora::test
