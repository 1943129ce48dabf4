#pragma once

#include "core/error.hpp"
#include "core/read_limit.hpp"
#include "net/https.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::net {

// A wss:// address split for connecting, with the headers of the upgrade.
class WsRequest {
  public:
    // Throws vocora::Error when `url` is not a wss:// address.
    static WsRequest parse(std::string_view url);
    // Throws vocora::Error when `value` holds a control character other than tab.
    void add_header(std::string name, std::string value);

    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    const std::string& target() const { return target_; }
    const std::vector<Header>& headers() const { return headers_; }

  private:
    std::string host_;
    std::string port_;
    std::string target_;
    std::vector<Header> headers_;
};

// The connection has ended: the peer closed or dropped it, or it failed.
// Every later send and read on that socket fails the same way, so a caller
// that meets it anywhere in an error's causes knows the socket is gone.
class ConnectionClosed : public Error {
  public:
    using Error::Error;
};

// How far a connect has come, so that a caller who bounds it can say where
// it stalled or failed.
enum class ConnectStage { Tcp, Tls, Upgrade, Open };

struct WsMessage {
    bool text = true;
    std::string data;
};

// A client WebSocket over TLS. One reader per socket moves every incoming
// message into a queue, so waiting for a message can be cancelled (or not
// done at all) without touching the stream. Destroying it drops the
// connection without a close frame.
class WebSocket {
  public:
    // Resolves, connects, checks the server's certificate against the system
    // store (SSL_CERT_FILE / SSL_CERT_DIR honoured) and upgrades, keeping
    // `stage` (when given) at the step under way. A certificate refused is
    // named as HTTPS names it: "SSL certificate problem: " and OpenSSL's
    // reason, or the host name that it does not match.
    static boost::asio::awaitable<std::unique_ptr<WebSocket>>
    connect(WsRequest request, ConnectStage* stage = nullptr);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Writes one text frame; the write is not cut short by cancellation,
    // since a half-written frame would leave the stream unusable. Fails at
    // once after the peer has ended the stream or a read failed; a write
    // not done within `send_limit` closes the socket and fails. Every
    // failure is a ConnectionClosed: a failed write leaves the stream unusable.
    boost::asio::awaitable<void> send_text(std::string text);
    static inline std::chrono::milliseconds send_limit{10000};
    // The longest message read; a longer one fails the read with "websocket
    // message larger than <limit> bytes". Realtime events carry audio in
    // small deltas and at most a whole reply's text, far below it.
    static constexpr std::size_t MAX_MESSAGE_BYTES = core::MAX_READ_BYTES;
    // Received messages wait for the loop up to either bound; past it the
    // reader stops reading, so TCP holds the peer back instead of our memory
    // taking whatever it sends. A poll every 10 ms takes the queue whole, so
    // only a loop that falls behind meets it.
    static constexpr std::size_t MAX_QUEUED_MESSAGES = 256;
    static constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{4} << 20;
    // The next message; nullopt once the peer has ended the stream. Throws
    // ConnectionClosed on a read error (the connection has failed).
    boost::asio::awaitable<std::optional<WsMessage>> read();
    // The next message if one has arrived; nullopt when none is waiting or
    // the stream has ended. Throws ConnectionClosed on a read error.
    std::optional<WsMessage> try_read();
    // Whether the peer has ended the stream and every message before the
    // end has been taken.
    bool ended() const;

    struct Impl;

  private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    static boost::asio::awaitable<std::unique_ptr<WebSocket>> open(WsRequest request,
                                                                   ConnectStage& stage);
    std::shared_ptr<Impl> impl_;
};

} // namespace vocora::net
