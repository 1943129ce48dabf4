/*
 * Opens a WebSocket to the realtime service and configures it before anyone else may use it.
 * open_socket runs set_up under a time limit: set_up builds the authorised request, connects,
 * sends the session configuration and reads until the server confirms it. A shared stage variable
 * follows the progress, so that both a failure and a time-out can name the step that was under
 * way. Errors gain context as they pass outward.
 */
#include "providers/openai/realtime_connect.hpp"

#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/within.hpp"
#include "net/hosts.hpp"
#include "net/websocket.hpp"
#include "providers/openai/realtime_events.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vocora::providers::openai::realtime {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Open has no connect step of its own: by then the socket is up, so what remains is the
// configuration.
const char* stage_name(net::ConnectStage stage) {
    switch (stage) {
    case net::ConnectStage::Tcp:
        return "TCP connect";
    case net::ConnectStage::Tls:
        return "TLS handshake";
    case net::ConnectStage::Upgrade:
        return "WebSocket upgrade";
    case net::ConnectStage::Open:
        break;
    }
    return "configuration";
}

// A set-up's time-out names the step that stalled: nothing may have
// answered yet at all.
std::string stalled_in(net::ConnectStage stage) {
    const auto host = net::openai_host();
    switch (stage) {
    case net::ConnectStage::Tcp:
        return "timed out connecting to " + host;
    case net::ConnectStage::Tls:
        return "timed out in the TLS handshake with " + host;
    case net::ConnectStage::Upgrade:
        return "timed out waiting for the WebSocket upgrade from " + host;
    case net::ConnectStage::Open:
        break;
    }
    return "timed out waiting for session.updated from " + host;
}

asio::awaitable<std::unique_ptr<net::WebSocket>> connect(net::WsRequest request,
                                                         net::ConnectStage& stage) {
    // Two layers of context are added: the inner handler names the stage reached when the
    // connection failed, the outer one says what was being attempted.
    try {
        try {
            co_return co_await net::WebSocket::connect(std::move(request), &stage);
        } catch (...) {
            rethrow_with_context(stage_name(stage));
        }
    } catch (...) {
        rethrow_with_context("connect OpenAI realtime websocket");
    }
}

asio::awaitable<std::optional<net::WsMessage>> read_setup_event(net::WebSocket& socket) {
    try {
        co_return co_await socket.read();
    } catch (...) {
        rethrow_with_context("read realtime session event");
    }
}

// Reads until the server confirms the configuration.
asio::awaitable<void> await_session_updated(net::WebSocket& socket) {
    for (;;) {
        auto message = co_await read_setup_event(socket);
        if (!message) {
            throw Error("realtime websocket closed before session.updated");
        }
        if (!message->text) {
            continue;
        }
        auto event = with_context("parse realtime session event",
                                  [&] { return core::json_read::parse(message->data); });
        // Other event types, and events without a string type, are passed over and the wait goes
        // on. There is no limit here; the one in open_socket covers the whole set-up.
        const auto* type = string_member(event, "type");
        if (type && *type == "session.updated") {
            co_return;
        }
        if (type && *type == "error") {
            throw Error("OpenAI realtime setup error: " + event.dump());
        }
    }
}

// Keeps `stage` at the step under way; Open once the configuration is sent.
asio::awaitable<std::unique_ptr<net::WebSocket>> set_up(const std::string& api_key,
                                                        const std::string& model,
                                                        const json& update,
                                                        net::ConnectStage& stage) {
    // The model goes into the address unchanged.
    auto request = with_context("build realtime websocket request", [&] {
        return net::WsRequest::parse("wss://" + net::openai_host() + "/v1/realtime?model=" + model);
    });
    // The header has to be added before the request is moved into connect.
    with_context("build realtime auth header",
                 [&] { request.add_header("Authorization", "Bearer " + api_key); });
    auto socket = co_await connect(std::move(request), stage);
    co_await send_json(*socket, update);
    co_await await_session_updated(*socket);
    co_return socket;
}

} // namespace

asio::awaitable<void> send_json(net::WebSocket& socket, const json& value) {
    try {
        // dump throws on strings that are not valid UTF-8, so it stays inside the try and its
        // failure gets the same context as a failed send.
        co_await socket.send_text(value.dump());
    } catch (...) {
        rethrow_with_context("send realtime event");
    }
}

asio::awaitable<std::unique_ptr<net::WebSocket>>
open_socket(std::string api_key, std::string model, json update, std::chrono::milliseconds limit) {
    // The stage and the by-value parameters live in this coroutine's frame, because set_up holds
    // references to them across its suspensions. The stage also remains readable here after set_up
    // has been abandoned.
    auto stage = net::ConnectStage::Tcp;
    auto socket = co_await core::within(set_up(api_key, model, update, stage), limit);
    // An empty result means the limit passed first; set_up's own failures arrive as exceptions
    // instead.
    if (!socket) {
        throw Error(stalled_in(stage));
    }
    co_return std::move(*socket);
}

} // namespace vocora::providers::openai::realtime
