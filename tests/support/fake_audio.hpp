#pragma once

#include "platform/audio_host.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vocora::test {

// An audio layer without a sound system: the test lists the devices and
// their configurations, and drives each built stream's callbacks itself.
class FakeAudioHost : public platform::audio::Host {
  public:
    struct StreamState {
        platform::audio::Device device;
        platform::audio::StreamConfig config;
        platform::audio::InputCallback on_input;
        platform::audio::OutputCallback on_output;
        platform::audio::ErrorCallback on_error;
        bool playing = false;
        bool alive = true;
        // The stream's clock; absent: it cannot tell.
        std::optional<std::chrono::duration<double>> played{};
    };

    std::vector<platform::audio::Device> listed;
    std::optional<platform::audio::Device> default_output;
    platform::audio::StreamConfig input_config{1, 48000, platform::audio::SampleFormat::F32};
    platform::audio::StreamConfig output_config{1, 24000, platform::audio::SampleFormat::F32};
    // Every stream built, in order; `alive` goes false when it is dropped.
    std::vector<std::shared_ptr<StreamState>> streams;
    int listings = 0;

    std::vector<platform::audio::Device> devices(platform::audio::Direction direction) override;
    std::optional<platform::audio::Device> default_output_device() override;
    platform::audio::StreamConfig default_input_config(const platform::audio::Device&) override;
    platform::audio::StreamConfig default_output_config(const platform::audio::Device&) override;
    std::unique_ptr<platform::audio::Stream> build_input_stream(
        const platform::audio::Device& device, const platform::audio::StreamConfig& config,
        platform::audio::InputCallback on_data, platform::audio::ErrorCallback on_error) override;
    std::unique_ptr<platform::audio::Stream> build_output_stream(
        const platform::audio::Device& device, const platform::audio::StreamConfig& config,
        platform::audio::OutputCallback on_data, platform::audio::ErrorCallback on_error) override;

    StreamState& last() { return *streams.back(); }

    // The thread the host was made on: every call and every stream's drop
    // must come from it (the real host's streams are not to be stopped
    // from a thread of their own). A call from another thread fails the test.
    const std::thread::id owner = std::this_thread::get_id();
    void check_thread() const;
};

// A device that can capture and play, with `name` (none: unreadable).
platform::audio::Device fake_device(int id, std::optional<std::string> name,
                                    std::uint16_t input_channels = 2,
                                    std::uint16_t output_channels = 2);

} // namespace vocora::test
