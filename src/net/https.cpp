/*
 * Turns a request into a libcurl transfer that a coroutine can await. post_json and post_form fill
 * in an HttpsRequest and go through send, which prepares a shared Transfer and then hands it the
 * coroutine's completion handler and executor; the outcome comes back through that handler as a
 * response or an exception. The time limits a request carries are worked out here too, from
 * defaults that environment variables can only shorten.
 */
#include "net/https.hpp"

#include "core/error.hpp"
#include "net/curl_driver.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <memory>
#include <utility>

namespace vocora::net {
namespace asio = boost::asio;
using curl::CompletionOf;
using curl::Transfer;

FormPart FormPart::text(std::string name, std::string value) {
    return FormPart{std::move(name), std::move(value), {}, {}};
}

FormPart FormPart::file(std::string name, std::string data, std::string filename,
                        std::string content_type) {
    return FormPart{std::move(name), std::move(data), std::move(filename), std::move(content_type)};
}

HttpsClient::HttpsClient(std::size_t max_body) : max_body_(max_body) {
    // Has to come before the first Transfer, which makes its easy handle as it is constructed;
    // when the set-up throws, no client exists to send with.
    curl::init_once();
}

namespace {

// The whole seconds in `name` when they are above 0 and below `usual`.
std::chrono::seconds shortened_by(const char* name, std::chrono::seconds usual) {
    const char* test = std::getenv(name);
    if (!test || !*test) {
        return usual;
    }
    char* end = nullptr;
    const long seconds = std::strtol(test, &end, 10);
    // With a usual of 60, "5" gives 5 s, while "0", "60", "5s" and a number too large for long all
    // leave 60.
    return *end == '\0' && seconds > 0 && seconds < usual.count() ? std::chrono::seconds(seconds)
                                                                  : usual;
}

} // namespace

std::chrono::seconds HttpsClient::answer_limit() {
    return shortened_by("VOCORA_TEST_ANSWER_SECONDS", std::chrono::seconds(60));
}

std::chrono::seconds deadline(std::chrono::seconds usual) {
    return shortened_by("VOCORA_TEST_DEADLINE_SECONDS", usual);
}

Patience Patience::usual() {
    return {HttpsClient::answer_limit(), deadline(std::chrono::seconds(80))};
}

Patience Patience::slow() {
    const auto limit = deadline(std::chrono::minutes(15));
    return {limit, limit};
}

asio::awaitable<HttpsResponse> HttpsClient::send(HttpsRequest request) const {
    auto transfer = std::make_shared<Transfer>(std::move(request), max_body_);
    transfer->prepare();
    // The handler's first argument is the error: when it is set, co_await throws it here and no
    // response is returned.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::exception_ptr, HttpsResponse)>(
        [](auto handler, std::shared_ptr<Transfer> t) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // Assigned before await takes the handler away. The function holds its own
                // reference, so the transfer still exists whenever a cancellation calls it.
                slot.assign([t](asio::cancellation_type) { t->cancel(); });
            }
            // Read ahead of the call below: arguments are evaluated in no fixed order, so there
            // the handler might already be moved from.
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            t->await(std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler)),
                     executor);
        },
        asio::use_awaitable, transfer);
}

asio::awaitable<std::string> HttpsClient::post_json(std::string url, std::string bearer,
                                                    nlohmann::json body) const {
    HttpsRequest request;
    request.url = std::move(url);
    request.bearer = std::move(bearer);
    request.json = std::move(body);
    co_return (co_await send(std::move(request))).body;
}

asio::awaitable<std::string> HttpsClient::post_form(std::string url, std::string bearer,
                                                    std::vector<FormPart> form) const {
    HttpsRequest request;
    request.url = std::move(url);
    request.bearer = std::move(bearer);
    request.form = std::move(form);
    co_return (co_await send(std::move(request))).body;
}

void decoding_error(const std::string& cause) {
    try {
        // Thrown only to be caught at once, so that the context is added while the cause is the
        // exception being handled.
        throw Error(cause);
    } catch (...) {
        rethrow_with_context("error decoding response body");
    }
}

} // namespace vocora::net
