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
    // Silence a speaker stream still writes ahead of its first sample.
    std::size_t lead_bytes = 0;
};

// A closed microphone, corked and still linked, until the next open of its
// device and format takes it or its time is up.
struct KeptStream {
    pa_stream* stream = nullptr;
    std::unique_ptr<StreamState> state;
    std::string device;
};

// When the ask being answered on this thread is due: the ask's deadline on
// the audio layer's thread, ANSWER_WITHIN from now elsewhere.
std::chrono::steady_clock::time_point answer_by();

// One connection to the sound server, with libpulse's thread. Every libpulse
// call is made with the loop's lock held, which the functions that need it
// say by taking a `const Lock&`; callbacks run on that thread with it held.
class Server {
  public:
    static std::shared_ptr<Server> connect() {
        std::shared_ptr<Server> server(new Server);
        server->start();
        return server;
    }

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // libpulse's lock, held for its life: the one way to the calls that
    // need it.
    class Lock {
      public:
        explicit Lock(Server& server) : loop_(server.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() {
            if (owned_) {
                pa_threaded_mainloop_unlock(loop_);
            }
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        friend class Server;
        // On libpulse's thread, which holds the lock while it calls back.
        struct InCallback {};
        Lock(pa_threaded_mainloop* loop, InCallback) : loop_(loop), owned_(false) {}

        pa_threaded_mainloop* loop_;
        bool owned_ = true;
    };

    pa_context* context(const Lock&) { return context_; }
    pa_threaded_mainloop* loop() { return loop_; }

    bool connected(const Lock&) { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

    // Until `done`, the connection has failed, or the ask is due: then the
    // server "does not answer".
    template <typename Done>
    void wait_until(const Lock& lock, Done done) {
        const auto due = answer_by();
        const Alarm alarm(*this, lock, due);
        while (!done() && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            if (std::chrono::steady_clock::now() >= due) {
                throw NoAnswer("the sound server does not answer (" + name(lock) + ")");
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    std::string error_text(const Lock&) { return pa_strerror(pa_context_errno(context_)); }

    // Keeps a closed microphone, corked, in place of the one kept before,
    // and closes it for good after KEEP_LINKED.
    void keep(const Lock& lock, pa_stream* stream, std::unique_ptr<StreamState> state,
              std::string device);

    // The kept microphone when it is still linked to `device` in `config`;
    // a kept one that does not fit is closed.
    std::optional<KeptStream> take_kept(const Lock& lock, const std::string& device,
                                        const StreamConfig& config);

  private:
    // Wakes the waits of the lock's holder at `due`, so that a server that
    // never answers cannot hold them.
    class Alarm {
      public:
        Alarm(Server& server, const Lock& lock, std::chrono::steady_clock::time_point due);
        ~Alarm();
        Alarm(const Alarm&) = delete;
        Alarm& operator=(const Alarm&) = delete;

      private:
        Server& server_;
        pa_time_event* event_ = nullptr;
    };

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
                          void* user) noexcept;

    // The server this connection goes to, as libpulse names it.
    std::string name(const Lock&);
    static std::string address();
    void free_expiry(const Lock&);
    // Never waits on the server.
    void close_kept(const Lock& lock);
    void start();

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    std::optional<KeptStream> kept_;
    pa_time_event* expiry_ = nullptr;
};

// Waits for an introspection operation, then lets it go.
void finish(const Server::Lock& lock, Server& server, pa_operation* operation, const bool& done);

// The server's default sink and source names.
struct Defaults {
    pa_threaded_mainloop* loop = nullptr;
    std::string sink;
    std::string source;
    // "pulseaudio", or "PulseAudio (on PipeWire 1.0.5)" from pipewire-pulse.
    std::string server_name;
    bool done = false;
};
Defaults server_defaults(const Server::Lock& lock, Server& server);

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
