#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace vocora::core {

// `work`'s result, or nullopt when `limit` passed first (the work is then
// cancelled and its failure dropped). A cancelled caller still fails.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> work,
                                                std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, failure, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(work), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!failure) {
        co_return std::move(value);
    }
    // An expired timer, not a cancelled one: the caller was not cancelled.
    if (order[0] == 1 && !timer_ec) {
        co_return std::nullopt;
    }
    std::rethrow_exception(failure);
}

} // namespace vocora::core
