#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vocora::app {

// One operation running beside the loop's 10 ms ticks. Each wait races the
// operation's completion against a timer; the loser is the wait or the timer,
// never the operation. `drop` cancels the operation and waits until it has
// unwound, so whatever it touches may be destroyed afterwards.
template <typename T>
class Background {
  public:
    static boost::asio::awaitable<Background> start(boost::asio::awaitable<T> operation) {
        auto executor = co_await boost::asio::this_coro::executor;
        auto state = std::make_shared<State>(executor);
        boost::asio::co_spawn(executor, std::move(operation),
                              boost::asio::bind_cancellation_slot(
                                  state->signal.slot(), [state](std::exception_ptr error, T value) {
                                      state->outcome.emplace(error, std::move(value));
                                      state->wake.try_send(boost::system::error_code{});
                                  }));
        co_return Background(std::move(state));
    }

    Background(Background&&) noexcept = default;
    Background& operator=(Background&&) noexcept = default;
    ~Background() {
        // Nothing may be left running on an object the owner is about to drop:
        // owners call drop(); this is only the last line of defence.
        if (state_ && !state_->outcome) {
            state_->signal.emit(boost::asio::cancellation_type::terminal);
        }
    }

    // The operation's result (its error rethrown), or none once `tick` passed.
    boost::asio::awaitable<std::optional<T>> wait(std::chrono::milliseconds tick) {
        using namespace boost::asio::experimental::awaitable_operators;
        if (!state_->outcome) {
            // The channel only wakes the wait; the result lives in the state, so
            // a wake-up lost when the timer wins in the same pass loses nothing.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, tick);
            co_await (state_->wake.async_receive(boost::asio::use_awaitable) ||
                      timer.async_wait(boost::asio::use_awaitable));
        }
        if (!state_->outcome) {
            co_return std::nullopt;
        }
        auto [error, value] = std::move(*state_->outcome);
        state_->taken = true;
        if (error) {
            std::rethrow_exception(error);
        }
        co_return std::optional<T>(std::move(value));
    }

    boost::asio::awaitable<void> drop() {
        if (state_->taken) {
            co_return;
        }
        state_->signal.emit(boost::asio::cancellation_type::terminal);
        while (!state_->outcome) {
            co_await state_->wake.async_receive(boost::asio::use_awaitable);
        }
        state_->taken = true;
    }

  private:
    struct State {
        explicit State(boost::asio::any_io_executor executor) : wake(executor, 1) {}
        boost::asio::experimental::channel<void(boost::system::error_code)> wake;
        boost::asio::cancellation_signal signal;
        std::optional<std::pair<std::exception_ptr, T>> outcome;
        bool taken = false;
    };

    explicit Background(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace vocora::app
