#include "net/curl_driver.hpp"

#include "core/error.hpp"
#include "core/guard.hpp"
#include "net/http_text.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vocora::net::curl {
namespace asio = boost::asio;

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw Error("initialise libcurl");
        }
    });
}

namespace {

// Every transfer of the process runs on one thread over one multi handle that
// outlives them: libcurl keeps its connection and DNS caches in the multi
// handle, so a request finds the connection the last one to its host left
// open, whichever client sent it. TLS sessions live in a share, since each
// transfer has an easy handle of its own; easy handles join and leave the
// share on the threads that make and free them, hence its locks.
class Driver {
  public:
    static Driver& get() {
        // Never destroyed: its thread serves transfers until the process ends.
        static Driver* driver = new Driver;
        return *driver;
    }

    CURLSH* share() const { return share_; }
    void add(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(transfer));
        }
        wake();
    }
    void wake() { curl_multi_wakeup(multi_); }

  private:
    Driver() : multi_(curl_multi_init()), share_(curl_share_init()) {
        if (!multi_ || !share_) {
            throw Error("create curl handle");
        }
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        std::thread([this] { run(); }).detach();
    }

    // A mutex that cannot be locked leaves nothing safe to do: noexcept ends
    // the process then.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
        static_cast<Driver*>(user)->locks_[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
        static_cast<Driver*>(user)->locks_[data].unlock();
    }

    // Serves transfers until something throws, then again after the
    // transfers it held have failed.
    void run() noexcept;
    void serve();
    void start_incoming();
    void end(CURL* easy, CURLcode code);
    // Fails every transfer the driver holds with `error`.
    void fail_all(std::exception_ptr error) noexcept;

    CURLM* multi_;
    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    // Only the driver thread touches these: the transfers taken from
    // `incoming_` and not yet running, and the running ones.
    std::vector<std::shared_ptr<Transfer>> starting_;
    std::map<CURL*, std::shared_ptr<Transfer>> running_;
};

void Driver::run() noexcept {
    for (;;) {
        try {
            serve();
        } catch (...) {
            fail_all(std::current_exception());
        }
    }
}

void Driver::serve() {
    for (;;) {
        start_incoming();
        // A cancelled transfer leaves at once; libcurl closes a connection
        // whose exchange was cut short, so none goes back to the cache.
        std::vector<CURL*> cancelled;
        std::vector<CURL*> silent;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [easy, transfer] : running_) {
            if (transfer->cancelled()) {
                cancelled.push_back(easy);
            } else if (transfer->overdue(now)) {
                silent.push_back(easy);
            }
        }
        for (CURL* easy : cancelled) {
            end(easy, CURLE_ABORTED_BY_CALLBACK);
        }
        for (CURL* easy : silent) {
            end(easy, CURLE_OPERATION_TIMEDOUT);
        }
        int still_running = 0;
        if (curl_multi_perform(multi_, &still_running) != CURLM_OK) {
            while (!running_.empty()) {
                end(running_.begin()->first, CURLE_FAILED_INIT);
            }
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                end(msg->easy_handle, msg->data.result);
            }
        }
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

void Driver::start_incoming() {
    {
        std::lock_guard lock(mutex_);
        starting_.swap(incoming_);
    }
    if (!starting_.empty()) {
        core::guard::test_throw_point("curl-thread");
    }
    // Each leaves `starting_` only once it is running or completed, so a throw
    // leaves none unanswered.
    for (auto& transfer : starting_) {
        if (transfer->cancelled() || curl_multi_add_handle(multi_, transfer->easy()) != CURLM_OK) {
            transfer->finish(CURLE_FAILED_INIT);
            transfer->complete();
        } else {
            running_.emplace(transfer->easy(), transfer);
        }
        transfer.reset();
    }
    starting_.clear();
}

void Driver::fail_all(std::exception_ptr error) noexcept {
    std::vector<std::shared_ptr<Transfer>> failed;
    try {
        for (auto& transfer : starting_) {
            if (transfer) {
                curl_multi_remove_handle(multi_, transfer->easy());
                failed.push_back(std::move(transfer));
            }
        }
        starting_.clear();
        for (auto& [easy, transfer] : running_) {
            curl_multi_remove_handle(multi_, easy);
            failed.push_back(std::move(transfer));
        }
        running_.clear();
    } catch (...) {
    }
    // With no transfer to carry the failure, stderr is the only one to hear of it.
    if (failed.empty()) {
        std::cerr << "https: " << core::guard::describe(error) << std::endl;
    }
    for (auto& transfer : failed) {
        try {
            transfer->fail(error);
            transfer->complete();
        } catch (...) {
            std::cerr << "https: " << core::guard::describe(error) << std::endl;
        }
    }
}

void Driver::end(CURL* easy, CURLcode code) {
    auto found = running_.find(easy);
    if (found == running_.end()) {
        return;
    }
    auto transfer = std::move(found->second);
    running_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    transfer->finish(code);
    transfer->complete();
}

} // namespace

void Transfer::cancel() {
    cancelled_ = true;
    Driver::get().wake();
}

// Counted from the transfer's start: a peer that takes the connection but
// never finishes the handshake has not answered either. A peer that drips a
// byte now and then is answering, but its reply never ends.
bool Transfer::overdue(std::chrono::steady_clock::time_point now) {
    curl_off_t down = 0;
    curl_off_t up = 0;
    long head = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy_.get(), CURLINFO_HEADER_SIZE, &head);
    const curl_off_t moved = down + up + head;
    if (moved_ < 0) {
        started_ = now;
    }
    if (moved != moved_) {
        moved_ = moved;
        last_moved_ = now;
    }
    if (now - started_ >= request_.patience.whole) {
        overdue_ = Overdue::Whole;
    } else if (now - last_moved_ >= request_.patience.quiet) {
        overdue_ = Overdue::Quiet;
    }
    return overdue_ != Overdue::No;
}

void Transfer::prepare() {
    if (!easy_) {
        throw Error("create curl handle");
    }
    CURL* h = easy_.get();
    curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    // Refuses a declared length over the limit before any of the body comes;
    // the write callback counts the rest (a chunked body declares none).
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
    curl_easy_setopt(h, CURLOPT_SHARE, Driver::get().share());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads neither variable itself; OpenSSL's WebSocket side does.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
        curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    }
    set_headers();
    set_body();
}

bool Transfer::success_status() const {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

size_t Transfer::refuse(bool& reason) {
    reason = true;
    curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
    return CURL_WRITEFUNC_ERROR;
}

// A throw ends the transfer like any refusal; `finish` reports it.
size_t Transfer::collect_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        core::guard::test_throw_point("curl-write");
        return transfer->append_body(data, size * count);
    } catch (...) {
        transfer->callback_error_ = std::current_exception();
        curl_easy_setopt(transfer->easy_.get(), CURLOPT_FORBID_REUSE, 1L);
        return CURL_WRITEFUNC_ERROR;
    }
}

// The body of a reply outside 200-299 is not read: its status says all the
// error needs.
size_t Transfer::append_body(const char* data, size_t length) {
    if (!success_status()) {
        return refuse(body_refused_);
    }
    if (length > max_body_ - response_.body.size()) {
        return refuse(body_too_large_);
    }
    response_.body.append(data, length);
    return length;
}

// libcurl sends a request once more on a new connection when a kept one
// ends before any reply, but the server may have taken the first one
// already: only a GET, which changes nothing, is sent twice.
int Transfer::before_request(void* user, char*, char*, int, int) noexcept {
    auto* transfer = static_cast<Transfer*>(user);
    if (++transfer->attempts_ > 1 && transfer->request_.method != "GET") {
        transfer->resend_refused_ = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

void Transfer::set_headers() {
    auto add = [&](const std::string& name, const std::string& value) {
        check_header_value(name, value);
        // "Name:" with nothing after it removes a header curl would add.
        auto line = value.empty() ? name + ":" : name + ": " + value;
        curl_slist* head = curl_slist_append(headers_.get(), line.c_str());
        if (!head) {
            throw Error("build request headers");
        }
        (void)headers_.release();
        headers_.reset(head);
    };
    if (!request_.bearer.empty()) {
        add("Authorization", "Bearer " + request_.bearer);
    }
    if (request_.json) {
        add("Content-Type", "application/json");
    }
    // Large uploads would otherwise wait for a "100 Continue" first.
    add("Expect", "");
    for (const auto& header : request_.headers) {
        add(header.name, header.value);
    }
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headers_.get());
}

void Transfer::set_body() {
    CURL* h = easy_.get();
    if (request_.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (request_.json) {
        json_body_ = request_.json->dump();
    }
    if (!request_.form.empty()) {
        mime_.reset(curl_mime_init(h));
        for (const auto& part : request_.form) {
            curl_mimepart* p = curl_mime_addpart(mime_.get());
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.filename.empty()) {
                curl_mime_filename(p, part.filename.c_str());
                curl_mime_type(p, part.content_type.c_str());
            }
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime_.get());
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body_.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(json_body_.size()));
    }
    if (request_.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
}

std::exception_ptr Transfer::in_context(std::exception_ptr cause) const {
    try {
        try {
            std::rethrow_exception(std::move(cause));
        } catch (...) {
            rethrow_with_context(where());
        }
    } catch (...) {
        return std::current_exception();
    }
}

void Transfer::finish(CURLcode code) {
    const std::string where = this->where();
    try {
        if (cancelled_) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        if (callback_error_) {
            std::rethrow_exception(in_context(callback_error_));
        }
        if (body_too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
            try {
                throw Error("reply body larger than " + std::to_string(max_body_) + " bytes");
            } catch (...) {
                rethrow_with_context(where);
            }
        }
        if (overdue_ != Overdue::No) {
            const auto host = url_host(request_.url);
            try {
                if (overdue_ == Overdue::Quiet) {
                    throw Error("no answer from " + host + " for " +
                                std::to_string(request_.patience.quiet.count()) + " s");
                }
                throw Error("no complete reply from " + host + " within " +
                            std::to_string(request_.patience.whole.count()) + " s");
            } catch (...) {
                rethrow_with_context(where);
            }
        }
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body_refused_)) {
            try {
                // What the first try met, as libcurl words it for a fresh connection.
                if (resend_refused_) {
                    throw Error("Empty reply from server");
                }
                throw Error(*error_buffer_ ? error_buffer_ : curl_easy_strerror(code));
            } catch (...) {
                rethrow_with_context(where);
            }
        }
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &response_.status);
        const char* content_type = nullptr;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
            content_type) {
            response_.content_type = content_type;
        }
        if (response_.status < 200 || response_.status > 299) {
            std::string phrase(reason_phrase(response_.status));
            throw HttpStatusError(response_.status,
                                  "HTTP status " + std::to_string(response_.status) +
                                      (phrase.empty() ? "" : " " + phrase) + " from " + where);
        }
    } catch (...) {
        error_ = std::current_exception();
    }
}

void Transfer::await(std::unique_ptr<Completion> handler, const asio::any_io_executor& executor) {
    work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    handler_ = std::move(handler);
    Driver::get().add(shared_from_this());
}

void Transfer::complete() {
    // Once the handler is posted its owner may finish and destroy the
    // io_context, so the driver keeps nothing that counts as its work: the
    // guard goes along with the handler.
    auto work = std::move(work_);
    auto ex = asio::prefer(work, asio::execution::outstanding_work.untracked);
    // Nor may this thread still be inside the post when the io_context goes:
    // the handler waits until it is out. The outcome moves to the awaiting
    // side, so the last reference to the error drops there.
    auto posted = std::make_shared<std::atomic<bool>>(false);
    asio::post(ex, [self = shared_from_this(), work = std::move(work), posted]() mutable {
        posted->wait(false);
        work = asio::any_io_executor();
        std::exchange(self->handler_, nullptr)
            ->complete(std::move(self->error_), std::move(self->response_));
    });
    posted->store(true);
    posted->notify_one();
}

} // namespace vocora::net::curl
