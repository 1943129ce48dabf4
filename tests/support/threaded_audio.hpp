#pragma once

#include "platform/audio_host.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vocora::test {

// An audio layer that runs its streams the way the sound server's does:
// every callback comes from an audio thread of its own, a block each 5 ms,
// under a lock that dropping a stream takes, so none runs after the drop.
// One device that captures and plays, 16-bit mono. An input stream hears a
// count (its n-th sample is n % 30000); an output stream's clock is what it
// took, and everything it took is kept.
class ThreadedAudioHost : public platform::audio::Host {
  public:
    static constexpr std::uint32_t INPUT_RATE = 48000;
    static constexpr std::uint32_t OUTPUT_RATE = 24000;
    static constexpr int COUNT_WRAP = 30000;

    ThreadedAudioHost();
    ~ThreadedAudioHost() override;
    ThreadedAudioHost(const ThreadedAudioHost&) = delete;
    ThreadedAudioHost& operator=(const ThreadedAudioHost&) = delete;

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

    // What the output streams took so far, in order.
    std::vector<std::int16_t> taken() const;
    // Callbacks run so far, on the audio thread.
    std::size_t callbacks() const;

    struct Entry;

  private:
    void run();
    void tick();
    std::unique_ptr<platform::audio::Stream> add(Entry entry);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Entry>> streams_;
    std::vector<std::int16_t> taken_;
    std::size_t callbacks_ = 0;
    std::thread thread_;
    friend class ThreadedStream;
};

} // namespace vocora::test
