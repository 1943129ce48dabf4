#include "platform/audio_host.hpp"

#include "core/c_handle.hpp"
#include "core/error.hpp"
#include "core/guard.hpp"
#include "platform/pulse_server.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

// PortAudio 19.6 reaches the sound server through ALSA's pulse plugin, whose
// poll descriptor stays readable while less than a period can be read:
// PortAudio's ALSA thread then polled without sleeping until the first full
// period came (seconds of a full core at every stream open, and its abort
// could hang once the server died). libpulse's threaded main loop waits on
// the server's socket, and PipeWire serves it through pipewire-pulse.
namespace vocora::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
    static constexpr std::array<std::string_view, 11> names = {
        "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
    return names.at(static_cast<std::size_t>(format));
}

namespace {

using namespace std::chrono_literals;

// The capture fragment: one pass of the loop. PipeWire's pulse server
// holds the first audio back until a whole fragment came.
constexpr pa_usec_t CAPTURE_FRAGMENT = 10'000;
// The output buffer: a busy machine must not run it dry, or the start of a
// reply goes missing.
constexpr pa_usec_t PLAYBACK_BUFFER = 100'000;
// A stream that joins a sink rewinds it, to be mixed in at once, and
// PulseAudio 16 never plays the joining stream's start as long as that
// rewind: up to the sink's latency, which this stream's buffer bounds. A
// speaker stream opens with that much silence there, so what is lost is
// silence. PipeWire does not rewind, and plays a stream from its start.
constexpr pa_usec_t PLAYBACK_LEAD = PLAYBACK_BUFFER;

const char* LOST_TEXT = "the audio stream stopped on its own (device lost?)";

using pulse::Defaults;
using pulse::finish;
using pulse::KeptStream;
using pulse::Listing;
using pulse::on_sink;
using pulse::on_source;
using pulse::Server;
using pulse::server_defaults;
using pulse::StreamState;

bool rewinds_on_join(const Server::Lock& lock, Server& server) {
    return server_defaults(lock, server).server_name.find("PipeWire") == std::string::npos;
}

pa_sample_format_t pa_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
        return PA_SAMPLE_S16NE;
    default:
        throw Error("the sound server cannot open a stream of sample format " +
                    std::string(sample_format_name(format)));
    }
}

std::size_t sample_bytes(SampleFormat format) {
    return format == SampleFormat::I16 ? sizeof(std::int16_t) : sizeof(float);
}

StreamConfig default_config(const Device& device, std::uint16_t channels) {
    if (channels == 0) {
        throw Error("device has no channels in that direction");
    }
    return StreamConfig{
        .channels = std::min<std::uint16_t>(channels, 2),
        .sample_rate = static_cast<std::uint32_t>(std::lround(device.default_sample_rate)),
        .format = SampleFormat::F32,
    };
}

void fail(StreamState& state, const char* text) noexcept {
    if (state.stopping || std::exchange(state.failed, true) || !state.on_error) {
        return;
    }
    try {
        state.on_error(text);
    } catch (...) {
        // The error line itself could not be written; the stream has ended.
    }
}

void fail_with(StreamState& state, std::exception_ptr error) noexcept {
    try {
        fail(state, ("the audio callback failed: " + core::guard::describe(error)).c_str());
    } catch (...) {
        fail(state, "the audio callback failed");
    }
}

class PulseStream final : public Stream {
  public:
    PulseStream(std::shared_ptr<Server> server, StreamState state)
        : server_(std::move(server)), state_(std::make_unique<StreamState>(std::move(state))) {
        state_->loop = server_->loop();
    }

    // Never waits on the server: a lost one must not hold the loop. A
    // microphone still linked is kept for the next open.
    ~PulseStream() override {
        if (stream_ == nullptr) {
            return;
        }
        const Server::Lock lock(*server_);
        for (auto* operation : {&timing_, &uncorking_}) {
            if (*operation) {
                pa_operation_cancel(operation->get());
                operation->reset();
            }
        }
        if (!device_.empty() && !state_->failed && server_->connected(lock) &&
            pa_stream_get_state(stream_) == PA_STREAM_READY) {
            server_->keep(lock, stream_, std::move(state_), std::move(device_));
            return;
        }
        state_->stopping = true;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    void open(const std::string& server_name, Direction direction) {
        const bool input = direction == Direction::Input;
        const pa_sample_spec spec{pa_format(state_->config.format), state_->config.sample_rate,
                                  static_cast<std::uint8_t>(state_->config.channels)};
        if (pa_sample_spec_valid(&spec) == 0) {
            throw Error("the sound server cannot open a stream of " +
                        std::to_string(state_->config.channels) + " channels at " +
                        std::to_string(state_->config.sample_rate) + " Hz");
        }
        // Before the kept microphone is looked at: its expiry closes it on
        // libpulse's thread.
        const Server::Lock lock(*server_);
        if (input && take_kept(lock, server_name)) {
            return;
        }
        stream_ = pa_stream_new(server_->context(lock),
                                input ? "Vocora microphone" : "Vocora speech", &spec, nullptr);
        if (stream_ == nullptr) {
            throw Error(server_->error_text(lock));
        }
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, state_.get());
        pa_buffer_attr attr{};
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = attr.fragsize =
            static_cast<std::uint32_t>(-1);
        // The microphone runs from the open: uncorking later costs the
        // first audio another round trip through the server's graph.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                          (input ? 0 : PA_STREAM_START_CORKED));
        int connected = 0;
        if (input) {
            attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(CAPTURE_FRAGMENT, &spec));
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, state_.get());
            connected = pa_stream_connect_record(stream_, server_name.c_str(), &attr, flags);
        } else {
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(PLAYBACK_BUFFER, &spec));
            if (rewinds_on_join(lock, *server_)) {
                state_->lead_bytes = pa_usec_to_bytes(PLAYBACK_LEAD, &spec);
                lead_ = PLAYBACK_LEAD;
            }
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, state_.get());
            connected = pa_stream_connect_playback(stream_, server_name.c_str(), &attr, flags,
                                                   nullptr, nullptr);
        }
        if (connected < 0) {
            throw Error(server_->error_text(lock));
        }
        server_->wait_until(lock,
                            [this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            throw Error(server_->error_text(lock));
        }
        if (input) {
            device_ = server_name;
        }
    }

    void play() override {
        const Server::Lock lock(*server_);
        uncorking_.reset(pa_stream_cork(stream_, 0, &PulseStream::on_uncorked, state_.get()));
        if (!uncorking_) {
            throw Error(server_->error_text(lock));
        }
        // So the player's first reading of the clock finds a report.
        ask_timing(lock);
    }

    // What the sink has taken from the stream less what it still holds, as
    // the server last reported it, the lead of silence not counted; every
    // call asks for a fresh report unless one is on its way. libpulse's
    // interpolation is not used: it runs on from the uncork while a sink
    // that pulls in bursts has taken nothing.
    std::optional<std::chrono::duration<double>> played() const override {
        const Server::Lock lock(*server_);
        ask_timing(lock);
        pa_usec_t usec = 0;
        if (pa_stream_get_time(stream_, &usec) < 0) {
            return std::nullopt;
        }
        return std::chrono::microseconds(usec > lead_ ? usec - lead_ : 0);
    }

  private:
    // Takes over the microphone kept on `server_name`, if one fits, with
    // this stream's callbacks. What the server still held from before is
    // flushed, and what arrives before the uncork is answered is dropped, so
    // the audio starts at this open.
    bool take_kept(const Server::Lock& lock, const std::string& server_name) {
        auto kept = server_->take_kept(lock, server_name, state_->config);
        if (!kept) {
            return false;
        }
        kept->state->on_input = std::move(state_->on_input);
        kept->state->on_error = std::move(state_->on_error);
        kept->state->stopping = false;
        kept->state->failed = false;
        kept->state->stale = true;
        state_ = std::move(kept->state);
        stream_ = kept->stream;
        device_ = std::move(kept->device);
        if (pa_operation* flushing = pa_stream_flush(stream_, nullptr, nullptr)) {
            pa_operation_unref(flushing);
        }
        return true;
    }

    static void on_uncorked(pa_stream*, int, void* user) noexcept {
        static_cast<StreamState*>(user)->stale = false;
    }

    // A timing report, unless one is on its way.
    void ask_timing(const Server::Lock&) const {
        if (timing_ && pa_operation_get_state(timing_.get()) != PA_OPERATION_RUNNING) {
            timing_.reset();
        }
        if (!timing_) {
            timing_.reset(pa_stream_update_timing_info(stream_, nullptr, nullptr));
        }
    }

    static void on_state(pa_stream* stream, void* user) noexcept {
        auto* state = static_cast<StreamState*>(user);
        pa_threaded_mainloop_signal(state->loop, 0);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            fail(*state, LOST_TEXT);
        }
    }

    static void on_read(pa_stream* stream, std::size_t, void* user) noexcept {
        auto* state = static_cast<StreamState*>(user);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                return;
            }
            // A hole (no data) is dropped like the rest.
            if (data != nullptr && !state->failed && !state->stopping && !state->stale) {
                deliver(*state, data, bytes / sample_bytes(state->config.format));
            }
            pa_stream_drop(stream);
        }
    }

    static void on_write(pa_stream* stream, std::size_t wanted, void* user) noexcept {
        auto* state = static_cast<StreamState*>(user);
        const std::size_t frame = sample_bytes(state->config.format) * state->config.channels;
        void* data = nullptr;
        std::size_t bytes = wanted;
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) {
            return;
        }
        bytes -= bytes % frame;
        if (bytes == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        std::memset(data, 0, bytes);
        const std::size_t lead = std::min(state->lead_bytes, bytes);
        state->lead_bytes -= lead;
        if (!state->failed && lead < bytes) {
            render(*state, static_cast<char*>(data) + lead,
                   (bytes - lead) / sample_bytes(state->config.format));
        }
        pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    static void deliver(StreamState& state, const void* in, std::size_t count) noexcept {
        try {
            core::guard::test_throw_point("audio-block");
            if (state.config.format == SampleFormat::I16) {
                state.on_input(
                    std::span<const std::int16_t>(static_cast<const std::int16_t*>(in), count));
            } else {
                state.on_input(std::span<const float>(static_cast<const float*>(in), count));
            }
        } catch (...) {
            fail_with(state, std::current_exception());
        }
    }

    static void render(StreamState& state, void* out, std::size_t count) noexcept {
        try {
            core::guard::test_throw_point("audio-block");
            if (state.config.format == SampleFormat::I16) {
                state.on_output(std::span<std::int16_t>(static_cast<std::int16_t*>(out), count));
            } else {
                state.on_output(std::span<float>(static_cast<float*>(out), count));
            }
        } catch (...) {
            std::memset(out, 0, count * sample_bytes(state.config.format));
            fail_with(state, std::current_exception());
        }
    }

    std::shared_ptr<Server> server_;
    std::unique_ptr<StreamState> state_;
    pa_stream* stream_ = nullptr;
    // The server's name of a microphone's device; empty for the speaker.
    std::string device_;
    // The speaker's lead of silence, which its clock leaves out.
    pa_usec_t lead_ = 0;
    // The timing report asked for last, until it is taken.
    mutable core::CHandle<pa_operation, pa_operation_unref> timing_;
    core::CHandle<pa_operation, pa_operation_unref> uncorking_;
};

class PulseHost final : public Host {
  public:
    std::vector<Device> devices(Direction direction) override {
        const std::lock_guard guard(calls_);
        auto server = connection();
        const Server::Lock lock(*server);
        const Defaults defaults = server_defaults(lock, *server);
        const bool input = direction == Direction::Input;
        const std::string& preferred = input ? defaults.source : defaults.sink;
        Listing listing;
        listing.server = server.get();
        auto* operation =
            input ? pa_context_get_source_info_list(server->context(lock), on_source, &listing)
                  : pa_context_get_sink_info_list(server->context(lock), on_sink, &listing);
        finish(lock, *server, operation, listing.done);
        if (listing.failed) {
            throw std::bad_alloc();
        }
        std::vector<Device> listed;
        for (auto& [name, device] : listing.found) {
            device.id = id_of(name);
            listed.insert(name == preferred ? listed.begin() : listed.end(), std::move(device));
        }
        return listed;
    }

    std::optional<Device> default_output_device() override {
        auto listed = devices(Direction::Output);
        if (listed.empty()) {
            return std::nullopt;
        }
        return listed.front();
    }

    StreamConfig default_input_config(const Device& device) override {
        return default_config(device, device.input_channels);
    }

    StreamConfig default_output_config(const Device& device) override {
        return default_config(device, device.output_channels);
    }

    std::unique_ptr<Stream> build_input_stream(const Device& device, const StreamConfig& config,
                                               InputCallback on_data,
                                               ErrorCallback on_error) override {
        return build(device, Direction::Input,
                     StreamState{.config = config,
                                 .on_input = std::move(on_data),
                                 .on_output = nullptr,
                                 .on_error = std::move(on_error)});
    }

    std::unique_ptr<Stream> build_output_stream(const Device& device, const StreamConfig& config,
                                                OutputCallback on_data,
                                                ErrorCallback on_error) override {
        return build(device, Direction::Output,
                     StreamState{.config = config,
                                 .on_input = nullptr,
                                 .on_output = std::move(on_data),
                                 .on_error = std::move(on_error)});
    }

  private:
    std::unique_ptr<Stream> build(const Device& device, Direction direction, StreamState state) {
        const std::lock_guard guard(calls_);
        auto server = connection();
        const std::string& name = server_name(device);
        auto stream = std::make_unique<PulseStream>(std::move(server), std::move(state));
        stream->open(name, direction);
        return stream;
    }

    // The live connection; a lost server is asked again, and streams keep
    // the connection they were opened on. With `calls_` held.
    std::shared_ptr<Server> connection() {
        if (server_) {
            const Server::Lock lock(*server_);
            if (server_->connected(lock)) {
                return server_;
            }
        }
        server_.reset();
        server_ = with_context("connect to the sound server", [] { return Server::connect(); });
        return server_;
    }

    int id_of(const std::string& name) {
        auto known = std::find(names_.begin(), names_.end(), name);
        if (known == names_.end()) {
            names_.push_back(name);
            known = names_.end() - 1;
        }
        return static_cast<int>(known - names_.begin());
    }

    const std::string& server_name(const Device& device) const {
        if (device.id < 0 || static_cast<std::size_t>(device.id) >= names_.size()) {
            throw Error("the audio device is gone");
        }
        return names_[static_cast<std::size_t>(device.id)];
    }

    // One call at a time: the asks' thread and a caller of its own (the
    // self-test) would race the connection and the device table.
    std::mutex calls_;
    std::shared_ptr<Server> server_;
    // Device ids index this table of the server's device names.
    std::vector<std::string> names_;
};

thread_local std::optional<std::chrono::steady_clock::time_point> asked_by;

// The thread that answers the asks, one after another. It holds the host,
// so the host outlives it; at exit the ask it is on runs to its end (at most
// ANSWER_WITHIN) and the rest are dropped.
class AskThread {
  public:
    AskThread() : host_(system_host()), thread_([this] { run(); }) {}
    ~AskThread() {
        {
            const std::lock_guard guard(lock_);
            stopping_ = true;
        }
        woken_.notify_one();
        thread_.join();
    }
    AskThread(const AskThread&) = delete;
    AskThread& operator=(const AskThread&) = delete;

    void post(std::function<void()> job) {
        {
            const std::lock_guard guard(lock_);
            jobs_.push_back({std::move(job), std::chrono::steady_clock::now() + ANSWER_WITHIN});
        }
        woken_.notify_one();
    }

  private:
    struct Job {
        std::function<void()> work;
        std::chrono::steady_clock::time_point due;
    };

    void run() {
        while (true) {
            std::unique_lock guard(lock_);
            woken_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            guard.unlock();
            asked_by = job.due;
            job.work();
        }
    }

    std::shared_ptr<Host> host_;
    std::mutex lock_;
    std::condition_variable woken_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

std::shared_ptr<Host> system_host() {
    static auto host = std::make_shared<PulseHost>();
    return host;
}

namespace pulse {

std::chrono::steady_clock::time_point answer_by() {
    return asked_by.value_or(std::chrono::steady_clock::now() + ANSWER_WITHIN);
}

} // namespace pulse

namespace detail {

void post(std::function<void()> job) {
    static AskThread thread;
    thread.post(std::move(job));
}

} // namespace detail

} // namespace vocora::platform::audio
