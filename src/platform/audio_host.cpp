#include "platform/audio_host.hpp"

#include "core/c_handle.hpp"
#include "core/error.hpp"
#include "core/guard.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

// How long a closed microphone stays linked, corked, for the next open of
// the same device and format. pipewire-pulse answers a new record stream
// only once WirePlumber has linked it (50 to 160 ms); the loop closes one
// microphone and opens the next within a pass or two (the wake word handing
// over to the conversation, the conversation's end re-arming the wake
// listener). Two seconds covers that with room on a loaded machine, and is
// short enough that a desktop's recording indicator goes off soon after the
// program stops listening.
constexpr pa_usec_t KEEP_LINKED = 2'000'000;

const char* LOST_TEXT = "the audio stream stopped on its own (device lost?)";

// What libpulse's thread reaches through the stream's user data, always
// with the loop's lock held.
struct StreamState {
    StreamConfig config;
    InputCallback on_input;
    OutputCallback on_output;
    ErrorCallback on_error;
    pa_threaded_mainloop* loop = nullptr;
    bool stopping = false;
    // Set by the first failure: the stream's audio ends there, and it is
    // reported once.
    bool failed = false;
    // A kept microphone taken again: what reaches it before its uncork is
    // answered was heard before this open, and is dropped.
    bool stale = false;
};

// A closed microphone, corked and still linked, until the next open of its
// device and format takes it or its time is up.
struct KeptStream {
    pa_stream* stream = nullptr;
    std::unique_ptr<StreamState> state;
    std::string device;
};

// One connection to the sound server, with libpulse's thread. Every libpulse
// call is made with the loop's lock held; callbacks run on that thread with
// it held too.
class Server {
  public:
    static std::shared_ptr<Server> connect() {
        std::shared_ptr<Server> server(new Server);
        server->start();
        return server;
    }

    ~Server() {
        if (context_ != nullptr) {
            pa_threaded_mainloop_lock(loop_);
            close_kept();
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            pa_threaded_mainloop_unlock(loop_);
        }
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    class Lock {
      public:
        explicit Lock(Server& server) : loop_(server.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() { return context_; }
    pa_threaded_mainloop* loop() { return loop_; }

    // With the lock held.
    bool connected() { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // With the lock held: until `done` or the connection has failed.
    template <typename Done>
    void wait_until(Done done) {
        while (!done() && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_threaded_mainloop_wait(loop_);
        }
    }

    std::string error_text() { return pa_strerror(pa_context_errno(context_)); }

    // With the lock held: keeps a closed microphone, corked, in place of the
    // one kept before, and closes it for good after KEEP_LINKED.
    void keep(pa_stream* stream, std::unique_ptr<StreamState> state, std::string device) {
        close_kept();
        state->stopping = true;
        // The closed recorder's buffer goes with it.
        state->on_input = nullptr;
        state->on_error = nullptr;
        if (pa_operation* corking = pa_stream_cork(stream, 1, nullptr, nullptr)) {
            pa_operation_unref(corking);
        }
        kept_ =
            KeptStream{.stream = stream, .state = std::move(state), .device = std::move(device)};
        expiry_ = pa_context_rttime_new(context_, pa_rtclock_now() + KEEP_LINKED,
                                        &Server::on_expiry, this);
    }

    // With the lock held: the kept microphone when it is still linked to
    // `device` in `config`; a kept one that does not fit is closed.
    std::optional<KeptStream> take_kept(const std::string& device, const StreamConfig& config) {
        if (!kept_) {
            return std::nullopt;
        }
        const char* now_on = pa_stream_get_device_name(kept_->stream);
        const StreamConfig& was = kept_->state->config;
        const bool fits = pa_stream_get_state(kept_->stream) == PA_STREAM_READY &&
                          now_on != nullptr && device == now_on && kept_->device == device &&
                          was.channels == config.channels &&
                          was.sample_rate == config.sample_rate && was.format == config.format;
        if (!fits) {
            close_kept();
            return std::nullopt;
        }
        free_expiry();
        auto taken = std::move(kept_);
        kept_.reset();
        return taken;
    }

  private:
    Server() : loop_(pa_threaded_mainloop_new()) {
        if (loop_ == nullptr) {
            throw Error("create the sound server's main loop");
        }
    }

    static void on_state(pa_context*, void* user) noexcept {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
    }

    // On libpulse's thread: the kept microphone's time is up.
    static void on_expiry(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                          void* user) noexcept {
        static_cast<Server*>(user)->close_kept();
    }

    void free_expiry() {
        if (expiry_ != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->time_free(expiry_);
            expiry_ = nullptr;
        }
    }

    // With the lock held. Never waits on the server.
    void close_kept() {
        free_expiry();
        if (!kept_) {
            return;
        }
        pa_stream_set_state_callback(kept_->stream, nullptr, nullptr);
        pa_stream_set_read_callback(kept_->stream, nullptr, nullptr);
        pa_stream_disconnect(kept_->stream);
        pa_stream_unref(kept_->stream);
        kept_.reset();
    }

    void start() {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vocora");
        if (context_ == nullptr) {
            throw Error("create the sound server's context");
        }
        pa_context_set_state_callback(context_, &Server::on_state, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            throw Error(error_text());
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            throw Error("start the sound server's main loop");
        }
        Lock lock(*this);
        wait_until([this] { return connected(); });
        if (!connected()) {
            throw Error(error_text());
        }
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    std::optional<KeptStream> kept_;
    pa_time_event* expiry_ = nullptr;
};

// Waits for an introspection operation, then lets it go.
void finish(Server& server, pa_operation* operation, const bool& done) {
    if (operation == nullptr) {
        throw Error(server.error_text());
    }
    server.wait_until([&] { return done; });
    pa_operation_unref(operation);
    if (!done) {
        throw Error(server.error_text());
    }
}

struct Defaults {
    pa_threaded_mainloop* loop = nullptr;
    std::string sink;
    std::string source;
    bool done = false;
};

Defaults server_defaults(Server& server) {
    Defaults defaults;
    defaults.loop = server.loop();
    auto on_info = [](pa_context*, const pa_server_info* info, void* user) noexcept {
        auto* out = static_cast<Defaults*>(user);
        try {
            out->sink = info != nullptr && info->default_sink_name ? info->default_sink_name : "";
            out->source =
                info != nullptr && info->default_source_name ? info->default_source_name : "";
        } catch (...) {
            // The defaults stay unknown; every device is still listed.
        }
        out->done = true;
        pa_threaded_mainloop_signal(out->loop, 0);
    };
    auto* operation = pa_context_get_server_info(server.context(), on_info, &defaults);
    finish(server, operation, defaults.done);
    return defaults;
}

// What an introspection list gathers: each device with its server name.
struct Listing {
    Server* server = nullptr;
    std::vector<std::pair<std::string, Device>> found;
    bool done = false;
    bool failed = false;
};

template <typename Info>
void take(Listing& listing, const Info* info, bool input, int eol) {
    if (eol != 0) {
        listing.done = true;
        pa_threaded_mainloop_signal(listing.server->loop(), 0);
        return;
    }
    if (info == nullptr || listing.failed) {
        return;
    }
    try {
        Device device;
        if (info->description != nullptr) {
            device.name = info->description;
        } else if (info->name != nullptr) {
            device.name = info->name;
        }
        (input ? device.input_channels : device.output_channels) = info->sample_spec.channels;
        device.default_sample_rate = info->sample_spec.rate;
        listing.found.emplace_back(info->name != nullptr ? info->name : "", std::move(device));
    } catch (...) {
        listing.failed = true;
    }
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) noexcept {
    take(*static_cast<Listing*>(user), info, true, eol);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) noexcept {
    take(*static_cast<Listing*>(user), info, false, eol);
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
        Server::Lock lock(*server_);
        for (auto* operation : {&timing_, &uncorking_}) {
            if (*operation) {
                pa_operation_cancel(operation->get());
                operation->reset();
            }
        }
        if (!device_.empty() && !state_->failed && server_->connected() &&
            pa_stream_get_state(stream_) == PA_STREAM_READY) {
            server_->keep(stream_, std::move(state_), std::move(device_));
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
        if (input && take_kept(server_name)) {
            return;
        }
        const pa_sample_spec spec{pa_format(state_->config.format), state_->config.sample_rate,
                                  static_cast<std::uint8_t>(state_->config.channels)};
        if (pa_sample_spec_valid(&spec) == 0) {
            throw Error("the sound server cannot open a stream of " +
                        std::to_string(state_->config.channels) + " channels at " +
                        std::to_string(state_->config.sample_rate) + " Hz");
        }
        Server::Lock lock(*server_);
        stream_ = pa_stream_new(server_->context(), input ? "Vocora microphone" : "Vocora speech",
                                &spec, nullptr);
        if (stream_ == nullptr) {
            throw Error(server_->error_text());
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
            pa_stream_set_write_callback(stream_, &PulseStream::on_write, state_.get());
            connected = pa_stream_connect_playback(stream_, server_name.c_str(), &attr, flags,
                                                   nullptr, nullptr);
        }
        if (connected < 0) {
            throw Error(server_->error_text());
        }
        server_->wait_until([this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; });
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            throw Error(server_->error_text());
        }
        if (input) {
            device_ = server_name;
        }
    }

    void play() override {
        Server::Lock lock(*server_);
        uncorking_.reset(pa_stream_cork(stream_, 0, &PulseStream::on_uncorked, state_.get()));
        if (!uncorking_) {
            throw Error(server_->error_text());
        }
        // So the player's first reading of the clock finds a report.
        ask_timing();
    }

    // What the sink has taken from the stream less what it still holds, as
    // the server last reported it; every call asks for a fresh report unless
    // one is on its way. libpulse's interpolation is not used: it runs on
    // from the uncork while a sink that pulls in bursts has taken nothing.
    std::optional<std::chrono::duration<double>> played() const override {
        Server::Lock lock(*server_);
        ask_timing();
        pa_usec_t usec = 0;
        if (pa_stream_get_time(stream_, &usec) < 0) {
            return std::nullopt;
        }
        return std::chrono::microseconds(usec);
    }

  private:
    // With the lock held: takes over the microphone kept on `server_name`,
    // if one fits, with this stream's callbacks. What the server still held
    // from before is flushed, and what arrives before the uncork is answered
    // is dropped, so the audio starts at this open.
    bool take_kept(const std::string& server_name) {
        auto kept = server_->take_kept(server_name, state_->config);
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

    // With the lock held: a timing report, unless one is on its way.
    void ask_timing() const {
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
        if (!state->failed) {
            render(*state, data, bytes / sample_bytes(state->config.format));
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
    // The timing report asked for last, until it is taken.
    mutable core::CHandle<pa_operation, pa_operation_unref> timing_;
    core::CHandle<pa_operation, pa_operation_unref> uncorking_;
};

class PulseHost final : public Host {
  public:
    std::vector<Device> devices(Direction direction) override {
        auto server = connection();
        Server::Lock lock(*server);
        const Defaults defaults = server_defaults(*server);
        const bool input = direction == Direction::Input;
        const std::string& preferred = input ? defaults.source : defaults.sink;
        Listing listing;
        listing.server = server.get();
        auto* operation =
            input ? pa_context_get_source_info_list(server->context(), on_source, &listing)
                  : pa_context_get_sink_info_list(server->context(), on_sink, &listing);
        finish(*server, operation, listing.done);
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
        auto server = connection();
        const std::string& name = server_name(device);
        auto stream = std::make_unique<PulseStream>(std::move(server), std::move(state));
        stream->open(name, direction);
        return stream;
    }

    // The live connection; a lost server is asked again, and streams keep
    // the connection they were opened on.
    std::shared_ptr<Server> connection() {
        check_thread();
        if (server_) {
            Server::Lock lock(*server_);
            if (server_->connected()) {
                return server_;
            }
        }
        server_.reset();
        server_ = with_context("connect to the sound server", [] { return Server::connect(); });
        return server_;
    }

    // The loop owns the host: a second thread would race the device table.
    void check_thread() {
        if (owner_ == std::thread::id()) {
            owner_ = std::this_thread::get_id();
        } else if (owner_ != std::this_thread::get_id()) {
            throw Error("the audio host was called from a thread other than its owner's");
        }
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

    std::shared_ptr<Server> server_;
    // Device ids index this table of the server's device names.
    std::vector<std::string> names_;
    std::thread::id owner_;
};

} // namespace

std::shared_ptr<Host> system_host() {
    static auto host = std::make_shared<PulseHost>();
    return host;
}

} // namespace vocora::platform::audio
