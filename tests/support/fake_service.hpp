#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::test {

// One part of a multipart/form-data body.
struct FormField {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string data;
};

// What a client sent: an HTTP request or the upgrade of a WebSocket.
struct ReceivedRequest {
    std::string method;
    std::string target;
    // Names lower-cased.
    std::map<std::string, std::string> headers;
    std::string body;
    // Which connection it came on, counting from 0 in the order the service
    // accepted them (WebSocket upgrades included).
    int connection = 0;

    // Empty when the header was not sent.
    std::string header(std::string_view name) const;
    // The parts of a multipart/form-data body, in order; throws
    // std::runtime_error when the body is no such form.
    std::vector<FormField> form() const;
};

struct ReceivedFrame {
    bool text = true;
    std::string data;
    // Which WebSocket connection it came on, counting from 0.
    int connection = 0;
};

// How the service misbehaves instead of answering.
enum class Fault {
    None,
    Drop,    // close the TCP connection (for HTTP after the head of a reply,
             // before its body; in a WebSocket script, once the client has
             // read what came before)
    Stall,   // hold the connection open and never answer
    Garbage, // answer with bytes that are no valid response or frame
    Hangup,  // close the TCP connection without a byte of reply (for HTTP
             // once the request has been read, as a server that closes a
             // kept connection)
};

struct HttpReply {
    unsigned status = 200;
    // Empty: the reply has no Content-Type header.
    std::string content_type = "application/json";
    std::string body;
    Fault fault = Fault::None;
    // Sent in chunks, so the client learns no length before the body.
    bool chunked = false;
    // Sent with "Connection: close", and the connection ends after it.
    bool close = false;
    // Why the reply is one the peer never sends (a case the client must
    // survive); empty for a reply shaped as the peer's SDK defines it.
    std::string unlike_peer{};
    // Held back this long before anything is sent: a slow but healthy peer.
    std::chrono::milliseconds delay{0};
    // When not zero: the head at once, then the body one byte at a time with
    // this long between bytes, and the connection closed after it.
    std::chrono::milliseconds drip{0};

    static HttpReply json(const nlohmann::json& body, unsigned status = 200);
    static HttpReply failing(Fault fault);
    // This reply, left out of the check against the peer's SDK for `why`.
    HttpReply unlike_peers(std::string why) const;
};

// One step of the service's side of a WebSocket conversation.
struct WsStep {
    enum class Kind {
        Expect,
        ExpectType,
        Text,
        Binary,
        Fault,
        Close,
        CloseHeld,
        StopListening,
        Ping,
        Flood,
        Speak
    };
    Kind kind = Kind::Expect;
    std::string data; // the payload, or a close frame's reason
    Fault fault = Fault::None;
    unsigned close_code = 1000;
    std::size_t count = 1;
    // Speak: the reply's length for each character read.
    double ms_per_char = 0;
    // As HttpReply::unlike_peer.
    std::string unlike_peer{};

    // Wait for the client's next message (and record it).
    static WsStep expect();
    // Read (and record) the client's messages until a JSON text whose
    // "type" is `type`.
    static WsStep expect_type(std::string type);
    static WsStep text(std::string text);
    static WsStep json(const nlohmann::json& value);
    static WsStep binary(std::string bytes);
    // `text` as `count` text frames, sent as fast as the client takes them.
    static WsStep flood(std::string text, std::size_t count);
    static WsStep failing(Fault fault);
    // The service stops listening, as one that goes down: new connections
    // are refused until FakeService::listen_again.
    static WsStep stop_listening();
    // A ping; the client's pong, read during a later step, tells that it has
    // taken in everything sent before (FakeService::wait_for_pongs).
    static WsStep ping();
    // A close frame with `code` and `reason` (code 0: an empty close frame),
    // then the end of the conversation.
    static WsStep close(unsigned code = 1000, std::string reason = {});
    // A close frame with `code` and `reason`, then the TCP connection held
    // open for ever, whatever the client answers. The client's next frame,
    // read past the WebSocket layer, counts as an answer when it is a close
    // frame: for a client that sent nothing meanwhile.
    static WsStep close_held(unsigned code, std::string reason);
    // The Realtime API as a speech service: "session.updated" for each
    // "session.update", and for each "response.create" a whole response
    // whose audio is a 440 Hz tone `ms_per_char` long per character of the
    // text its input asks to read, with that text as its transcript. After
    // `responses` responses the script goes on (0: until the client leaves).
    static WsStep speak(double ms_per_char = 25, std::size_t responses = 0);
    // The same with `pcm` (24 kHz 16-bit little-endian) as every response's audio.
    static WsStep speak_with(std::string pcm, std::size_t responses = 0);
    // This step, left out of the check against the peer's SDK for `why`.
    WsStep unlike_peers(std::string why) const;
};

// An HTTPS and WSS service on 127.0.0.1 with the test certificate, running
// on a thread of its own. Each test scripts its answers: HTTP replies by
// path, WebSocket conversations as lists of steps. After its last step a
// conversation keeps reading (and recording) until the client goes away.
//
// With VOCORA_WIRE_CORPUS naming a folder, every exchange (request bodies,
// replies, frames both ways) is also written there as JSON lines, which
// tools/wire_check/check.mjs checks against the peers' SDKs. A service that
// stands for no peer (the net layer's own tests) is made with
// `Peer::None` and writes nothing.
class FakeService {
  public:
    // `certificate` names the pair under the test build's tls folder:
    // "server" is valid for 127.0.0.1 and localhost, "other" only for
    // other.invalid.
    enum class Peer { Any, None };
    explicit FakeService(const std::string& certificate = "server", Peer peer = Peer::Any);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "127.0.0.1:<port>", the form VOCORA_OPENAI_HOST / VOCORA_MISTRAL_HOST take.
    std::string host() const;
    // Listens on the same port again after a script's stop_listening step,
    // as a service that was restarted; the scripts and records go on.
    void listen_again();

    // Replies to the requests for `path` (the target without its query), in
    // order; the last one repeats. Unknown paths get 404. A WebSocket upgrade
    // for a path given here gets the reply instead of the upgrade.
    void on_http(std::string path, HttpReply reply);
    // Scripts for the WebSocket connections, in order; the last one repeats.
    // Without one a connection is accepted and only read.
    void on_websocket(std::vector<WsStep> script);

    std::vector<ReceivedRequest> http_requests() const;
    // How many TCP connections the service has accepted.
    std::size_t connections_accepted() const;
    std::vector<ReceivedRequest> ws_upgrades() const;
    std::vector<ReceivedFrame> ws_frames() const;
    // The texts the client's "response.create" frames asked to be read, in order.
    std::vector<std::string> texts_read() const;
    // Waits until `count` frames have arrived; false when `limit` passed first.
    bool wait_for_frames(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until `count` WebSocket scripts have run to their end and the
    // client has read what they sent (its pong to a ping after the script
    // came back), or the connection has ended.
    bool wait_for_scripts_done(std::size_t count,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until the client has answered `count` ping steps.
    bool wait_for_pongs(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until `count` HTTP replies have failed to go out whole (the
    // client stopped reading them).
    bool wait_for_cut_replies(std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until the client has answered `count` close_held steps with a
    // close frame.
    bool wait_for_close_answers(std::size_t count,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until `count` WebSocket connections have ended on the client's side.
    bool wait_for_ws_ends(std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The test CA's certificate, made by tls.cmake in the test build folder.
std::filesystem::path test_ca_file();
// The same CA as a hashed certificate directory.
std::filesystem::path test_ca_dir();
// Makes the clients of this process trust the test CA (SSL_CERT_FILE).
void trust_test_ca();

} // namespace vocora::test
