/*
 * Streams audio to a realtime transcription socket and gathers the text that comes back. Opening a
 * stream connects, waits for the greeting and then configures the session, in that order. Each fed
 * chunk is converted, split into append events and sent, after which the events already received
 * are taken in without waiting; finishing a turn sends a flush and waits for the rest. A failed
 * send opens a new socket, while a failed read only reports its error.
 */
#include "providers/mistral/realtime_stt.hpp"

#include "core/base64.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/within.hpp"
#include "net/hosts.hpp"
#include "net/websocket.hpp"
#include "providers/mistral/realtime_events.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <span>

namespace vocora::providers::mistral::realtime_stt {
namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

// Used both for the format declared to the server and for converting chunks; the two must agree,
// or the audio would be read at the wrong speed.
constexpr std::uint32_t audio_rate = 16000;

asio::awaitable<std::unique_ptr<net::WebSocket>> connect(net::WsRequest request) {
    try {
        co_return co_await net::WebSocket::connect(std::move(request));
    } catch (...) {
        rethrow_with_context("connect Mistral realtime websocket");
    }
}

// A socket whose reader failed is not the stream's end: the stream's next
// send finds it broken and reconnects. So a read error leaves as a plain one.
[[noreturn]] void rethrow_read_error(std::string context) {
    // Call this only from a catch handler: the bare throw needs an exception being handled and
    // terminates the program without one.
    try {
        throw;
    } catch (const net::ConnectionClosed& e) {
        // The inner throw makes the plain Error the exception being handled, so the context is put
        // around it and the ConnectionClosed type is gone while its message stays.
        try {
            throw Error(e.what());
        } catch (...) {
            rethrow_with_context(std::move(context));
        }
    } catch (...) {
        rethrow_with_context(std::move(context));
    }
}

std::optional<net::WsMessage> try_read_with_context(net::WebSocket& socket, std::string context) {
    try {
        return socket.try_read();
    } catch (...) {
        rethrow_read_error(std::move(context));
    }
}

asio::awaitable<std::optional<net::WsMessage>> read_with_context(net::WebSocket& socket,
                                                                 std::string context) {
    try {
        co_return co_await socket.read();
    } catch (const boost::system::system_error& e) {
        // A cancelled read leaves as it is, without context, so the code that cancelled it can
        // still recognise the error.
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
        rethrow_read_error(std::move(context));
    } catch (...) {
        rethrow_read_error(std::move(context));
    }
}

// The error being handled, its messages unchanged, as the stream's end: the
// old socket is gone and no new one could be opened.
[[noreturn]] void rethrow_as_ended() {
    try {
        throw;
    } catch (const net::ConnectionClosed&) {
        throw;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        // An exception thrown with a nested cause also derives from std::nested_exception, which
        // this cast finds. Without a cause, the message alone is carried over.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        if (nested == nullptr || !nested->nested_ptr()) {
            throw net::ConnectionClosed(message);
        }
        // Rethrowing the cause makes it the current exception, which throw_with_nested then
        // captures. An error "A" caused by "B" thus becomes a ConnectionClosed "A" still caused by
        // "B".
        try {
            nested->rethrow_nested();
        } catch (...) {
            std::throw_with_nested(net::ConnectionClosed(message));
        }
    }
}

// Key and model are taken by value, so the coroutine owns them for as long as it runs.
asio::awaitable<std::unique_ptr<net::WebSocket>> greeted_socket(std::string api_key,
                                                                std::string model) {
    // The model goes into the address unchanged.
    auto request = with_context("build mistral realtime request", [&] {
        return net::WsRequest::parse("wss://" + net::mistral_host() +
                                     "/v1/audio/transcriptions/realtime?model=" + model);
    });
    with_context("build mistral realtime auth header",
                 [&] { request.add_header("Authorization", "Bearer " + api_key); });
    auto socket = co_await connect(std::move(request));
    // The loop has no limit of its own and skips binary messages and other events; open_socket
    // bounds the whole wait.
    for (;;) {
        auto message = co_await read_with_context(*socket, "read mistral session event");
        if (!message) {
            throw Error("mistral realtime websocket closed before session.created");
        }
        if (!message->text) {
            continue;
        }
        if (greeting_event(message->data)) {
            co_return socket;
        }
    }
}

} // namespace

json session_update() {
    return {{"type", "session.update"},
            {"session",
             {{"audio_format", {{"encoding", "pcm_s16le"}, {"sample_rate", audio_rate}}},
              {"target_streaming_delay_ms", 480}}}};
}

json flush_event() {
    return {{"type", "input_audio.flush"}};
}

std::vector<json> append_events(const RecordedAudio& chunk) {
    // With two bytes a sample, an even limit never cuts a sample in half. A chunk of 600000 bytes
    // becomes parts of 262144, 262144 and 75712 bytes; one full part is 8.192 seconds at 16000
    // samples a second.
    static_assert(MAX_APPEND_BYTES % 2 == 0, "a part ends between samples");
    const auto bytes = core::dsp::pcm16_mono_bytes(chunk, audio_rate);
    std::vector<json> events;
    const std::span<const std::uint8_t> all(bytes);
    for (std::size_t at = 0; at < all.size(); at += MAX_APPEND_BYTES) {
        const auto part = all.subspan(at, std::min(MAX_APPEND_BYTES, all.size() - at));
        events.push_back(
            json{{"audio", core::base64::encode(part)}, {"type", "input_audio.append"}});
    }
    return events;
}

asio::awaitable<void> send_json(net::WebSocket& socket, const json& value) {
    try {
        co_await socket.send_text(value.dump());
    } catch (...) {
        rethrow_with_context("send mistral realtime event");
    }
}

asio::awaitable<std::unique_ptr<net::WebSocket>>
open_socket(const std::string& api_key, const std::string& model, milliseconds limit) {
    // The result is an optional around the socket pointer: an empty optional means the time ran
    // out, while a failed connection or greeting arrives as an exception.
    auto socket = co_await core::within(greeted_socket(api_key, model), limit);
    if (!socket) {
        throw Error("timed out waiting for session.created");
    }
    co_await send_json(**socket, session_update());
    co_return std::move(*socket);
}

MistralRealtimeStt::MistralRealtimeStt(std::string api_key, std::string model, Limits limits)
    : api_key_(std::move(api_key)), model_(std::move(model)), limits_(limits) {}

asio::awaitable<std::unique_ptr<TranscriptStream>> MistralRealtimeStt::open_stream() {
    auto socket = co_await open_socket(api_key_, model_, limits_.setup);
    co_return std::make_unique<MistralTranscriptStream>(std::move(socket), api_key_, model_,
                                                        limits_);
}

MistralTranscriptStream::MistralTranscriptStream(std::unique_ptr<net::WebSocket> socket,
                                                 std::string api_key, std::string model,
                                                 Limits limits)
    : socket_(std::move(socket)), api_key_(std::move(api_key)), model_(std::move(model)),
      limits_(limits) {}

// Defined here because the header only forward-declares net::WebSocket, and destroying the
// unique_ptr needs the complete type.
MistralTranscriptStream::~MistralTranscriptStream() = default;

asio::awaitable<void> MistralTranscriptStream::send_reconnecting(const json& event) {
    // A co_await is not allowed inside a catch handler, so the handler only notes the failure and
    // the reconnect runs after it.
    bool sent = true;
    try {
        co_await send_json(*socket_, event);
    } catch (...) {
        sent = false;
    }
    if (sent) {
        co_return;
    }
    std::cerr << "mistral realtime socket lost; reconnecting" << std::endl;
    // A failed reconnect keeps the old socket; the audio it lost is not resent.
    std::unique_ptr<net::WebSocket> fresh;
    try {
        fresh = co_await open_socket(api_key_, model_, limits_.setup);
    } catch (...) {
        rethrow_as_ended();
    }
    // Replaced only once the new session is configured, so socket_ is not left null by a failure.
    // The transcript is untouched: text from before the loss stays and the new session adds to it.
    socket_ = std::move(fresh);
    co_await send_json(*socket_, event);
}

asio::awaitable<void> MistralTranscriptStream::drain(milliseconds per_read, milliseconds total) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    for (;;) {
        std::optional<net::WsMessage> message;
        // A per_read of zero takes only messages that have already arrived; it does not wait and
        // `total` plays no part.
        if (per_read.count() <= 0) {
            message = try_read_with_context(*socket_, "read mistral realtime event");
        } else {
            const auto left = std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                co_return;
            }
            // The wait is the shorter of the two bounds: with 700 ms per read and 400 ms left of
            // the total, it lasts 400 ms. A timeout and a closed socket both leave `message`
            // empty.
            auto got =
                co_await core::within(read_with_context(*socket_, "read mistral realtime event"),
                                      std::min(per_read, left));
            if (got) {
                message = std::move(*got);
            }
        }
        // Silence, or the end of the stream.
        if (!message) {
            co_return;
        }
        if (!message->text) {
            continue;
        }
        if (transcript_event(message->data, transcript_)) {
            co_return;
        }
    }
}

asio::awaitable<void> MistralTranscriptStream::feed(const RecordedAudio& chunk) {
    for (const auto& event : append_events(chunk)) {
        co_await send_reconnecting(event);
    }
    // Taking events after each chunk keeps deltas from piling up until the flush, and it also
    // brings out a server error early.
    co_await drain(milliseconds(0), milliseconds(0));
}

asio::awaitable<std::string> MistralTranscriptStream::finish_turn() {
    const auto flush = flush_event();
    co_await send_reconnecting(flush);
    // Ends at the done event, after a silence of after_flush, at the total limit or when the
    // socket closes. None of these is an error: the text gathered so far is returned, and it may
    // be empty.
    co_await drain(limits_.after_flush, limits_.turn);
    const auto whole = transcript_.take();
    std::string text(core::text::trim(whole));
    co_return text;
}

} // namespace vocora::providers::mistral::realtime_stt
