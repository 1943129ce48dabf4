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
        boost::asio::co_spawn(
            executor, std::move(operation),
            boost::asio::bind_cancellation_slot(
                state->signal.slot(), [state](std::exception_ptr error, T value) {
                    state->channel.try_send(boost::system::error_code{}, error, std::move(value));
                }));
        co_return Background(std::move(state));
    }

    Background(Background&&) noexcept = default;
    Background& operator=(Background&&) noexcept = default;
    ~Background() {
        // Nothing may be left running on an object the owner is about to drop:
        // owners call drop(); this is only the last line of defence.
        if (state_ && !state_->finished) {
            state_->signal.emit(boost::asio::cancellation_type::terminal);
        }
    }

    // The operation's result (its error rethrown), or none once `tick` passed.
    boost::asio::awaitable<std::optional<T>> wait(std::chrono::milliseconds tick) {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, tick);
        auto outcome = co_await (state_->channel.async_receive(boost::asio::use_awaitable) ||
                                 timer.async_wait(boost::asio::use_awaitable));
        if (outcome.index() == 1) {
            co_return std::nullopt;
        }
        state_->finished = true;
        auto [error, value] = std::move(std::get<0>(outcome));
        if (error) {
            std::rethrow_exception(error);
        }
        co_return std::optional<T>(std::move(value));
    }

    boost::asio::awaitable<void> drop() {
        if (state_->finished) {
            co_return;
        }
        state_->signal.emit(boost::asio::cancellation_type::terminal);
        co_await state_->channel.async_receive(boost::asio::use_awaitable);
        state_->finished = true;
    }

private:
    using Channel = boost::asio::experimental::channel<void(boost::system::error_code,
                                                            std::exception_ptr, T)>;
    struct State {
        explicit State(boost::asio::any_io_executor executor) : channel(executor, 1) {}
        Channel channel;
        boost::asio::cancellation_signal signal;
        bool finished = false;
    };

    explicit Background(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace vocora::app
