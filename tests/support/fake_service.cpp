// The loopback HTTPS + WSS service. The only test file that includes Beast.
#include "support/fake_service.hpp"

#include "core/base64.hpp"
#include "support/peer_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace vocora::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Socket = websocket::stream<asio::ssl::stream<tcp::socket>>;

namespace {

// Makes an await return its error code as the first element of a tuple instead of throwing, so a
// client that disconnects is an ordinary branch in the coroutines below.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::filesystem::path tls_dir() {
    return std::filesystem::path(VOCORA_TEST_BINARY_DIR) / "tls";
}

// The lambda takes an unsigned char because tolower is undefined for negative values other than
// EOF, which a plain char above 0x7F can be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Fills in the method, target and headers; the caller adds the body and the connection number.
// Names are stored in lower case so that ReceivedRequest::header finds them however they were
// written. A header sent twice keeps its last value.
template <typename Request>
ReceivedRequest record(const Request& req) {
    ReceivedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
        r.headers[lower(field.name_string())] = std::string(field.value());
    }
    return r;
}

// Routes are keyed by the path without its query: "/v1/a?b=1" gives "/v1/a". With no '?', find
// returns npos and substr keeps the whole target.
std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

// Held until the service stops.
asio::awaitable<void> stall() {
    // A timer set to the largest time point does not fire, so the coroutine stays suspended here
    // with its socket open until the io_context is destroyed.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(tuple);
}

// The reply's head, then its body a byte at a time, `reply.drip` apart.
template <typename Stream>
asio::awaitable<void> drip(Stream& stream, const HttpReply& reply) {
    // Content-Length announces the full size up front, so the client knows that more is to come
    // while the bytes trickle in. The reason phrase is "OK" whatever the status.
    const std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " + reply.content_type +
        "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    auto [ec, size] = co_await asio::async_write(stream, asio::buffer(head), tuple);
    (void)size;
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // A failed write means the client has gone, and ends the loop. An empty body sends the head
    // alone; 10 bytes at 50 ms apart take about half a second.
    for (std::size_t i = 0; !ec && i < reply.body.size(); ++i) {
        wait.expires_after(reply.drip);
        co_await wait.async_wait(tuple);
        std::tie(ec, size) =
            co_await asio::async_write(stream, asio::buffer(reply.body.data() + i, 1), tuple);
    }
}

// A frame with a reserved opcode: no client may accept it.
constexpr char bad_frame[] = {'\x83', '\x00'};
// Has no HTTP status line, so a client's parser has to reject it.
constexpr std::string_view bad_http = "\x16\x03garbage\r\n\r\n";
// The head of a reply whose body never comes.
constexpr std::string_view cut_http = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";

// A body as JSON when it is JSON, else as its text; long strings are cut,
// as no SDK type tells a long text from a short one.
nlohmann::json wire_value(const std::string& body) {
    // Nesting past any peer's (the parsers' depth tests) stays text, which
    // nlohmann would otherwise take in and write out by recursion.
    int depth = 0;
    // The deepest level of brackets outside strings: for {"a":[1]} the depth goes 1, 2, 1, 0, and
    // this ends as 2.
    int deepest = 0;
    bool quoted = false;
    bool escaped = false;
    for (char c : body) {
        // Brackets inside a string do not count. A quote ends the string unless an unpaired
        // backslash stands before it: after two backslashes `escaped` is false again, so the next
        // quote does end it.
        if (quoted) {
            quoted = escaped || c != '"';
            escaped = !escaped && c == '\\';
            continue;
        }
        quoted = c == '"';
        depth += c == '[' || c == '{' ? 1 : c == ']' || c == '}' ? -1 : 0;
        deepest = std::max(deepest, depth);
    }
    // Past 64 levels the parser is not run at all; the null only holds the place until the text's
    // first 512 bytes replace it below.
    auto value =
        deepest > 64 ? nlohmann::json(nullptr) : nlohmann::json::parse(body, nullptr, false);
    if (deepest > 64 || value.is_discarded()) {
        value = body.substr(0, 512);
    }
    // Takes itself as a parameter because a lambda has no name to call itself by. The limit of 64
    // levels also bounds this recursion. It shortens string values, not the keys of objects.
    const auto cut = [](auto& self, nlohmann::json& v) -> void {
        if (v.is_string() && v.get_ref<const std::string&>().size() > 512) {
            v = v.get<std::string>().substr(0, 512);
        } else if (v.is_structured()) {
            for (auto& child : v) {
                self(self, child);
            }
        }
    };
    cut(cut, value);
    return value;
}

// Outside a running test there is no test info, and the name is then empty.
std::string current_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

// The exchanges of one service, as JSON lines in the wire corpus folder.
class WireCorpus {
  public:
    // Without a peer to compare with, or with the folder variable unset or empty, no file is
    // opened, and `http` and `frame` then return at once.
    explicit WireCorpus(FakeService::Peer peer) : test_(current_test()) {
        const char* dir = std::getenv("VOCORA_WIRE_CORPUS");
        if (peer == FakeService::Peer::None || !dir || !*dir) {
            return;
        }
        // The process id keeps parallel test programs apart, and the counter keeps apart several
        // services in one program: process 4211 writes 4211-0.jsonl, then 4211-1.jsonl.
        static std::atomic<int> made{0};
        std::filesystem::create_directories(dir);
        out_.open(std::filesystem::path(dir) /
                  (std::to_string(::getpid()) + "-" + std::to_string(made++) + ".jsonl"));
    }

    void http(const ReceivedRequest& request, const HttpReply* reply) {
        if (!out_.is_open()) {
            return;
        }
        nlohmann::json line{
            {"kind", "http"}, {"path", path_of(request.target)}, {"method", request.method}};
        nlohmann::json sent{{"content_type", request.header("content-type")}};
        // Parsing is also the test for a form: `form` throws when the request is not a complete
        // multipart one, and the body is then written as JSON or text.
        try {
            auto fields = nlohmann::json::array();
            for (const auto& f : request.form()) {
                nlohmann::json field{{"name", f.name}};
                // A part with a file name is a file: its name and type are kept, its contents are
                // not.
                if (f.filename.empty()) {
                    field["value"] = f.data;
                } else {
                    field["filename"] = f.filename;
                    field["content_type"] = f.content_type;
                }
                fields.push_back(std::move(field));
            }
            sent["form"] = std::move(fields);
        } catch (const std::runtime_error&) {
            if (!request.body.empty()) {
                sent["body"] = wire_value(request.body);
            }
        }
        line["request"] = std::move(sent);
        // A reply with a fault does not go out as it was planned, so only the request is written
        // for it.
        if (reply && reply->fault == Fault::None) {
            nlohmann::json got{{"status", reply->status}, {"content_type", reply->content_type}};
            // Text bodies are kept for comparison; for others, such as audio, the size is enough.
            if (reply->content_type.starts_with("application/json") ||
                reply->content_type.starts_with("text/")) {
                got["body"] = wire_value(reply->body);
            } else {
                got["bytes"] = reply->body.size();
            }
            line["reply"] = std::move(got);
            if (!reply->unlike_peer.empty()) {
                line["unlike_peer"] = reply->unlike_peer;
            }
        }
        write(std::move(line));
    }

    void frame(const std::string& path, bool from_client, bool text, const std::string& data,
               const std::string& unlike_peer = {}) {
        if (!out_.is_open()) {
            return;
        }
        nlohmann::json line{
            {"kind", "ws"}, {"path", path}, {"from", from_client ? "client" : "server"}};
        if (text) {
            line["body"] = wire_value(data);
        } else {
            line["bytes"] = data.size();
        }
        if (!unlike_peer.empty()) {
            line["unlike_peer"] = unlike_peer;
        }
        write(std::move(line));
    }

  private:
    void write(nlohmann::json line) {
        line["test"] = test_;
        std::lock_guard lock(mutex_);
        // Cutting a string at 512 bytes can split a UTF-8 character, on which a strict dump would
        // throw; `replace` writes a replacement character instead. The flush after the line keeps
        // it even if the test program dies later.
        out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        out_.flush();
    }

    std::string test_;
    std::mutex mutex_;
    std::ofstream out_;
};

} // namespace

struct FakeService::Impl {
    Impl(const std::string& certificate, Peer peer)
        : tls(asio::ssl::context::tls_server), acceptor(io), corpus(peer) {
        tls.use_certificate_chain_file((tls_dir() / (certificate + ".pem")).string());
        tls.use_private_key_file((tls_dir() / (certificate + ".key")).string(),
                                 asio::ssl::context::pem);
        // Port 0 lets the system pick a free one, so services in parallel tests do not collide.
        // Listening starts here, before the thread runs, so `port` is known once the constructor
        // is done.
        listen(0);
    }

    // On `at`, or on a free port when it is 0.
    void listen(unsigned short at) {
        tcp::endpoint local(asio::ip::make_address("127.0.0.1"), at);
        acceptor.open(local.protocol());
        // Asio does not open it close-on-exec: a program the test starts
        // would hold it, and keep the port listening after stop_listening.
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        // Lets listen_again bind the same port while connections of the earlier listener are still
        // winding down.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(local);
        acceptor.listen();
        // Read back from the socket, because `at` may have been 0.
        port = acceptor.local_endpoint().port();
    }

    asio::awaitable<void> accept_all();
    asio::awaitable<void> serve(tcp::socket socket);
    // False when the connection is to end after the reply.
    asio::awaitable<bool> serve_http(Socket& socket, http::request<http::string_body>& req,
                                     int connection);
    asio::awaitable<void> serve_websocket(Socket& socket, http::request<http::string_body> req,
                                          int tcp_connection);
    asio::awaitable<bool> run_step(Socket& socket, const WsStep& step, int connection,
                                   const std::string& path);
    asio::awaitable<bool> speak(Socket& socket, const WsStep& step, int connection,
                                const std::string& path);
    asio::awaitable<bool> send_event(Socket& socket, const nlohmann::json& event,
                                     const std::string& path);
    // `data`, when given, gets the frame's bytes.
    asio::awaitable<bool> read_frame(Socket& socket, int connection, const std::string& path,
                                     std::string* data = nullptr);

    // Takes the next queued reply, or repeats the last one taken: with A and B queued, three
    // requests get A, B, B. A path that was never given a reply gets a 404. The result is a copy,
    // so the caller may move parts out of it.
    HttpReply reply_for(const std::string& path) {
        std::lock_guard lock(mutex);
        auto& queue = routes[path];
        if (!queue.empty()) {
            last_reply[path] = std::move(queue.front());
            queue.pop_front();
        }
        auto last = last_reply.find(path);
        return last == last_reply.end() ? HttpReply{404, "text/plain", "not found", Fault::None}
                                        : last->second;
    }

    bool has_route(const std::string& path) const {
        std::lock_guard lock(mutex);
        return routes.count(path) > 0;
    }

    // Works like reply_for, but for all paths together: each WebSocket takes the next script, and
    // the last one repeats when the queue is empty. If none was ever given, the script has no
    // steps, and the connection is only read from.
    std::vector<WsStep> next_script() {
        std::lock_guard lock(mutex);
        if (!scripts.empty()) {
            last_script = std::move(scripts.front());
            scripts.pop_front();
        }
        return last_script;
    }

    // Runs `f` under the lock, then wakes the wait_for_ methods so that they look at the counters
    // again. The mutex is not recursive, so `f` must not call `change` or another method that
    // locks it. Notifying after the lock is released spares a woken thread from blocking on it at
    // once.
    template <typename F>
    void change(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }

    // Ownership order: the context and the certificates outlive the
    // connections, which the io_context's destruction ends.
    asio::ssl::context tls;
    asio::io_context io;
    // Keeps the thread running while nothing listens (after stop_listening).
    asio::executor_work_guard<asio::io_context::executor_type> working = asio::make_work_guard(io);
    tcp::acceptor acceptor;
    unsigned short port = 0;
    // The one thread that runs `io`. The connections' coroutines therefore switch only where they
    // await, and the mutex is there for the test's threads, which read the same fields.
    std::thread thread;

    mutable std::mutex mutex;
    // One condition serves all the wait_for_ methods; each checks a counter of its own when woken.
    mutable std::condition_variable changed;
    std::map<std::string, std::deque<HttpReply>> routes;
    std::map<std::string, HttpReply> last_reply;
    std::deque<std::vector<WsStep>> scripts;
    std::vector<WsStep> last_script;
    std::vector<ReceivedRequest> requests;
    std::vector<ReceivedRequest> upgrades;
    std::vector<ReceivedFrame> frames;
    // Numbers the WebSockets, while `accepted` numbers the TCP connections. A ReceivedFrame
    // carries the first kind of number and a ReceivedRequest the second, upgrades included, so the
    // two are not to be compared.
    int connections = 0;
    int accepted = 0;
    // Rises once for a WebSocket, when its script is over; `ended` rises after it, when the
    // service has finished with the connection.
    std::size_t scripts_done = 0;
    std::size_t pongs = 0;
    std::size_t ended = 0;
    std::size_t cut_replies = 0;
    std::size_t close_answers = 0;
    WireCorpus corpus;
};

asio::awaitable<void> FakeService::Impl::accept_all() {
    // Closing the acceptor makes the pending accept fail, which ends this coroutine; listen_again
    // starts another.
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple);
        if (ec) {
            co_return;
        }
        // Detached, so that a stalled connection does not hold up the next accept.
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> FakeService::Impl::serve(tcp::socket tcp_socket) {
    int connection = 0;
    // The first connection gets number 0. It is counted before the TLS handshake, so a client that
    // refuses the certificate counts as well.
    change([&] { connection = accepted++; });
    // Each step's bytes leave at once, so a finished script has been sent.
    tcp_socket.set_option(tcp::no_delay(true));
    Socket socket(std::move(tcp_socket), tls);
    auto [ec] = co_await socket.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
    if (ec) {
        co_return;
    }
    // Kept for the whole connection: a read may take in the first bytes of the next request, and
    // the next read has to find them here.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser takes one message only, so each request on a kept connection gets a new one.
        http::request_parser<http::string_body> parser;
        // Beast stops at 1 MB for a request body by default, and a larger upload would then fail
        // to be read.
        parser.body_limit(64 * 1024 * 1024);
        auto [read_ec, size] =
            co_await http::async_read(socket.next_layer(), buffer, parser, tuple);
        (void)size;
        if (read_ec) {
            co_return;
        }
        auto req = parser.release();
        // A path with an HTTP route is answered as plain HTTP even when the client asks for an
        // upgrade. A test can thus refuse a WebSocket handshake, with a 401 for example.
        if (websocket::is_upgrade(req) && !has_route(path_of(req.target()))) {
            co_await serve_websocket(socket, std::move(req), connection);
            co_return;
        }
        const bool keep_alive = co_await serve_http(socket, req, connection);
        if (!keep_alive || !beast::get_lowest_layer(socket).is_open()) {
            co_return;
        }
    }
}

asio::awaitable<bool> FakeService::Impl::serve_http(Socket& socket,
                                                    http::request<http::string_body>& req,
                                                    int connection) {
    auto received = record(req);
    received.body = req.body();
    received.connection = connection;
    // Recorded before the reply is chosen, delayed or stalled, so a test can see a request that is
    // still waiting for its answer.
    change([&] { requests.push_back(received); });
    HttpReply reply = reply_for(path_of(req.target()));
    corpus.http(received, &reply);
    auto& stream = socket.next_layer();
    // The timer suspends this connection alone; the others go on.
    if (reply.delay.count() > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
        co_await wait.async_wait(tuple);
    }
    // A dripped reply takes its own way out: `fault`, `chunked` and `close` are not looked at, and
    // the connection ends with it.
    if (reply.drip.count() > 0) {
        co_await drip(stream, reply);
        beast::get_lowest_layer(socket).close();
        co_return false;
    }
    switch (reply.fault) {
    case Fault::Drop:
        // After the head of a reply, so that a client cannot take it for a
        // kept connection the service had closed meanwhile (a request libcurl
        // sends once more on a new connection).
        co_await asio::async_write(stream, asio::buffer(cut_http), tuple);
        beast::get_lowest_layer(socket).close();
        co_return false;
    case Fault::Stall:
        co_await stall();
        co_return false;
    case Fault::Garbage:
        co_await asio::async_write(stream, asio::buffer(bad_http), tuple);
        beast::get_lowest_layer(socket).close();
        co_return false;
    // Closes without sending a byte, whereas Drop sends the head first.
    case Fault::Hangup:
        beast::get_lowest_layer(socket).close();
        co_return false;
    case Fault::None:
        break;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    if (!reply.content_type.empty()) {
        res.set(http::field::content_type, reply.content_type);
    }
    // `reply` is this request's own copy, so moving the body out leaves the one kept for repeating
    // intact.
    res.body() = std::move(reply.body);
    // The connection is kept only when the client allows it and the reply does not forbid it. The
    // same value goes back to `serve`, which then reads the next request or ends.
    res.keep_alive(req.keep_alive() && !reply.close);
    // Chunked, the client is not told the length in advance; otherwise prepare_payload sets
    // Content-Length from the body.
    if (reply.chunked) {
        res.chunked(true);
    } else {
        res.prepare_payload();
    }
    auto [ec, size] = co_await http::async_write(stream, res, tuple);
    (void)size;
    // A client that leaves during the reply shows up as a write error. A short body may fit in the
    // socket's buffers, and then the write succeeds although nobody reads it.
    if (ec) {
        change([&] { ++cut_replies; });
    }
    co_return res.keep_alive();
}

asio::awaitable<void> FakeService::Impl::serve_websocket(Socket& socket,
                                                         http::request<http::string_body> req,
                                                         int tcp_connection) {
    auto upgrade = record(req);
    upgrade.connection = tcp_connection;
    // Recorded before the handshake is answered, so a test whose client has connected is sure to
    // find the upgrade.
    change([&] { upgrades.push_back(std::move(upgrade)); });
    auto [ec] = co_await socket.async_accept(req, tuple);
    if (ec) {
        co_return;
    }
    // Each message goes out as one frame, so a client learns a message's
    // whole length from its first header.
    socket.auto_fragment(false);
    int connection = 0;
    change([&] { connection = connections++; });
    const auto path = path_of(req.target());
    bool open = true;
    // The script is this connection's own copy, so a test may queue more while it runs.
    for (const auto& step : next_script()) {
        // A step returns false when the client has gone or when the step itself ends the
        // connection; the steps after it are then skipped.
        if (!(open = co_await run_step(socket, step, connection, path))) {
            break;
        }
    }
    // The connection ended within the script, so there is nobody left to answer a ping.
    if (!open) {
        change([&] { ++scripts_done; });
    } else {
        // The script counts as done once the client has taken in all it
        // sent: the pong to a ping after it, or the client's end of the
        // connection (a client that failed on a frame never answers).
        bool counted = false;
        // Called from the pong callback and again after the loop below; the flag keeps the script
        // from being counted twice.
        const auto done = [&] {
            if (!counted) {
                counted = true;
                change([&] { ++scripts_done; });
            }
        };
        // Beast calls this only during a read, so the pong goes unseen unless the loop below keeps
        // reading. It replaces the callback a Ping step may have set, so `pongs` does not rise
        // from here on.
        socket.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                done();
            }
        });
        auto [ping_ec] = co_await socket.async_ping({}, tuple);
        // What the client sends after the script is still recorded, until it closes or the
        // connection fails.
        while (!ping_ec && co_await read_frame(socket, connection, path)) {
        }
        done();
    }
    change([&] { ++ended; });
}

asio::awaitable<bool> FakeService::Impl::read_frame(Socket& socket, int connection,
                                                    const std::string& path, std::string* data) {
    beast::flat_buffer buffer;
    // Gives one whole message, however many frames it came in. Beast answers pings and a close by
    // itself within this read; a close then comes back as an error, so the result is false.
    auto [ec, size] = co_await socket.async_read(buffer, tuple);
    (void)size;
    if (ec) {
        co_return false;
    }
    ReceivedFrame frame{socket.got_text(), beast::buffers_to_string(buffer.data()), connection};
    corpus.frame(path, true, frame.text, frame.data);
    if (data) {
        *data = frame.data;
    }
    // Moves the frame away, so it comes after the corpus and `data` have had their use of it. The
    // waiting test is woken here.
    change([&] { frames.push_back(std::move(frame)); });
    co_return true;
}

asio::awaitable<bool> FakeService::Impl::run_step(Socket& socket, const WsStep& step,
                                                  int connection, const std::string& path) {
    // True goes on with the next step, false ends the script. False can mean a lost connection,
    // but also a step that ends the connection on purpose, such as Close.
    switch (step.kind) {
    case WsStep::Kind::Expect:
        co_return co_await read_frame(socket, connection, path);
    case WsStep::Kind::ExpectType:
        // Messages of other types are recorded and passed over: when B is expected, A, A, B
        // satisfies the step at the third message. Without a B it reads on until the connection
        // ends.
        for (;;) {
            std::string last;
            if (!co_await read_frame(socket, connection, path, &last)) {
                co_return false;
            }
            const auto event = nlohmann::json::parse(last, nullptr, false);
            // Text that is not a JSON object gives end() and is passed over, since looking up a
            // member in it is not possible.
            const auto type = event.is_object() ? event.find("type") : event.end();
            if (type != event.end() && type->is_string() && *type == step.data) {
                co_return true;
            }
        }
    case WsStep::Kind::Text:
    case WsStep::Kind::Binary: {
        corpus.frame(path, false, step.kind == WsStep::Kind::Text, step.data, step.unlike_peer);
        socket.text(step.kind == WsStep::Kind::Text);
        auto [ec, size] = co_await socket.async_write(asio::buffer(step.data), tuple);
        (void)size;
        // True means that the bytes were handed to the socket, not that the client has read them.
        co_return !ec;
    }
    case WsStep::Kind::Speak:
        co_return co_await speak(socket, step, connection, path);
    case WsStep::Kind::Flood:
        // Written to the corpus once, however often it is sent.
        corpus.frame(path, false, true, step.data, step.unlike_peer);
        socket.text(true);
        // A client that hangs up in the middle makes a write fail, and that ends the script; a
        // count of 0 sends nothing.
        for (std::size_t i = 0; i < step.count; ++i) {
            auto [ec, size] = co_await socket.async_write(asio::buffer(step.data), tuple);
            (void)size;
            if (ec) {
                co_return false;
            }
        }
        co_return true;
    case WsStep::Kind::Close: {
        websocket::close_reason reason;
        // With code 0 the reason stays empty, and the close frame goes out without a code or a
        // text.
        if (step.close_code != 0) {
            reason = websocket::close_reason(static_cast<websocket::close_code>(step.close_code),
                                             step.data);
        }
        // Waits for the client's answering close frame; the script ends whether that comes or
        // fails.
        auto [ec] = co_await socket.async_close(reason, tuple);
        (void)ec;
        co_return false;
    }
    // The first byte, 0x88, marks a final frame with the close opcode; the second is the length,
    // two bytes for the code plus the reason. Code 1000 with "bye" gives 88 05 03 E8 and the three
    // letters. A control frame holds at most 125 bytes, so the reason may have up to 123.
    case WsStep::Kind::CloseHeld: {
        // Written past Beast, which would wait for the answer and then close.
        std::string frame{'\x88', static_cast<char>(2 + step.data.size()),
                          static_cast<char>(step.close_code >> 8),
                          static_cast<char>(step.close_code & 0xff)};
        frame += step.data;
        auto [ec, size] =
            co_await asio::async_write(socket.next_layer(), asio::buffer(frame), tuple);
        (void)size;
        // One byte is enough to know the answer, as a client's close frame also starts with 0x88.
        // If another frame comes first, the answer is not counted.
        char head = 0;
        if (!ec) {
            auto [read_ec, got] =
                co_await asio::async_read(socket.next_layer(), asio::buffer(&head, 1), tuple);
            if (!read_ec && got == 1 && static_cast<unsigned char>(head) == 0x88) {
                change([&] { ++close_answers; });
            }
        }
        // The service keeps its side open after the close frames, so it is up to the client to end
        // the connection.
        co_await stall();
        co_return false;
    }
    case WsStep::Kind::Ping: {
        // The pong is noticed only during a read, so the script needs a later step that reads,
        // such as Expect, for `pongs` to rise.
        socket.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                change([&] { ++pongs; });
            }
        });
        auto [ec] = co_await socket.async_ping({}, tuple);
        co_return !ec;
    }
    case WsStep::Kind::StopListening: {
        beast::error_code ignored;
        // Only the listening socket closes: new clients are refused, while this connection and the
        // other open ones carry on. listen_again opens the same port once more.
        acceptor.close(ignored);
        co_return true;
    }
    case WsStep::Kind::Fault:
        break;
    }
    // Only Kind::Fault comes this far, as the other kinds have returned above.
    switch (step.fault) {
    case Fault::Drop: {
        // Once the client has taken in what came before (its pong to a ping
        // comes after it), so what the script sent first is never lost.
        socket.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                // Runs inside read_frame below: the closed socket makes that read fail, which ends
                // the loop.
                beast::error_code ignored;
                beast::get_lowest_layer(socket).close(ignored);
            }
        });
        auto [ping_ec] = co_await socket.async_ping({}, tuple);
        while (!ping_ec && co_await read_frame(socket, connection, path)) {
        }
        // Also reached when the ping failed or the client left first. The socket may be closed
        // already, so the error is ignored.
        beast::error_code ignored;
        beast::get_lowest_layer(socket).close(ignored);
        co_return false;
    }
    case Fault::Stall:
        co_await stall();
        co_return false;
    // Sent past Beast, straight to the TLS stream, as Beast's own writes make only valid frames.
    // The step returns true when the write succeeds, so later steps still run and can read what
    // the client does next.
    case Fault::Garbage: {
        auto [ec, size] = co_await asio::async_write(
            socket.next_layer(), asio::buffer(bad_frame, sizeof bad_frame), tuple);
        (void)size;
        co_return !ec;
    }
    // Closes at once without waiting for a pong, so the client may lose messages that were sent
    // just before; Drop is the step that waits.
    case Fault::Hangup: {
        beast::error_code ignored;
        beast::get_lowest_layer(socket).close(ignored);
        co_return false;
    }
    case Fault::None:
        break;
    }
    co_return true;
}

asio::awaitable<bool> FakeService::Impl::send_event(Socket& socket, const nlohmann::json& event,
                                                    const std::string& path) {
    // Serialised once, so the corpus gets the same text that goes on the wire.
    const auto text = event.dump();
    corpus.frame(path, false, true, text);
    socket.text(true);
    auto [ec, size] = co_await socket.async_write(asio::buffer(text), tuple);
    (void)size;
    co_return !ec;
}

namespace {

// The texts of a response.create's input items, joined.
std::string text_to_read(const nlohmann::json& request) {
    std::string text;
    // A missing member falls back to an empty object or list, so a request without input gives "".
    // `value` throws on anything but an object, and the callers have checked that `request` is
    // one.
    const auto response = request.value("response", nlohmann::json::object());
    for (const auto& item : response.value("input", nlohmann::json::array())) {
        for (const auto& part : item.value("content", nlohmann::json::array())) {
            text += part.value("text", "");
        }
    }
    return text;
}

// Counts the bytes that do not continue a UTF-8 character, which are those not of the form
// 10xxxxxx. "é" is the bytes C3 A9, and only C3 counts, so its length is 1 and not 2.
std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// `samples` of 440 Hz as 24 kHz 16-bit little-endian bytes.
std::string tone_pcm(std::size_t samples) {
    std::string bytes;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto s =
            static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 24000.0));
        // Low byte first: a sample of 8000 is 0x1F40 and goes out as 40, then 1F.
        bytes.push_back(static_cast<char>(s & 0xff));
        bytes.push_back(static_cast<char>((s >> 8) & 0xff));
    }
    return bytes;
}

// The events of one whole response reading `text`: `pcm` as its audio, or a
// tone `ms_per_char` long a character when there is none.
std::vector<nlohmann::json> speech_events(const std::string& text, const WsStep& step) {
    using nlohmann::json;
    // Shared by all services in the program, each on a thread of its own, hence atomic. The
    // numbers start at 1 and are not reset between tests.
    static std::atomic<int> responses{0};
    const auto id = "resp_speech_" + std::to_string(++responses);
    const auto item = "item_speech_" + std::to_string(responses);
    const json ids{{"response_id", id}, {"item_id", item}};
    json response{{"id", id},
                  {"object", "realtime.response"},
                  {"status", "in_progress"},
                  {"output", json::array()},
                  {"output_modalities", json::array({"audio"})}};
    std::vector<json> events{realtime_event("response.created", {{"response", response}})};
    // 24 kHz is 24 samples a millisecond: 10 characters at 50 ms give 10 * 50 * 24 = 12000
    // samples, or 24000 bytes, which makes two deltas. Given audio is used as it is, whatever the
    // length of the text.
    const auto pcm = !step.data.empty()
                         ? step.data
                         : tone_pcm(static_cast<std::size_t>(std::lround(
                               static_cast<double>(code_points(text)) * step.ms_per_char * 24.0)));
    // A quarter of a second a delta, as the service streams it.
    for (std::size_t at = 0; at < pcm.size(); at += 12000) {
        auto delta = ids;
        // substr stops at the end, so the last delta takes what is left: 25000 bytes go out as
        // 12000, 12000 and 1000. As 12000 is even, no 16-bit sample is split between two deltas.
        delta["delta"] = core::base64::encode(std::string_view(pcm).substr(at, 12000));
        events.push_back(realtime_event("response.output_audio.delta", delta));
    }
    events.push_back(realtime_event("response.output_audio.done", ids));
    auto transcript = ids;
    transcript["transcript"] = text;
    events.push_back(realtime_event("response.output_audio_transcript.done", transcript));
    // The same object that response.created carried, now with its final status and output, so both
    // events show the same id.
    response["status"] = "completed";
    response["output"] = json::array(
        {{{"id", item},
          {"type", "message"},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", json::array({{{"type", "output_audio"}, {"transcript", text}}})}}});
    events.push_back(realtime_event("response.done", {{"response", response}}));
    return events;
}

} // namespace

asio::awaitable<bool> FakeService::Impl::speak(Socket& socket, const WsStep& step, int connection,
                                               const std::string& path) {
    using nlohmann::json;
    // With a count of 0 the step answers until the client leaves, and then returns false.
    // Otherwise it ends after that many responses; session updates and other events do not count.
    for (std::size_t answered = 0; step.count == 0 || answered < step.count;) {
        std::string last;
        if (!co_await read_frame(socket, connection, path, &last)) {
            co_return false;
        }
        const auto event = json::parse(last, nullptr, false);
        const auto type = event.is_object() ? event.value("type", "") : std::string();
        if (type == "session.update") {
            json members;
            // The client's own settings are sent back as the session now in force, or an empty
            // object when it sent none.
            members["session"] = event.value("session", json::object());
            const auto updated = realtime_event("session.updated", std::move(members));
            if (!co_await send_event(socket, updated, path)) {
                co_return false;
            }
            continue;
        }
        if (type != "response.create") {
            continue;
        }
        // Nothing is read while these events go out, so what the client sends in the meantime is
        // handled only after the whole response.
        const auto events = speech_events(text_to_read(event), step);
        for (const auto& out : events) {
            if (!co_await send_event(socket, out, path)) {
                co_return false;
            }
        }
        ++answered;
    }
    co_return true;
}

std::string ReceivedRequest::header(std::string_view name) const {
    auto found = headers.find(lower(name));
    // A header that is absent and one that is empty both give "".
    return found == headers.end() ? std::string() : found->second;
}

namespace {

// The value of `key="..."` in a Content-Disposition line.
std::string quoted_param(std::string_view line, std::string_view key) {
    // The "; " in front keeps `name` from matching inside `filename`.
    auto at = line.find("; " + std::string(key) + "=\"");
    if (at == std::string_view::npos) {
        return {};
    }
    // The 4 covers "; " before the key and the equals sign and quote after it: for `name` the
    // value starts 8 characters on.
    auto start = at + key.size() + 4;
    return std::string(line.substr(start, line.find('"', start) - start));
}

FormField parse_part(std::string_view part) {
    // The first blank line parts the headers from the data, so the data may contain blank lines of
    // its own.
    auto head_end = part.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        throw std::runtime_error("form part without headers");
    }
    FormField field;
    field.data = std::string(part.substr(head_end + 4));
    std::string_view head = part.substr(0, head_end);
    while (!head.empty()) {
        auto line = head.substr(0, head.find("\r\n"));
        // The last header line has no line break after it, and removing two characters more than
        // there are would be undefined; min prevents that.
        head.remove_prefix(std::min(head.size(), line.size() + 2));
        auto lowered = lower(line);
        if (lowered.starts_with("content-disposition:")) {
            field.name = quoted_param(line, "name");
            field.filename = quoted_param(line, "filename");
        } else if (lowered.starts_with("content-type:")) {
            // Skips the colon and the one space expected after it.
            field.content_type = std::string(line.substr(line.find(':') + 2));
        }
    }
    return field;
}

} // namespace

std::vector<FormField> ReceivedRequest::form() const {
    auto type = header("content-type");
    auto at = type.find("boundary=");
    if (type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) {
        throw std::runtime_error("not a multipart form: " + type);
    }
    // 9 is the length of "boundary=". All that follows is taken as the boundary, so it has to be
    // the last parameter and stand without quotes.
    const std::string delimiter = "--" + type.substr(at + 9);
    std::vector<FormField> fields;
    std::string_view rest(body);
    auto start = rest.find(delimiter);
    // A delimiter followed by a line break opens a part. The closing one is followed by "--"
    // instead, which ends the loop.
    while (start != std::string_view::npos &&
           rest.substr(start + delimiter.size()).starts_with("\r\n")) {
        auto from = start + delimiter.size() + 2;
        // The line break before a delimiter belongs to the delimiter, so it is left out of the
        // part's data.
        auto end = rest.find("\r\n" + delimiter, from);
        if (end == std::string_view::npos) {
            throw std::runtime_error("unterminated form part");
        }
        fields.push_back(parse_part(rest.substr(from, end - from)));
        // Moves past that line break to the delimiter itself, which ends this part and may open
        // the next.
        start = end + 2;
    }
    return fields;
}

HttpReply HttpReply::json(const nlohmann::json& body, unsigned status) {
    return HttpReply{status, "application/json", body.dump(), Fault::None};
}

HttpReply HttpReply::failing(Fault fault) {
    // The status and type only fill their places: serve_http acts on the fault before it would use
    // them.
    return HttpReply{200, "text/plain", "", fault};
}

HttpReply HttpReply::unlike_peers(std::string why) const {
    // Marks a copy, so it can follow a factory call directly. The mark goes into the corpus line
    // and does not change what is sent.
    auto reply = *this;
    reply.unlike_peer = std::move(why);
    return reply;
}

WsStep WsStep::unlike_peers(std::string why) const {
    auto step = *this;
    step.unlike_peer = std::move(why);
    return step;
}

WsStep WsStep::expect() {
    return WsStep{Kind::Expect, {}, Fault::None};
}
WsStep WsStep::expect_type(std::string type) {
    return WsStep{Kind::ExpectType, std::move(type), Fault::None};
}
WsStep WsStep::text(std::string text) {
    return WsStep{Kind::Text, std::move(text), Fault::None};
}
WsStep WsStep::json(const nlohmann::json& value) {
    return text(value.dump());
}
WsStep WsStep::binary(std::string bytes) {
    return WsStep{Kind::Binary, std::move(bytes), Fault::None};
}
WsStep WsStep::failing(Fault fault) {
    return WsStep{Kind::Fault, {}, fault};
}
WsStep WsStep::flood(std::string text, std::size_t count) {
    WsStep step{Kind::Flood, std::move(text), Fault::None};
    step.count = count;
    return step;
}
WsStep WsStep::speak(double ms_per_char, std::size_t responses) {
    WsStep step{Kind::Speak, {}, Fault::None};
    step.ms_per_char = ms_per_char;
    step.count = responses;
    return step;
}
WsStep WsStep::speak_with(std::string pcm, std::size_t responses) {
    // The 0 ms goes unused when there is audio, as speech_events prefers `data`. With empty audio
    // it gives a tone of no length, so the response has no deltas, only its other events.
    auto step = speak(0, responses);
    step.data = std::move(pcm);
    return step;
}
WsStep WsStep::ping() {
    return WsStep{Kind::Ping, {}, Fault::None};
}
WsStep WsStep::stop_listening() {
    return WsStep{Kind::StopListening, {}, Fault::None};
}
WsStep WsStep::close(unsigned code, std::string reason) {
    return WsStep{Kind::Close, std::move(reason), Fault::None, code};
}
WsStep WsStep::close_held(unsigned code, std::string reason) {
    return WsStep{Kind::CloseHeld, std::move(reason), Fault::None, code};
}

FakeService::FakeService(const std::string& certificate, Peer peer)
    : impl_(std::make_unique<Impl>(certificate, peer)) {
    // Queued before the thread starts, so `run` finds it. The port is listening by now, and a
    // client that connects early waits in the system's queue until it is accepted.
    asio::co_spawn(impl_->io, impl_->accept_all(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeService::~FakeService() {
    // Makes `run` return even while connections are stalled. The thread must be joined before
    // `impl_` goes, as it is running inside that object.
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeService::host() const {
    return "127.0.0.1:" + std::to_string(impl_->port);
}

void FakeService::listen_again() {
    std::promise<void> listening;
    // Done on the service's thread, as the acceptor must not be used from two threads at once. The
    // lambda may refer to locals because `get` below blocks until it has reported. The acceptor
    // has to be closed first, since opening an open one throws; that error, or a failed bind, is
    // rethrown to the caller.
    asio::post(impl_->io, [&] {
        try {
            impl_->listen(impl_->port);
            asio::co_spawn(impl_->io, impl_->accept_all(), asio::detached);
            listening.set_value();
        } catch (...) {
            listening.set_exception(std::current_exception());
        }
    });
    listening.get_future().get();
}

void FakeService::on_http(std::string path, HttpReply reply) {
    // Added behind the replies already queued for this path.
    impl_->change([&] { impl_->routes[std::move(path)].push_back(std::move(reply)); });
}

void FakeService::on_websocket(std::vector<WsStep> script) {
    // Scripts are handed out in this order as WebSockets are accepted, whatever path they ask for.
    impl_->change([&] { impl_->scripts.push_back(std::move(script)); });
}

std::vector<ReceivedRequest> FakeService::http_requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy made under the lock, so the test can go through it while the service adds more; the
    // other getters do the same.
    return impl_->requests;
}

std::size_t FakeService::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(impl_->accepted);
}

std::vector<ReceivedRequest> FakeService::ws_upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades;
}

std::vector<ReceivedFrame> FakeService::ws_frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<std::string> FakeService::texts_read() const {
    std::vector<std::string> texts;
    for (const auto& frame : ws_frames()) {
        // Audio or broken text comes back discarded instead of throwing, and is then no object, so
        // it is skipped.
        const auto event = nlohmann::json::parse(frame.data, nullptr, false);
        if (event.is_object() && event.value("type", "") == "response.create") {
            texts.push_back(text_to_read(event));
        }
    }
    return texts;
}

bool FakeService::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is checked before the first wait and again at the limit, so a count already
    // reached returns true at once. Counts are totals since the service was made: after 3 frames,
    // a test that wants one more waits for 4. The waits below work the same way on their own
    // counters.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->frames.size() >= count; });
}

bool FakeService::wait_for_scripts_done(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->scripts_done >= count; });
}

bool FakeService::wait_for_pongs(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->pongs >= count; });
}

bool FakeService::wait_for_ws_ends(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->ended >= count; });
}

bool FakeService::wait_for_close_answers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Only CloseHeld steps raise this; the answer to an ordinary Close is taken in by Beast.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->close_answers >= count; });
}

bool FakeService::wait_for_cut_replies(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->cut_replies >= count; });
}

std::filesystem::path test_ca_file() {
    return tls_dir() / "ca.pem";
}

std::filesystem::path test_ca_dir() {
    return tls_dir() / "certs";
}

// OpenSSL looks at this variable when a context loads its default certificates, so call it before
// the client makes one. It stays set for the rest of the program.
void trust_test_ca() {
    ::setenv("SSL_CERT_FILE", test_ca_file().c_str(), 1);
}

} // namespace vocora::test
