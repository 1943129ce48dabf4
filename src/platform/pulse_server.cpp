/*
 * Holds a PulseAudio connection on a threaded main loop and turns libpulse's asynchronous answers
 * into blocking calls. A caller takes the lock, starts a request and waits; the wait lets go of
 * the lock, so that callbacks on the loop's thread can store the result, set a flag and signal. A
 * timer wakes the wait at its deadline when no answer comes. The connection also holds at most one
 * corked stream, which the next fitting open takes over or a second timer closes, both under that
 * same lock.
 */
#include "platform/pulse_server.hpp"

#include "core/c_handle.hpp"
#include "core/error.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace vocora::platform::audio::pulse {

// The lock ends with the inner block, before the loop is stopped: stopping joins the loop's
// thread, which would never finish while this thread held the lock. The context is null when
// start() failed to create it.
Server::~Server() {
    if (context_ != nullptr) {
        const Lock lock(*this);
        close_kept(lock);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// Takes over the caller's reference to the stream, which close_kept later drops unless take_kept
// hands it on. Closing the previous one first also frees its timer, so a single expiry is ever
// pending.
void Server::keep(const Lock& lock, pa_stream* stream, std::unique_ptr<StreamState> state,
                  std::string device) {
    close_kept(lock);
    state->stopping = true;
    // The closed recorder's buffer goes with it.
    state->on_input = nullptr;
    state->on_error = nullptr;
    // The cork is only requested, not waited for; the unref drops our handle and leaves the
    // request running.
    if (pa_operation* corking = pa_stream_cork(stream, 1, nullptr, nullptr)) {
        pa_operation_unref(corking);
    }
    kept_ = KeptStream{.stream = stream, .state = std::move(state), .device = std::move(device)};
    expiry_ =
        pa_context_rttime_new(context_, pa_rtclock_now() + KEEP_LINKED, &Server::on_expiry, this);
}

std::optional<KeptStream> Server::take_kept(const Lock& lock, const std::string& device,
                                            const StreamConfig& config) {
    if (!kept_) {
        return std::nullopt;
    }
    const char* now_on = pa_stream_get_device_name(kept_->stream);
    const StreamConfig& was = kept_->state->config;
    // Both names must match because the server can move a stream. One kept for "a" and since moved
    // to "b" fits neither request: "a" differs from where it is now, "b" from what it was opened
    // for.
    const bool fits = pa_stream_get_state(kept_->stream) == PA_STREAM_READY && now_on != nullptr &&
                      device == now_on && kept_->device == device &&
                      was.channels == config.channels && was.sample_rate == config.sample_rate &&
                      was.format == config.format;
    if (!fits) {
        close_kept(lock);
        return std::nullopt;
    }
    free_expiry(lock);
    auto taken = std::move(kept_);
    // A moved-from optional still counts as full, with the raw stream pointer in it; without the
    // reset, close_kept would disconnect the stream just handed out.
    kept_.reset();
    return taken;
}

Server::Alarm::Alarm(Server& server, const Lock&, std::chrono::steady_clock::time_point due)
    : server_(server) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        due - std::chrono::steady_clock::now());
    // The deadline is carried over to libpulse's clock as time left. One 3 ms past gives -3000,
    // raised to 0; cast to the unsigned type as it was, it would become an enormous delay.
    const auto after = static_cast<pa_usec_t>(std::max<std::int64_t>(left.count(), 0));
    auto wake = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) noexcept {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
    };
    event_ = pa_context_rttime_new(server.context_, pa_rtclock_now() + after, wake, server.loop_);
}

Server::Alarm::~Alarm() {
    if (event_ != nullptr) {
        pa_threaded_mainloop_get_api(server_.loop_)->time_free(event_);
    }
}

void Server::on_expiry(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                       void* user) noexcept {
    auto* server = static_cast<Server*>(user);
    // libpulse already holds the lock here, so this Lock neither takes nor releases it. close_kept
    // then frees the very timer that is firing.
    server->close_kept(Lock(server->loop_, Lock::InCallback{}));
}

std::string Server::name(const Lock&) {
    const char* server = pa_context_get_server(context_);
    return server != nullptr ? server : "the default one";
}

void Server::free_expiry(const Lock&) {
    if (expiry_ != nullptr) {
        pa_threaded_mainloop_get_api(loop_)->time_free(expiry_);
        expiry_ = nullptr;
    }
}

void Server::close_kept(const Lock& lock) {
    free_expiry(lock);
    if (!kept_) {
        return;
    }
    // The callbacks go before the disconnect and the reset, since the state they reach is
    // destroyed with kept_.
    pa_stream_set_state_callback(kept_->stream, nullptr, nullptr);
    pa_stream_set_read_callback(kept_->stream, nullptr, nullptr);
    pa_stream_disconnect(kept_->stream);
    pa_stream_unref(kept_->stream);
    kept_.reset();
}

// Until the loop's thread starts, nothing runs concurrently, so the first calls need no lock. A
// throw leaves the cleanup to the destructor, as connect() already owns the object.
void Server::start() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vocora");
    if (context_ == nullptr) {
        throw Error("create the sound server's context");
    }
    pa_context_set_state_callback(context_, &Server::on_state, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        throw Error(std::string(pa_strerror(pa_context_errno(context_))) + " (" + address() + ")");
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        throw Error("start the sound server's main loop");
    }
    const Lock lock(*this);
    wait_until(lock, [&] { return connected(lock); });
    // The wait also ends when the connection fails, so its return alone does not mean success.
    if (!connected(lock)) {
        throw Error(error_text(lock) + " (" + address() + ")");
    }
}

// Where libpulse looks for the server, so that a refusal says which one.
std::string Server::address() {
    if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') {
        return "the sound server at " + std::string(server);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime != '\0') {
        return "the sound server at " + std::string(runtime) + "/pulse/native";
    }
    return "no XDG_RUNTIME_DIR or PULSE_SERVER says where the sound server is";
}

// Owns the operation from here on and releases it on every path. `done` is a reference because the
// callback changes it during the wait.
void finish(const Server::Lock& lock, Server& server, pa_operation* operation, const bool& done) {
    if (operation == nullptr) {
        throw Error(server.error_text(lock));
    }
    const core::CHandle<pa_operation, pa_operation_unref> held(operation);
    try {
        server.wait_until(lock, [&] { return done; });
    } catch (...) {
        // Its callback would write to what the caller is about to drop.
        pa_operation_cancel(operation);
        throw;
    }
    if (!done) {
        throw Error(server.error_text(lock));
    }
}

Defaults server_defaults(const Server::Lock& lock, Server& server) {
    Defaults defaults;
    defaults.loop = server.loop();
    auto on_info = [](pa_context*, const pa_server_info* info, void* user) noexcept {
        auto* out = static_cast<Defaults*>(user);
        try {
            out->sink = info != nullptr && info->default_sink_name ? info->default_sink_name : "";
            out->source =
                info != nullptr && info->default_source_name ? info->default_source_name : "";
            out->server_name = info != nullptr && info->server_name ? info->server_name : "";
        } catch (...) {
            // The defaults stay unknown; every device is still listed.
        }
        // Set even when copying the names failed; otherwise the caller would wait until its
        // deadline.
        out->done = true;
        pa_threaded_mainloop_signal(out->loop, 0);
    };
    auto* operation = pa_context_get_server_info(server.context(lock), on_info, &defaults);
    finish(lock, server, operation, defaults.done);
    return defaults;
}

namespace {

template <typename Info>
void take(Listing& listing, const Info* info, bool input, int eol) {
    // A nonzero eol carries no device: it marks the list's end or an error, and either one ends
    // the wait.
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
        // Later entries are then skipped, but the listing still runs to its eol, which releases
        // the waiting caller.
        listing.failed = true;
    }
}

} // namespace

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) noexcept {
    take(*static_cast<Listing*>(user), info, true, eol);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) noexcept {
    take(*static_cast<Listing*>(user), info, false, eol);
}

} // namespace vocora::platform::audio::pulse
