#pragma once

#include "core/c_handle.hpp"
#include "net/https.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

// The transfers of every HttpsClient and the one worker thread that runs
// them over one libcurl multi handle (the driver, in curl_driver.cpp).
namespace vocora::net::curl {

// libcurl's global set-up, done once for the process; throws when it fails.
void init_once();

// The awaiting side's completion handler, whatever its type.
class Completion {
  public:
    virtual ~Completion() = default;
    virtual void complete(std::exception_ptr error, HttpsResponse response) = 0;
};

template <typename Handler>
class CompletionOf final : public Completion {
  public:
    explicit CompletionOf(Handler handler) : handler_(std::move(handler)) {}
    void complete(std::exception_ptr error, HttpsResponse response) override {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            slot.clear();
        }
        std::move(handler_)(std::move(error), std::move(response));
    }

  private:
    Handler handler_;
};

// One transfer: its easy handle, what it sends and what came back. Shared by
// the awaiting side and the driver thread, so a cancelled await can still
// reach it.
class Transfer : public std::enable_shared_from_this<Transfer> {
  public:
    Transfer(HttpsRequest request, std::size_t max_body)
        : request_(std::move(request)), max_body_(max_body) {}

    // Sets the easy handle up for the request; throws when it cannot.
    void prepare();
    CURL* easy() const { return easy_.get(); }
    bool cancelled() const { return cancelled_; }
    void cancel();
    // Whether nothing has moved either way for the quiet patience, or the
    // whole patience is over; only the driver thread asks.
    bool overdue(std::chrono::steady_clock::time_point now);
    // Sets the outcome from libcurl's result: the response, or the failure
    // as an exception.
    void finish(CURLcode code);
    // Sets the outcome to a failure of the driver.
    void fail(std::exception_ptr error) { error_ = in_context(std::move(error)); }
    // Hands the outcome to the awaiting coroutine on its own executor.
    void complete();

    // Starts the transfer; `handler` runs on `executor` with the outcome.
    void await(std::unique_ptr<Completion> handler, const boost::asio::any_io_executor& executor);

  private:
    void set_headers();
    void set_body();
    static size_t collect_body(char* data, size_t size, size_t count, void* user) noexcept;
    size_t append_body(const char* data, size_t length);
    static int before_request(void* user, char*, char*, int, int) noexcept;
    // Ends the transfer from the write callback and keeps its connection out
    // of the cache: the rest of the body is still unread on it.
    size_t refuse(bool& reason);

    bool success_status() const;
    // The request's method and address, for errors.
    std::string where() const { return request_.method + " " + redact_url(request_.url); }
    // `cause` under the request's method and address.
    std::exception_ptr in_context(std::exception_ptr cause) const;

    HttpsRequest request_;
    std::size_t max_body_;
    core::CHandle<CURL, curl_easy_cleanup> easy_{curl_easy_init()};
    core::CHandle<curl_slist, curl_slist_free_all> headers_;
    core::CHandle<curl_mime, curl_mime_free> mime_;
    std::string json_body_;
    char error_buffer_[CURL_ERROR_SIZE] = {};
    std::atomic<bool> cancelled_{false};
    // Set when the transfer was ended at the first byte of an error reply's body.
    bool body_refused_ = false;
    // Set when the body grew past `max_body_`.
    bool body_too_large_ = false;
    // What the write callback threw, which ended the transfer.
    std::exception_ptr callback_error_;
    // The bytes moved so far, when the driver last saw them change.
    curl_off_t moved_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_moved_;
    enum class Overdue { No, Quiet, Whole };
    Overdue overdue_ = Overdue::No;
    // How often libcurl has been about to send the request.
    int attempts_ = 0;
    bool resend_refused_ = false;
    HttpsResponse response_;
    std::exception_ptr error_;
    std::unique_ptr<Completion> handler_;
    // Keeps the awaiting side's io_context running until the outcome is posted.
    boost::asio::any_io_executor work_;
};

} // namespace vocora::net::curl
