#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace vocora::codex {

// A mutex for coroutines of one thread: holding it is a value in a channel
// of capacity 1. The channel is made on the first lock, so the owner can be
// built outside any coroutine.
class AsyncMutex {
  public:
    class Guard {
      public:
        explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) {
                mutex_->channel_->try_receive([](boost::system::error_code) {});
            }
        }

      private:
        AsyncMutex* mutex_;
    };

    // Use as `auto guard = co_await mutex.lock();`.
    boost::asio::awaitable<Guard> lock() {
        if (!channel_) {
            auto executor = co_await boost::asio::this_coro::executor;
            channel_.emplace(executor, 1);
        }
        co_await channel_->async_send(boost::system::error_code{}, boost::asio::use_awaitable);
        co_return Guard(*this);
    }

  private:
    std::optional<boost::asio::experimental::channel<void(boost::system::error_code)>> channel_;
};

} // namespace vocora::codex
