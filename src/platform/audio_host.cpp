#include "platform/audio_host.hpp"

#include "core/error.hpp"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <array>
#include <atomic>
#include <cmath>
#include <dlfcn.h>
#include <future>
#include <mutex>
#include <portaudio.h>
#include <thread>

namespace vocora::platform::audio {

std::string_view sample_format_name(SampleFormat format) {
    static constexpr std::array<std::string_view, 11> names = {
        "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
    return names.at(static_cast<std::size_t>(format));
}

bool is_raw_hardware_name(std::string_view name) {
    return name.starts_with("hw:") || name.find("(hw:") != std::string_view::npos ||
           name.find("plughw:") != std::string_view::npos;
}

bool finishes_within(std::function<void()> work, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([work = std::move(work), done]() mutable {
        work();
        // What the work held goes before the caller hears it has finished.
        work = nullptr;
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

namespace {

// Listing devices makes ALSA probe every configured PCM, and ALSA and the
// JACK client library behind its jack plugin print each failed probe (no
// card, no JACK server) on standard error. What matters reaches us as return
// codes, so both are quieted.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void quiet_probing() {
    snd_lib_error_set_handler(quiet_alsa);
    // The plugin loads this same library later, so its callbacks stay set.
    void* jack = dlopen("libjack.so.0", RTLD_LAZY | RTLD_GLOBAL);
    if (jack == nullptr) {
        return;
    }
    using SetCallback = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<SetCallback>(dlsym(jack, name))) {
            set(quiet_jack);
        }
    }
}

std::string pa_error_text(PaError err) {
    std::string text = Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info != nullptr && info->errorText != nullptr && *info->errorText != '\0') {
            text += ": ";
            text += info->errorText;
        }
    }
    return text;
}

void check(PaError err) {
    if (err < 0) {
        throw Error(pa_error_text(err));
    }
}

// One PortAudio initialisation. Device ids are only valid within it, so
// every stream keeps the one it was opened under alive.
class Library {
  public:
    Library() {
        static std::once_flag quiet;
        std::call_once(quiet, quiet_probing);
        with_context("initialise PortAudio", [] { check(Pa_Initialize()); });
    }
    ~Library() { Pa_Terminate(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

Device describe(PaDeviceIndex index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    Device device;
    device.id = index;
    if (info == nullptr) {
        return device;
    }
    if (info->name != nullptr) {
        device.name = info->name;
    }
    device.input_channels = static_cast<std::uint16_t>(std::max(info->maxInputChannels, 0));
    device.output_channels = static_cast<std::uint16_t>(std::max(info->maxOutputChannels, 0));
    device.default_sample_rate = info->defaultSampleRate;
    return device;
}

PaSampleFormat pa_format(SampleFormat format) {
    switch (format) {
    case SampleFormat::F32:
        return paFloat32;
    case SampleFormat::I16:
        return paInt16;
    default:
        throw Error("PortAudio cannot open a stream of sample format " +
                    std::string(sample_format_name(format)));
    }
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

// Aborting a stream joins PortAudio's thread. When the sound server dies,
// PortAudio 19.6's ALSA thread can loop for good in an error path that jumps
// back to itself (PortAudio issue 1037), with cancellation off, so the join
// would never return: the stop gets this long, and a stream that has not
// stopped by then is left to the thread stopping it.
constexpr std::chrono::seconds STOP_LIMIT{5};

// What PortAudio's thread reaches through the stream's user data. It stays
// with the stop when that is left behind.
struct StreamState {
    std::shared_ptr<Library> library;
    StreamConfig config;
    InputCallback on_input;
    OutputCallback on_output;
    ErrorCallback on_error;
    ::PaStream* stream = nullptr;
    std::atomic<bool> stopping{false};
};

class PaStreamHandle final : public Stream {
  public:
    PaStreamHandle(std::shared_ptr<Library> library, StreamConfig config, InputCallback on_input,
                   OutputCallback on_output, ErrorCallback on_error)
        : state_(std::make_shared<StreamState>()) {
        state_->library = std::move(library);
        state_->config = config;
        state_->on_input = std::move(on_input);
        state_->on_output = std::move(on_output);
        state_->on_error = std::move(on_error);
    }

    ~PaStreamHandle() override {
        if (state_->stream == nullptr) {
            return;
        }
        state_->stopping = true;
        auto stop = [state = state_] {
            if (Pa_IsStreamStopped(state->stream) == 0) {
                Pa_AbortStream(state->stream);
            }
            Pa_CloseStream(state->stream);
        };
        if (!finishes_within(stop, STOP_LIMIT) && state_->on_error) {
            state_->on_error("the audio stream did not stop (device lost?)");
        }
    }

    void open(const Device& device, Direction direction) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device.id);
        if (info == nullptr) {
            throw Error("the audio device is gone");
        }
        PaStreamParameters params{};
        params.device = device.id;
        params.channelCount = state_->config.channels;
        params.sampleFormat = pa_format(state_->config.format);
        const bool input = direction == Direction::Input;
        // ALSA's default output buffer of about 35 ms runs dry on a busy
        // machine, and an underrun throws away what it held: the start of a
        // reply went missing.
        params.suggestedLatency =
            input ? info->defaultHighInputLatency : std::max(info->defaultHighOutputLatency, 0.1);
        check(Pa_OpenStream(&state_->stream, input ? &params : nullptr, input ? nullptr : &params,
                            state_->config.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                            &PaStreamHandle::on_block, state_.get()));
        check(Pa_SetStreamFinishedCallback(state_->stream, &PaStreamHandle::on_finished));
    }

    void play() override { check(Pa_StartStream(state_->stream)); }

    std::chrono::duration<double> output_latency() const override {
        const PaStreamInfo* info = Pa_GetStreamInfo(state_->stream);
        return std::chrono::duration<double>(info != nullptr ? info->outputLatency : 0.0);
    }

  private:
    static int on_block(const void* in, void* out, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
        auto* state = static_cast<StreamState*>(user);
        const std::size_t count = frames * state->config.channels;
        if (in != nullptr && state->on_input) {
            deliver(*state, in, count);
        }
        if (out != nullptr && state->on_output) {
            render(*state, out, count);
        }
        return paContinue;
    }

    // PortAudio has no error callback: a stream that finishes without being
    // stopped by us has lost its device.
    static void on_finished(void* user) {
        auto* state = static_cast<StreamState*>(user);
        if (!state->stopping && state->on_error) {
            state->on_error("the audio stream stopped on its own (device lost?)");
        }
    }

    static void deliver(StreamState& state, const void* in, std::size_t count) {
        if (state.config.format == SampleFormat::I16) {
            state.on_input(
                std::span<const std::int16_t>(static_cast<const std::int16_t*>(in), count));
        } else {
            state.on_input(std::span<const float>(static_cast<const float*>(in), count));
        }
    }

    static void render(StreamState& state, void* out, std::size_t count) {
        if (state.config.format == SampleFormat::I16) {
            state.on_output(std::span<std::int16_t>(static_cast<std::int16_t*>(out), count));
        } else {
            state.on_output(std::span<float>(static_cast<float*>(out), count));
        }
    }

    std::shared_ptr<StreamState> state_;
};

class PortAudioHost final : public Host {
  public:
    std::vector<Device> devices(Direction direction) override {
        refresh();
        PaHostApiIndex api = Pa_GetDefaultHostApi();
        check(api);
        const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
        if (info == nullptr) {
            throw Error("no default audio host");
        }
        const PaDeviceIndex preferred =
            direction == Direction::Input ? info->defaultInputDevice : info->defaultOutputDevice;
        std::vector<Device> listed;
        for (int i = 0; i < info->deviceCount; ++i) {
            PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(api, i);
            check(index);
            Device device = describe(index);
            if (device.name && is_raw_hardware_name(*device.name)) {
                continue;
            }
            listed.insert(index == preferred ? listed.begin() : listed.end(), std::move(device));
        }
        return listed;
    }

    std::optional<Device> default_output_device() override {
        refresh();
        PaDeviceIndex index = Pa_GetDefaultOutputDevice();
        if (index == paNoDevice) {
            return std::nullopt;
        }
        return describe(index);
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
        auto stream = std::make_unique<PaStreamHandle>(library(), config, std::move(on_data),
                                                       nullptr, std::move(on_error));
        stream->open(device, Direction::Input);
        return stream;
    }

    std::unique_ptr<Stream> build_output_stream(const Device& device, const StreamConfig& config,
                                                OutputCallback on_data,
                                                ErrorCallback on_error) override {
        auto stream = std::make_unique<PaStreamHandle>(library(), config, nullptr,
                                                       std::move(on_data), std::move(on_error));
        stream->open(device, Direction::Output);
        return stream;
    }

  private:
    // PortAudio only sees devices that came or went after a fresh
    // initialisation, which is possible while no stream holds the old one.
    void refresh() {
        if (library_ && library_.use_count() == 1) {
            library_.reset();
        }
        library();
    }

    std::shared_ptr<Library> library() {
        if (!library_) {
            library_ = std::make_shared<Library>();
        }
        return library_;
    }

    std::shared_ptr<Library> library_;
};

} // namespace

std::shared_ptr<Host> portaudio_host() {
    static auto host = std::make_shared<PortAudioHost>();
    return host;
}

} // namespace vocora::platform::audio
