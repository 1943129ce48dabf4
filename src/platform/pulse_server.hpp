#pragma once

// The sound server's connection, and what libpulse's thread reaches of a
// stream; only the audio host includes it.

#include "core/error.hpp"
#include "platform/audio_host.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vocora::platform::audio::pulse {

// How long a closed microphone stays linked, corked, for the next open of
// the same device and format. pipewire-pulse answers a new record stream
// only once WirePlumber has linked it (50 to 160 ms); the loop closes one
// microphone and opens the next within a pass or two (the wake word handing
// over to the conversation, the conversation's end re-arming the wake
// listener). Two seconds covers that with room on a loaded machine, and is
// short enough that a desktop's recording indicator goes off soon after the
// program stops listening.
constexpr pa_usec_t KEEP_LINKED = 2'000'000;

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
void finish(Server& server, pa_operation* operation, const bool& done);

// The server's default sink and source names.
struct Defaults {
    pa_threaded_mainloop* loop = nullptr;
    std::string sink;
    std::string source;
    bool done = false;
};
Defaults server_defaults(Server& server);

// What an introspection list gathers: each device with its server name.
struct Listing {
    Server* server = nullptr;
    std::vector<std::pair<std::string, Device>> found;
    bool done = false;
    bool failed = false;
};
void on_source(pa_context*, const pa_source_info* info, int eol, void* user) noexcept;
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) noexcept;

} // namespace vocora::platform::audio::pulse
