#pragma once

#include "core/error.hpp"
#include "core/read_limit.hpp"
#include "net/http_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::net {

struct Header {
    std::string name;
    std::string value;
};

// One part of a multipart form: a text field, or a file when `filename` is
// not empty.
struct FormPart {
    std::string name;
    std::string data;
    std::string filename;
    std::string content_type;

    static FormPart text(std::string name, std::string value);
    static FormPart file(std::string name, std::string data, std::string filename,
                         std::string content_type);
};

// How long a request may take before it fails: `quiet` with nothing moving
// either way, `whole` from its start to the reply's last byte.
struct Patience {
    std::chrono::seconds quiet;
    std::chrono::seconds whole;

    // A reply the user waits for in a conversation: 60 s without a byte, 80 s
    // in all, so that "that didn't work" comes within 90 s of their speaking
    // even when a body drips. VOCORA_TEST_ANSWER_SECONDS shortens the first,
    // VOCORA_TEST_DEADLINE_SECONDS the second.
    static Patience usual();
    // A request the settings make slow (OpenAI's flex service tier): 15
    // minutes for both, the client time-out OpenAI's flex processing guide
    // advises, since such a request may wait that long before its first
    // byte. VOCORA_TEST_DEADLINE_SECONDS shortens both.
    static Patience slow();
};

// `usual`, or the whole seconds below it that VOCORA_TEST_DEADLINE_SECONDS
// gives, so that the tests need not wait out a real deadline.
std::chrono::seconds deadline(std::chrono::seconds usual);

struct HttpsRequest {
    std::string method = "POST";
    std::string url;
    // Sent as "Authorization: Bearer <bearer>" when not empty.
    std::string bearer;
    std::vector<Header> headers;
    // The body: JSON, a multipart form, or nothing when both are empty.
    std::optional<nlohmann::json> json;
    std::vector<FormPart> form;
    Patience patience = Patience::usual();
};

struct HttpsResponse {
    long status = 0;
    std::string body;
    // The media type as sent, parameters and all; empty when none came.
    std::string content_type;
};

// A reply outside 200-299, with its code for callers that react to it.
class HttpStatusError : public Error {
  public:
    HttpStatusError(long status, std::string message)
        : Error(std::move(message)), status_(status) {}
    long status() const { return status_; }

  private:
    long status_;
};

// HTTPS over libcurl. Every client's transfers run on one worker thread that
// keeps the connections open between them, and complete on the awaiting
// coroutine's executor; cancelling the await aborts the transfer. Proxies
// come from https_proxy / no_proxy, extra trust from SSL_CERT_FILE /
// SSL_CERT_DIR.
class HttpsClient {
  public:
    // The longest reply body read.
    static constexpr std::size_t MAX_BODY_BYTES = core::MAX_READ_BYTES;

    explicit HttpsClient(std::size_t max_body = MAX_BODY_BYTES);

    // 60 s, or the whole seconds VOCORA_TEST_ANSWER_SECONDS gives, so that
    // the tests need not wait a minute for a stalled peer.
    static std::chrono::seconds answer_limit();

    // Throws vocora::Error on a transport failure and HttpStatusError on a
    // status outside 200-299; the message names the status, its reason phrase
    // and the URL without credentials. A body longer than `max_body` fails
    // with "reply body larger than <max_body> bytes" and ends the transfer.
    // A peer that sends nothing for the request's quiet patience fails it
    // with "no answer from <host> for <n> s"; one whose reply has not ended
    // within its whole patience with "no complete reply from <host> within
    // <n> s".
    boost::asio::awaitable<HttpsResponse> send(HttpsRequest request) const;

    boost::asio::awaitable<std::string> post_json(std::string url, std::string bearer,
                                                  nlohmann::json body) const;
    boost::asio::awaitable<std::string> post_form(std::string url, std::string bearer,
                                                  std::vector<FormPart> form) const;

  private:
    std::size_t max_body_;
};

// Fails with "error decoding response body" over `cause`: a body that is
// not the JSON expected.
[[noreturn]] void decoding_error(const std::string& cause);

} // namespace vocora::net
