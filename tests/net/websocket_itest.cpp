/*
 * Runs the WebSocket client against a scripted TLS service and checks what a caller sees: frames,
 * the end of the stream, error texts and memory use. A test queues a script with on_websocket,
 * connects, then reads or sends by driving one coroutine at a time to its end on the fixture's
 * io_context. A script that begins with an expect step holds back its frames until the client has
 * sent something, which fixes the order of events. The last tests check address parsing and header
 * values with no network.
 */
#include "net/websocket.hpp"

#include "core/error.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vocora::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::Fault;
using test::WsStep;

class WebSocketTest : public ::testing::Test {
  protected:
    // Tests that need a server outside the trusted store, or another source of trust, clear
    // SSL_CERT_FILE again after this has run.
    void SetUp() override { test::trust_test_ca(); }

    // The handshake is run to its end here, so a failed certificate check leaves this call as an
    // exception.
    std::unique_ptr<WebSocket> connect(std::vector<Header> headers = {}) {
        auto request = WsRequest::parse("wss://" + service.host() + "/v1/realtime?model=m");
        for (auto& h : headers) {
            request.add_header(h.name, h.value);
        }
        return test::run(io, WebSocket::connect(std::move(request)));
    }

    // Waits (without a time-out of its own) until the reader has seen what
    // the service sent.
    std::optional<WsMessage> next(WebSocket& socket) { return test::run(io, socket.read()); }

    // The client's side moves on only while a test runs this context. Sockets are locals of the
    // tests, so they are gone before it is destroyed.
    asio::io_context io;
    test::FakeService service{"server", test::FakeService::Peer::None};
};

TEST_F(WebSocketTest, UpgradesWithHeadersAndExchangesTextAndBinaryFrames) {
    // The length 2 is given because a string built from the bare literal would stop at the zero
    // byte and be empty.
    service.on_websocket({WsStep::expect(), WsStep::text("hello"),
                          WsStep::binary(std::string("\0\1", 2)), WsStep::close()});
    auto socket = connect({{"Authorization", "Bearer k\tx"}});
    auto upgrade = service.ws_upgrades().at(0);
    EXPECT_EQ(upgrade.target, "/v1/realtime?model=m");
    EXPECT_EQ(upgrade.header("authorization"), "Bearer k\tx");
    EXPECT_EQ(upgrade.header("host"), service.host());

    test::run(io, socket->send_text("from client"));
    auto text = next(*socket);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->text);
    EXPECT_EQ(text->data, "hello");
    auto binary = next(*socket);
    ASSERT_TRUE(binary);
    EXPECT_FALSE(binary->text);
    EXPECT_EQ(binary->data, std::string("\0\1", 2));
    EXPECT_EQ(next(*socket), std::nullopt);
    // After a clean close try_read gives the same empty result as when nothing has arrived yet, so
    // it can't tell the two apart; the send below can, as it throws.
    EXPECT_EQ(socket->try_read(), std::nullopt);
    auto frames = service.ws_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, "from client");
    EXPECT_THROW(test::run(io, socket->send_text("after close")), Error);
}

TEST_F(WebSocketTest, TryReadTakesOnlyWhatHasArrived) {
    service.on_websocket({WsStep::expect(), WsStep::text("a"), WsStep::text("b")});
    auto socket = connect();
    // Nothing can have arrived here: the script waits at its expect step until "go" is sent.
    EXPECT_EQ(socket->try_read(), std::nullopt);
    test::run(io, socket->send_text("go"));
    auto first = next(*socket);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, "a");
    EXPECT_EQ(next(*socket)->data, "b");
    EXPECT_EQ(socket->try_read(), std::nullopt);
}

TEST_F(WebSocketTest, DroppedConnectionEndsTheStreamAndAMalformedFrameIsAReadError) {
    // Scripts are used one per connection in the order queued, so the first connect gets the drop
    // and the second the malformed frame.
    service.on_websocket({WsStep::text("x"), WsStep::failing(Fault::Drop)});
    service.on_websocket({WsStep::text("x"), WsStep::failing(Fault::Garbage)});
    auto dropped = connect();
    EXPECT_EQ(next(*dropped)->data, "x");
    // A connection lost without a close frame reads as the end of the stream, just as a clean
    // close does; the difference shows in the error text of a later send.
    EXPECT_EQ(next(*dropped), std::nullopt);

    auto corrupt = connect();
    EXPECT_EQ(next(*corrupt)->data, "x");
    // The reader has stopped: the connection has ended.
    EXPECT_THROW(next(*corrupt), ConnectionClosed);
    // The failure is lasting: later calls throw too, so a broken connection is never taken for a
    // quiet one.
    EXPECT_THROW(corrupt->try_read(), ConnectionClosed);
    EXPECT_THROW(test::run(io, corrupt->send_text("after the failure")), ConnectionClosed);
}

TEST_F(WebSocketTest, MessageOverTheLimitIsAClearReadError) {
    // One byte over the limit, 67108865 against 67108864. The small message ahead of it must still
    // be delivered.
    service.on_websocket({WsStep::expect(), WsStep::text("before"),
                          WsStep::binary(std::string(WebSocket::MAX_MESSAGE_BYTES + 1, 'b'))});
    auto socket = connect();
    test::run(io, socket->send_text("go"));
    EXPECT_EQ(next(*socket)->data, "before");
    EXPECT_EQ(test::failure_of(io, socket->read()), "websocket message larger than 67108864 bytes");
    // The read reports the bare cause; a later send puts "the connection failed: " before the same
    // text.
    EXPECT_EQ(test::failure_of(io, socket->send_text("after")),
              "the connection failed: websocket message larger than 67108864 bytes");
}

TEST_F(WebSocketTest, SendAfterTheServerEndedTheStreamSaysHowItEnded) {
    struct Case {
        WsStep end;
        std::string cause;
    };
    const std::vector<Case> cases{
        {WsStep::close(), "the server closed the connection (code 1000)"},
        {WsStep::close(4000, "session expired"),
         "the server closed the connection (code 4000: session expired)"},
        {WsStep::close(0), "the server closed the connection"},
        {WsStep::failing(Fault::Drop), "the server dropped the connection"},
        // Ended by the frame itself, TCP left open; the reason escaped.
        {WsStep::close_held(4001, "gone\x1b[2J\nnow"),
         "the server closed the connection (code 4001: gone\\x1b[2J\\nnow)"},
    };
    // The service counts answered closes over all its connections, and the cases share one
    // service, so the wait needs the running total.
    std::size_t held = 0;
    for (const auto& c : cases) {
        service.on_websocket({c.end});
        auto socket = connect();
        // Reading to the end first makes sure the client has seen how the stream ended; a send
        // before that could still go out without an error.
        EXPECT_EQ(next(*socket), std::nullopt) << c.cause;
        if (c.end.kind == WsStep::Kind::CloseHeld) {
            ++held;
            // The answer goes out on the client's io_context.
            for (int i = 0; i < 1000 && !service.wait_for_close_answers(held, {}); ++i) {
                // A context that has run out of work stays stopped, and run_for would return at
                // once without the restart. Each round asks the service without waiting, then
                // gives the client 10 ms, so 1000 rounds come to about ten seconds at most.
                io.restart();
                io.run_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(service.wait_for_close_answers(held)) << "the close frame was answered";
        }
        // The second attempt shows that the first one doesn't use up the stored cause.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(test::failure_of(io, socket->send_text("after the end")), c.cause);
        }
        EXPECT_THROW(test::run(io, socket->send_text("after the end")), ConnectionClosed);
    }
}

TEST_F(WebSocketTest, CancelledWaitLeavesTheSocketUsable) {
    service.on_websocket({WsStep::expect(), WsStep::text("late")});
    auto socket = connect();
    auto race = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        // The operator waits for whichever finishes first and cancels the other. The server is
        // still waiting for a frame, so the timer wins and the index is 1.
        auto winner = co_await (socket->read() || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
    };
    EXPECT_EQ(test::run(io, race()), 1u);
    test::run(io, socket->send_text("now"));
    // The message must go to this new read and not be lost to the cancelled one.
    EXPECT_EQ(next(*socket)->data, "late");
}

TEST_F(WebSocketTest, DestroyingTheSocketDropsTheConnection) {
    auto socket = connect();
    socket.reset();
    // The context isn't run after the reset, so destroying the socket must by itself let the
    // service see the end.
    EXPECT_TRUE(service.wait_for_ws_ends(1));
}

TEST_F(WebSocketTest, ConnectsByHostNameToo) {
    service.on_websocket({WsStep::text("by name")});
    auto port = service.host().substr(service.host().find(':') + 1);
    auto socket =
        test::run(io, WebSocket::connect(WsRequest::parse("wss://localhost:" + port + "/")));
    EXPECT_EQ(service.ws_upgrades().at(0).header("host"), "localhost:" + port);
    EXPECT_EQ(next(*socket)->data, "by name");
}

TEST_F(WebSocketTest, TrustsACertificateDirectoryFromSslCertDir) {
    // With the file variable cleared, only the directory can vouch for the server.
    test::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    test::ScopedEnv dir("SSL_CERT_DIR", test::test_ca_dir().string());
    service.on_websocket({WsStep::text("trusted")});
    auto socket = connect();
    EXPECT_EQ(next(*socket)->data, "trusted");
}

TEST_F(WebSocketTest, ServerOutsideTheTrustedStoreIsRefused) {
    test::ScopedEnv no_test_ca("SSL_CERT_FILE", std::nullopt);
    EXPECT_THROW(connect(), std::exception);
    // The refusal comes during the TLS handshake, before the upgrade request, so no header has
    // reached the server.
    EXPECT_TRUE(service.ws_upgrades().empty());
}

TEST_F(WebSocketTest, CertificateForAnotherNameIsRefused) {
    test::FakeService other("other", test::FakeService::Peer::None);
    auto request = WsRequest::parse("wss://" + other.host() + "/");
    try {
        test::run(io, WebSocket::connect(std::move(request)));
        ADD_FAILURE() << "connected";
    } catch (const std::exception& e) {
        EXPECT_EQ(
            std::string(e.what()),
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
    }
    EXPECT_TRUE(other.ws_upgrades().empty());
}

TEST_F(WebSocketTest, UntrustedCertificateIsNamedAsHttpsNamesIt) {
    test::ScopedEnv no_test_ca("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(
        test::failure_of(io, WebSocket::connect(WsRequest::parse("wss://" + service.host() + "/"))),
        "SSL certificate problem: unable to get local issuer certificate");
}

// Resident memory of this process in KiB. From "VmRSS:   20480 kB" the label's six characters are
// cut, stol skips the blanks and stops at the unit, giving 20480. Without such a line the result
// is -1.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A peer that sends faster than anyone takes: the reader stops at its bound
// and TCP holds the peer back. Nothing is lost, the message after the flood
// still comes, and the memory goes with the socket.
TEST_F(WebSocketTest, AFloodWaitsInTcpAndLosesNothing) {
    constexpr std::size_t count = 32768; // 32 MiB of 1 KiB events
    service.on_websocket({WsStep::flood(std::string(1024, 'e'), count), WsStep::text("reply")});
    auto socket = connect();
    // Taken after the handshake, so that the cost of connecting isn't counted as growth.
    const auto before = rss_kib();
    io.restart();
    io.run_for(std::chrono::seconds(2));
    // Nobody reads during these two seconds. The limit is 16 MiB, half the flood, so a reader that
    // buffered everything would exceed it.
    EXPECT_LT(rss_kib() - before, 16 * 1024);
    std::size_t flooded = 0;
    for (;;) {
        auto message = next(*socket);
        ASSERT_TRUE(message);
        if (message->data == "reply") {
            break;
        }
        ASSERT_EQ(message->data.size(), 1024u);
        ++flooded;
    }
    EXPECT_EQ(flooded, count);
    socket.reset();
    io.restart();
    // Gives handlers left over from the socket a chance to finish and free what they hold before
    // memory is measured again.
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_LT(rss_kib() - before, 16 * 1024);
}

// The text reaches the failed-turn caption: no source location of Boost's,
// and the address refused.
TEST_F(WebSocketTest, RefusedConnectionSaysSoPlainly) {
    // The service is destroyed at the end of the inner block, which leaves an address where
    // nothing listens any more.
    std::string host;
    {
        test::FakeService gone{"server", test::FakeService::Peer::None};
        host = gone.host();
    }
    auto request = WsRequest::parse("wss://" + host + "/");
    EXPECT_EQ(test::failure_of(io, WebSocket::connect(std::move(request))),
              "Connection refused (" + host + ")");
}

TEST(WsRequestTest, ParsesWssAddresses) {
    struct Case {
        std::string url, host, port, target;
    };
    // The port defaults to 443, an IPv6 host loses its brackets, and a query without a path gets a
    // leading slash: "?q=1" becomes "/?q=1".
    const std::vector<Case> cases{
        {"wss://api.openai.com/v1/realtime?model=gpt", "api.openai.com", "443",
         "/v1/realtime?model=gpt"},
        {"wss://127.0.0.1:8443/x", "127.0.0.1", "8443", "/x"},
        {"wss://[::1]:9000/", "::1", "9000", "/"},
        {"wss://host?q=1", "host", "443", "/?q=1"},
        {"wss://host", "host", "443", "/"},
    };
    for (const auto& c : cases) {
        auto r = WsRequest::parse(c.url);
        EXPECT_EQ(r.host(), c.host) << c.url;
        EXPECT_EQ(r.port(), c.port) << c.url;
        EXPECT_EQ(r.target(), c.target) << c.url;
    }
}

TEST(WsRequestTest, RefusesWhatIsNoWssAddress) {
    for (std::string url : {"https://host/x", "wss://", "wss://:443/", "wss://host:abc/",
                            "wss://ho st/", "wss://host/a b", "wss://host/\n", "wss://u:p@host/",
                            "wss://host/#f", "wss://[::1", "wss://[::1]x/", "wss://[]:1/"}) {
        EXPECT_THROW(WsRequest::parse(url), Error) << url;
    }
}

TEST(WsRequestTest, RefusesControlCharactersInHeaderValues) {
    auto r = WsRequest::parse("wss://host/");
    EXPECT_NO_THROW(r.add_header("Authorization", "Bearer a\tb"));
    // The explicit length 3 keeps the zero byte and the "b" after it in the value.
    const std::vector<std::string> bad{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"};
    for (const auto& value : bad) {
        EXPECT_THROW(r.add_header("Authorization", value), Error);
    }
}

} // namespace
} // namespace vocora::net
