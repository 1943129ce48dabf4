// The only translation unit that includes Beast: with TLS it costs minutes
// and gigabytes to compile.
#include "net/websocket.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "net/http_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/x509v3.h>

#include <algorithm>
#include <deque>

namespace vocora::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

bool allowed_in_url(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) {
        return false;
    }
    return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A peer that ends the stream, with or without a close frame, is not a fault.
bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof ||
           ec == asio::ssl::error::stream_truncated;
}

// "the server closed the connection (code 1008: policy violation)", the
// code and reason only when the close frame carried them.
std::string closed_by_server(const websocket::close_reason& reason) {
    std::string text = "the server closed the connection";
    if (reason.code == websocket::close_code::none) {
        return text;
    }
    text += " (code " + std::to_string(reason.code);
    if (!reason.reason.empty()) {
        text += ": " + core::text::terminal_safe(
                           std::string_view(reason.reason.data(), reason.reason.size()));
    }
    return text + ")";
}

constexpr std::chrono::seconds CLOSE_LIMIT{2};

} // namespace

namespace {

struct HostPort {
    std::string host;
    std::string port;
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port defaults to 443.
HostPort split_authority(std::string_view authority) {
    if (authority.find('@') != std::string_view::npos) {
        throw Error("credentials in address");
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        auto after = close == std::string_view::npos ? "x" : authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(":")) {
            throw Error("invalid host in address");
        }
        host = authority.substr(1, close - 1);
        port = after.empty() ? after : after.substr(1);
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        throw Error("no host in address");
    }
    HostPort out{std::string(host), port.empty() ? "443" : std::string(port)};
    if (!all_digits(out.port)) {
        throw Error("invalid port in address");
    }
    return out;
}

} // namespace

WsRequest WsRequest::parse(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (!url.starts_with(scheme)) {
        throw Error("not a wss:// address");
    }
    for (unsigned char c : url) {
        if (!allowed_in_url(c)) {
            throw Error("invalid character in address");
        }
    }
    auto rest = url.substr(scheme.size());
    auto authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    auto target = rest.substr(authority_end);
    if (target.find('#') != std::string_view::npos) {
        throw Error("fragment in address");
    }
    auto [host, port] = split_authority(rest.substr(0, authority_end));
    WsRequest request;
    request.host_ = std::move(host);
    request.port_ = std::move(port);
    request.target_ = target.starts_with("/") ? std::string(target) : "/" + std::string(target);
    return request;
}

void WsRequest::add_header(std::string name, std::string value) {
    check_header_value(name, value);
    headers_.push_back({std::move(name), std::move(value)});
}

struct WebSocket::Impl {
    explicit Impl(const asio::any_io_executor& ex)
        : tls(asio::ssl::context::tls_client), ws(ex, tls), wakeup(ex), room(ex), closing(ex) {}

    void push(std::optional<WsMessage> message, boost::system::error_code ec = {}) {
        // The stream ended at the close frame; the read that ends with the
        // closing handshake tells nothing more.
        if (!message && ended) {
            return;
        }
        if (message) {
            queued_bytes += message->data.size();
            queue.push_back(std::move(*message));
        } else if (is_end_of_stream(ec)) {
            ended = true;
            end_cause = ec == websocket::error::closed ? closed_by_server(ws.reason())
                                                       : "the server dropped the connection";
        } else {
            failure = ec;
        }
        wakeup.cancel();
    }

    // The answer goes out at once; a peer that keeps TCP open past the
    // limit after it is cut off.
    void close_received() {
        push(std::nullopt, websocket::error::closed);
        closing.expires_after(CLOSE_LIMIT);
        closing.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws).close(ignored);
            }
        });
    }

    // Beast fails a write on a closed stream with "Operation canceled"; say
    // what ended it instead.
    [[noreturn]] void throw_write_error(const boost::system::error_code& ec) const {
        if (ended) {
            throw ConnectionClosed(end_cause);
        }
        if (failure) {
            throw ConnectionClosed("the connection failed: " + failure_message());
        }
        // Our writes are never cancelled: the close is under way.
        if (ec == asio::error::operation_aborted) {
            throw ConnectionClosed(closed_by_server(ws.reason()));
        }
        throw ConnectionClosed(ec.message());
    }

    std::optional<WsMessage> take() {
        if (!queue.empty()) {
            auto message = std::move(queue.front());
            queue.pop_front();
            queued_bytes -= message.data.size();
            room.cancel();
            return message;
        }
        if (failure) {
            throw ConnectionClosed(failure_message());
        }
        return std::nullopt;
    }

    std::string failure_message() const {
        if (failure == websocket::error::message_too_big) {
            return "websocket message larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes";
        }
        return failure.message();
    }

    bool ready() const { return !queue.empty() || ended || failure; }
    bool full() const {
        return queue.size() >= MAX_QUEUED_MESSAGES || queued_bytes >= MAX_QUEUED_BYTES;
    }

    asio::ssl::context tls;
    websocket::stream<asio::ssl::stream<tcp::socket>> ws;
    // Cancelled whenever the reader adds to the queue, to wake a waiter.
    asio::steady_timer wakeup;
    std::deque<WsMessage> queue;
    std::size_t queued_bytes = 0;
    // Cancelled whenever the loop takes from the queue, to wake the reader.
    asio::steady_timer room;
    // Ends the closing handshake of a peer that never closes TCP.
    asio::steady_timer closing;
    bool dropped = false; // the socket's owner has let it go
    bool ended = false;
    // Why the stream ended, for the writes that come after.
    std::string end_cause;
    boost::system::error_code failure;
};

namespace {

// While the queue is full nothing is read, so TCP makes the peer wait.
asio::awaitable<void> read_all(std::shared_ptr<WebSocket::Impl> impl) {
    for (;;) {
        while (impl->full() && !impl->dropped) {
            impl->room.expires_at(asio::steady_timer::time_point::max());
            co_await impl->room.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (impl->dropped) {
            co_return;
        }
        beast::flat_buffer buffer;
        auto [ec, size] = co_await impl->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)size;
        if (ec) {
            impl->push(std::nullopt, ec);
            co_return;
        }
        impl->push(WsMessage{impl->ws.got_text(), beast::buffers_to_string(buffer.data())});
    }
}

void configure_tls(WebSocket::Impl& impl, const std::string& host) {
    impl.tls.set_default_verify_paths();
    // The stream's TLS object was made with the context's old settings, so
    // the verification goes on the stream itself.
    auto& stream = impl.ws.next_layer();
    stream.set_verify_mode(asio::ssl::verify_peer);
    // OpenSSL's own check, so that a wrong name is told from an untrusted
    // chain by the verify result.
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    auto* param = SSL_get0_param(stream.native_handle());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int checked = ec ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                           : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (checked != 1) {
        throw Error("set TLS host name check");
    }
    // When Beast fails the connection (a message over the limit, a bad
    // frame) it would wait for the peer's close_notify, reading and dropping
    // whatever the peer still sends, and report that instead of its reason.
    // The socket is done with then, so there is nothing to wait for.
    SSL_set_quiet_shutdown(stream.native_handle(), 1);
    // Server name indication carries names only, never addresses.
    if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        throw Error("set TLS server name");
    }
}

// curl's words for the same refusals, so both clients say the same.
std::string tls_failure(WebSocket::Impl& impl, const std::string& host,
                        const boost::system::error_code& ec) {
    const long result = SSL_get_verify_result(impl.ws.next_layer().native_handle());
    if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        return "SSL: no alternative certificate subject name matches target host name '" + host +
               "'";
    }
    if (result != X509_V_OK) {
        return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(result);
    }
    return ec.message();
}

std::string host_header(const WsRequest& request) {
    std::string host =
        request.host().find(':') != std::string::npos ? "[" + request.host() + "]" : request.host();
    return request.port() == "443" ? host : host + ":" + request.port();
}

} // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
    impl_->dropped = true;
    impl_->room.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(impl_->ws).close(ec);
}

asio::awaitable<std::unique_ptr<WebSocket>> WebSocket::connect(WsRequest request,
                                                               ConnectStage* stage) {
    ConnectStage own = ConnectStage::Tcp;
    const auto address = host_header(request);
    try {
        co_return co_await open(std::move(request), stage ? *stage : own);
    } catch (const boost::system::system_error& e) {
        // Boost's own text carries its source file and line, which would end
        // up in the failed-turn caption; a cancellation stays what it is.
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
        // The address, since "Connection refused" alone does not say whose.
        throw Error(e.code().message() + " (" + address + ")");
    }
}

asio::awaitable<std::unique_ptr<WebSocket>> WebSocket::open(WsRequest request,
                                                            ConnectStage& stage) {
    stage = ConnectStage::Tcp;
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(ex);
    configure_tls(*impl, request.host());
    tcp::resolver resolver(ex);
    auto endpoints =
        co_await resolver.async_resolve(request.host(), request.port(), asio::use_awaitable);
    co_await asio::async_connect(beast::get_lowest_layer(impl->ws), endpoints, asio::use_awaitable);
    impl->ws.read_message_max(MAX_MESSAGE_BYTES);
    // A close frame ends the stream when it arrives: Beast answers it and
    // then waits for the peer to end TCP, which a peer may never do.
    impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) {
            raw->close_received();
        }
    });
    // Small frames (10 ms of audio) go out as they are written.
    beast::get_lowest_layer(impl->ws).set_option(tcp::no_delay(true));
    stage = ConnectStage::Tls;
    auto [tls_ec] = co_await impl->ws.next_layer().async_handshake(
        asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (tls_ec == asio::error::operation_aborted) {
        throw boost::system::system_error(tls_ec);
    }
    if (tls_ec) {
        throw Error(tls_failure(*impl, request.host(), tls_ec));
    }
    stage = ConnectStage::Upgrade;
    auto headers = request.headers();
    impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& header : headers) {
            req.set(header.name, header.value);
        }
    }));
    co_await impl->ws.async_handshake(host_header(request), request.target(), asio::use_awaitable);
    stage = ConnectStage::Open;
    asio::co_spawn(ex, read_all(impl), asio::detached);
    co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<void> WebSocket::send_text(std::string text) {
    auto impl = impl_;
    if (impl->ended || impl->failure) {
        impl->throw_write_error({});
    }
    // A peer that stops reading would hold the write for ever; closing the
    // socket ends it.
    auto timed_out = std::make_shared<bool>(false);
    auto limit = std::make_shared<asio::steady_timer>(impl->ws.get_executor(), send_limit);
    limit->async_wait([impl, timed_out](const boost::system::error_code& ec) {
        if (!ec) {
            *timed_out = true;
            boost::system::error_code ignored;
            beast::get_lowest_layer(impl->ws).close(ignored);
        }
    });
    impl->ws.text(true);
    auto [ec, size] = co_await impl->ws.async_write(
        asio::buffer(text), asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                         asio::as_tuple(asio::use_awaitable)));
    (void)size;
    limit->cancel();
    if (*timed_out) {
        throw ConnectionClosed("websocket send timed out");
    }
    if (ec) {
        impl->throw_write_error(ec);
    }
}

asio::awaitable<std::optional<WsMessage>> WebSocket::read() {
    auto impl = impl_;
    while (!impl->ready()) {
        impl->wakeup.expires_at(asio::steady_timer::time_point::max());
        co_await impl->wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    co_return impl->take();
}

std::optional<WsMessage> WebSocket::try_read() {
    return impl_->take();
}

bool WebSocket::ended() const {
    return impl_->ended && impl_->queue.empty();
}

} // namespace vocora::net
