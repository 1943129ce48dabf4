#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vocora::net {
class WebSocket;
} // namespace vocora::net

// The set-up every connection to the OpenAI Realtime API shares.
namespace vocora::providers::openai::realtime {

// Connects to the Realtime API for `model`, sends `update` and waits for
// the server's "session.updated", all within `limit`: past it the failure
// names the step that stalled, since nothing may have answered at all.
boost::asio::awaitable<std::unique_ptr<net::WebSocket>>
open_socket(std::string api_key, std::string model, nlohmann::json update,
            std::chrono::milliseconds limit);

// One JSON value, compact with keys in byte order, as one text frame.
boost::asio::awaitable<void> send_json(net::WebSocket& socket, const nlohmann::json& value);

} // namespace vocora::providers::openai::realtime
