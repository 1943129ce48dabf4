#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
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

// The failure of `work` on `io` as one line ("outer: cause"), or "" when it
// succeeded.
template <typename T>
std::string failure_of(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    try {
        run(io, std::move(work));
    } catch (const std::exception& e) {
        return error::one_line(e);
    }
    return "";
}

} // namespace vocora::test
