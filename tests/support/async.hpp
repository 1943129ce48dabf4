#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

namespace vocora::test {

// Runs `work` on `io` until it has finished and gives its result (or throws
// its exception). Other work on `io` (a socket's reader) may stay behind.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped()) {
            io.restart();
        }
        io.run_one();
    }
    return done.get();
}

// What `work` on `io` failed with; null when it succeeded.
template <typename T>
std::exception_ptr error_of(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    try {
        run(io, std::move(work));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The failure of `work` on `io` as one line ("outer: cause"), or "" when it
// succeeded.
template <typename T>
std::string failure_of(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    const auto error = error_of(io, std::move(work));
    return error ? error::one_line(error) : "";
}

// Runs `work` until `ready()` holds (at most `limit`), then cancels it the
// way the voice loop drops a poll and runs it to its end. Its failure as one
// line, "" when it succeeded.
template <typename T>
std::string cancel_when(boost::asio::io_context& io, boost::asio::awaitable<T> work,
                        const std::function<bool()>& ready,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    boost::asio::cancellation_signal signal;
    auto done = boost::asio::co_spawn(
        io, std::move(work),
        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > until) {
            throw std::runtime_error("cancel_when: the condition never held");
        }
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    signal.emit(boost::asio::cancellation_type::terminal);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io.stopped()) {
            io.restart();
        }
        io.run_one();
    }
    try {
        done.get();
    } catch (const std::exception& e) {
        return error::one_line(e);
    }
    return "";
}

} // namespace vocora::test
