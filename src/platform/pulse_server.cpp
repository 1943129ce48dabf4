#include "platform/pulse_server.hpp"

#include "core/error.hpp"

namespace vocora::platform::audio::pulse {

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

namespace {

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

} // namespace

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) noexcept {
    take(*static_cast<Listing*>(user), info, true, eol);
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) noexcept {
    take(*static_cast<Listing*>(user), info, false, eol);
}

} // namespace vocora::platform::audio::pulse
