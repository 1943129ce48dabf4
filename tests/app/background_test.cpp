/*
 * Checks that Background runs an awaitable beside a caller that waits for it in short slices:
 * start launches it, wait gives an empty optional when the slice passes first, and drop ends it
 * early. Each test drives its own io_context through run, and Probe records how far the operation
 * got.
 */
#include "app/background.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vocora::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    // Returns only when no work is left, so an operation still pending would hold the test here.
    // get then hands back the value or rethrows the error.
    io.run();
    return done.get();
}

struct Probe {
    bool started = false;
    bool unwound = false;
};

asio::awaitable<int> slow(std::shared_ptr<Probe> probe, std::chrono::milliseconds delay,
                          int value) {
    probe->started = true;
    // The destructor runs on a normal return and also when a cancelled wait throws, so unwound
    // covers both endings.
    struct Unwind {
        Probe& probe;
        ~Unwind() { probe.unwound = true; }
    } unwind{*probe};
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

TEST(Background, TicksUntilTheOperationFinishes) {
    asio::io_context io;
    auto probe = std::make_shared<Probe>();
    const auto [ticks, value] = run(io, [&]() -> asio::awaitable<std::pair<int, int>> {
        auto op = co_await Background<int>::start(slow(probe, 50ms, 7));
        int ticks = 0;
        while (true) {
            if (auto result = co_await op.wait(5ms)) {
                co_return std::pair{ticks, *result};
            }
            ++ticks;
        }
    }());
    EXPECT_EQ(value, 7);
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(probe->unwound);
}

// An operation that finishes in the same pass as the tick must not be lost:
// the wait would then tick for ever.
TEST(Background, AResultThatArrivesWithTheTickIsKept) {
    asio::io_context io;
    const int lost = run(io, []() -> asio::awaitable<int> {
        int lost = 0;
        // Delay and slice are both 1 ms, so over 300 rounds they can fall due together. The bound
        // of 200 slices turns an endless wait into a counted loss.
        for (int i = 0; i < 300; ++i) {
            auto probe = std::make_shared<Probe>();
            auto op = co_await Background<int>::start(slow(probe, 1ms, i));
            std::optional<int> result;
            for (int ticks = 0; ticks < 200 && !result; ++ticks) {
                result = co_await op.wait(1ms);
            }
            if (result != i) {
                ++lost;
                co_await op.drop();
            }
        }
        co_return lost;
    }());
    EXPECT_EQ(lost, 0);
}

TEST(Background, DropWaitsForTheOperationToUnwind) {
    asio::io_context io;
    auto probe = std::make_shared<Probe>();
    const bool unwound_after_drop = run(io, [&]() -> asio::awaitable<bool> {
        auto op = co_await Background<int>::start(slow(probe, 1h, 7));
        EXPECT_FALSE(co_await op.wait(1ms));
        EXPECT_TRUE(probe->started);
        // Only cancellation can end the one-hour timer in time, and the flag is read straight
        // after drop, so drop must not return early.
        co_await op.drop();
        co_return probe->unwound;
    }());
    EXPECT_TRUE(unwound_after_drop);
}

TEST(Background, RethrowsTheOperationsError) {
    asio::io_context io;
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine, so the throw happens inside the
        // operation and not at the call.
        co_return 0;
    };
    EXPECT_THROW(run(io,
                     [&]() -> asio::awaitable<void> {
                         auto op = co_await Background<int>::start(failing());
                         while (!co_await op.wait(5ms)) {
                         }
                     }()),
                 std::runtime_error);
}

} // namespace
} // namespace vocora::app
