// The tool results as the brain gets them: a shell round trip and the
// rendering of a tool server's answer.

#include "platform/computer_use_rpc.hpp"
#include "platform/tools.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace vocora;

void BM_RunShellEchoHi(benchmark::State& state) {
    platform::tools::ShellToolbox shell;
    const nlohmann::json arguments{{"command", "echo hi"}};
    for (auto _ : state) {
        boost::asio::io_context io;
        auto done =
            boost::asio::co_spawn(io, shell.run("run_shell", arguments), boost::asio::use_future);
        io.run();
        benchmark::DoNotOptimize(done.get());
    }
}
BENCHMARK(BM_RunShellEchoHi)->Unit(benchmark::kMillisecond);

// 9000 bytes of text with a multi-byte character across byte 8000.
void BM_RenderResponse9000Bytes(benchmark::State& state) {
    const auto text = std::string(7999, 'a') + "\u20ac" + std::string(998, 'b');
    const nlohmann::json item{{"type", "text"}, {"text", text}};
    const nlohmann::json message{
        {"id", 3}, {"result", nlohmann::json{{"content", nlohmann::json::array({item})}}}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::computer_use::rpc::render_response(message));
    }
}
BENCHMARK(BM_RenderResponse9000Bytes)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
