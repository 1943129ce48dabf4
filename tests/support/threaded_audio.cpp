/*
 * Plays the part of a sound server with one thread that wakes about every 5 ms and runs a callback
 * for each playing stream. The host's list and the stream handle share an Entry, and the host's
 * mutex guards its changing state. Callbacks run with that mutex held, so they must not call
 * anything that takes it, such as play(), played(), taken() or the dropping of a stream.
 */
#include "support/threaded_audio.hpp"

#include <algorithm>
#include <exception>

namespace vocora::test {

namespace audio = platform::audio;
using namespace std::chrono_literals;

namespace {

constexpr auto TICK = 5ms;

audio::Device the_device() {
    return audio::Device{.id = 0,
                         .name = "Threaded",
                         .input_channels = 1,
                         .output_channels = 1,
                         .default_sample_rate = 48000.0};
}

} // namespace

// on_input decides the kind: when it is empty, the stream is an output. `frames` counts what has
// passed since play() and serves both as the stream's clock and as the position in the input
// count.
struct ThreadedAudioHost::Entry {
    audio::InputCallback on_input;
    audio::OutputCallback on_output;
    audio::ErrorCallback on_error;
    std::uint32_t rate = 0;
    bool playing = false;
    bool failed = false;
    std::size_t frames = 0;
};

// The handle given to the caller. It holds a plain reference to the host, so it must be dropped
// before the host is.
class ThreadedStream final : public audio::Stream {
  public:
    ThreadedStream(ThreadedAudioHost& host, std::shared_ptr<ThreadedAudioHost::Entry> entry)
        : host_(host), entry_(std::move(entry)) {}
    ~ThreadedStream() override {
        // The audio thread holds this lock for a whole tick, so the destructor waits for a running
        // callback and later ticks no longer find the entry.
        std::lock_guard lock(host_.mutex_);
        std::erase(host_.streams_, entry_);
    }
    void play() override {
        std::lock_guard lock(host_.mutex_);
        entry_->playing = true;
    }
    std::optional<std::chrono::duration<double>> played() const override {
        std::lock_guard lock(host_.mutex_);
        // Moves in whole blocks: at 24000 Hz each tick adds 120 frames, or 5 ms.
        return std::chrono::duration<double>(double(entry_->frames) / entry_->rate);
    }

  private:
    ThreadedAudioHost& host_;
    std::shared_ptr<ThreadedAudioHost::Entry> entry_;
};

// thread_ is the last member declared, so the mutex, the flag and the lists exist before run()
// uses them.
ThreadedAudioHost::ThreadedAudioHost() : thread_([this] { run(); }) {}

ThreadedAudioHost::~ThreadedAudioHost() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between the thread's
        // check and its wait. The lock is released before the join, because run() needs it to
        // return.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ThreadedAudioHost::run() {
    std::unique_lock lock(mutex_);
    // Returns false on a timeout, which means a tick is due, and true once stopping_ is set. The
    // lock is free only during this wait, and that is when other threads get in.
    while (!wake_.wait_for(lock, TICK, [this] { return stopping_; })) {
        tick();
    }
}

// With the lock held: one block for every playing stream.
void ThreadedAudioHost::tick() {
    for (const auto& entry : streams_) {
        if (!entry->playing || entry->failed) {
            continue;
        }
        // 240 frames at 48000 Hz, 120 at 24000 Hz.
        const std::size_t frames = entry->rate * TICK.count() / 1000;
        std::vector<std::int16_t> block(frames);
        try {
            if (entry->on_input) {
                for (std::size_t i = 0; i < frames; ++i) {
                    // Carries on from the earlier blocks: at 48000 Hz the second starts at 240.
                    // After 29999 comes 0, which keeps the values within 16 bits.
                    block[i] = static_cast<std::int16_t>((entry->frames + i) % COUNT_WRAP);
                }
                entry->on_input(std::span<const std::int16_t>(block));
            } else {
                entry->on_output(std::span<std::int16_t>(block));
                // Reached only if the callback returned, so a block whose callback threw is not
                // kept. Several output streams would have their blocks mixed here in list order.
                taken_.insert(taken_.end(), block.begin(), block.end());
            }
        } catch (const std::exception& e) {
            // Nothing clears this again, so on_error is called at most once per stream and a later
            // play() does not revive it.
            entry->failed = true;
            entry->on_error(e.what());
        }
        entry->frames += frames;
        ++callbacks_;
    }
}

std::vector<audio::Device> ThreadedAudioHost::devices(audio::Direction) {
    return {the_device()};
}

std::optional<audio::Device> ThreadedAudioHost::default_output_device() {
    return the_device();
}

audio::StreamConfig ThreadedAudioHost::default_input_config(const audio::Device&) {
    return {1, INPUT_RATE, audio::SampleFormat::I16};
}

audio::StreamConfig ThreadedAudioHost::default_output_config(const audio::Device&) {
    return {1, OUTPUT_RATE, audio::SampleFormat::I16};
}

std::unique_ptr<audio::Stream>
ThreadedAudioHost::build_input_stream(const audio::Device&, const audio::StreamConfig& config,
                                      audio::InputCallback on_data, audio::ErrorCallback on_error) {
    return add(Entry{.on_input = std::move(on_data),
                     .on_error = std::move(on_error),
                     .rate = config.sample_rate});
}

std::unique_ptr<audio::Stream>
ThreadedAudioHost::build_output_stream(const audio::Device&, const audio::StreamConfig& config,
                                       audio::OutputCallback on_data,
                                       audio::ErrorCallback on_error) {
    return add(Entry{.on_output = std::move(on_data),
                     .on_error = std::move(on_error),
                     .rate = config.sample_rate});
}

std::unique_ptr<audio::Stream> ThreadedAudioHost::add(Entry entry) {
    auto shared = std::make_shared<Entry>(std::move(entry));
    std::lock_guard lock(mutex_);
    // The entry starts with `playing` false, so no callback comes until play().
    streams_.push_back(shared);
    return std::make_unique<ThreadedStream>(*this, shared);
}

std::vector<std::int16_t> ThreadedAudioHost::taken() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller can read it while the audio thread goes on
    // appending.
    return taken_;
}

std::size_t ThreadedAudioHost::callbacks() const {
    std::lock_guard lock(mutex_);
    return callbacks_;
}

} // namespace vocora::test
