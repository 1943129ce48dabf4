// The tool results as the brain gets them: a shell round trip, the memory
// a shell command writing 100 MB costs, the rendering of a tool server's
// answer, and computer-use calls through a session to the tests' stand-in
// app-server and through the pinned Codex CLI to the stand-in tool server.

#include "platform/signals.hpp"
#include "support/async.hpp"
#include "support/fake_codex.hpp"
#include "tools/computer_use_rpc.hpp"
#include "tools/tools.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <string>

namespace {

using namespace vocora;
using nlohmann::json;
namespace rpc = tools::computer_use::rpc;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stod(line.substr(field.size() + 1));
        }
    }
    return 0;
}

void BM_RunShellEchoHi(benchmark::State& state) {
    tools::ShellToolbox shell;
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

// The peak resident memory above what the process held before the call.
void BM_RunShell100MegabytesOfOutput(benchmark::State& state) {
    tools::ShellToolbox shell;
    const json arguments{{"command", "head -c 100000000 /dev/zero | tr '\\0' a"}};
    double growth_mb = 0;
    std::size_t result_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream("/proc/self/clear_refs") << "5"; // restarts the peak
        const double before = status_kb("VmRSS");
        state.ResumeTiming();
        boost::asio::io_context io;
        const auto result = test::run(io, shell.run("run_shell", arguments));
        result_bytes = result.size();
        growth_mb = std::max(growth_mb, (status_kb("VmHWM") - before) / 1024);
    }
    state.counters["rss_growth_mb"] = growth_mb;
    state.counters["result_bytes"] = static_cast<double>(result_bytes);
    state.SetLabel("target: growth <= 16 MB");
}
BENCHMARK(BM_RunShell100MegabytesOfOutput)->Iterations(3)->Unit(benchmark::kMillisecond);

// 9000 bytes of text with a multi-byte character across byte 8000.
void BM_RenderResponse9000Bytes(benchmark::State& state) {
    const auto text = std::string(7999, 'a') + "\u20ac" + std::string(998, 'b');
    const nlohmann::json item{{"type", "text"}, {"text", text}};
    const nlohmann::json message{
        {"id", 3}, {"result", nlohmann::json{{"content", nlohmann::json::array({item})}}}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tools::computer_use::rpc::render_response(message));
    }
}
BENCHMARK(BM_RenderResponse9000Bytes)->Unit(benchmark::kMicrosecond);

const json ARGUMENTS{{"app", "Google Chrome"}};

void BM_SessionCallToFakeAppServer(benchmark::State& state) {
    platform::ignore_broken_pipes();
    test::FakeCodex fake({"expect thread/start", R"(answer {"thread":{"id":"t1"}})",
                          R"(echo {"content":[{"type":"text","text":"Google Chrome"}]})"});
    boost::asio::io_context io;
    auto session = test::run(io, rpc::Session::start());
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::run(io, session->call("get_app_state", ARGUMENTS)));
    }
    state.SetLabel("target: median <= 1 ms");
}
BENCHMARK(BM_SessionCallToFakeAppServer)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

bool have_cli(benchmark::State& state) {
    if (!test::RealCodex::available()) {
        state.SkipWithError("the pinned Codex CLI is missing: run scripts/setup");
        return false;
    }
    platform::ignore_broken_pipes();
    return true;
}

// Spawn, initialize and thread/start on the pinned CLI, with no tool server.
void BM_SessionStartRealCli(benchmark::State& state) {
    if (!have_cli(state)) {
        return;
    }
    test::RealCodex cli;
    boost::asio::io_context io;
    for (auto _ : state) {
        auto session = test::run(io, rpc::Session::start());
        benchmark::DoNotOptimize(session->thread_id());
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
    state.SetLabel("target: <= 500 ms");
}
BENCHMARK(BM_SessionStartRealCli)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SessionCallRealCliToStandIn(benchmark::State& state) {
    if (!have_cli(state)) {
        return;
    }
    test::RealCodex cli;
    test::ComputerUseStandIn stand_in(cli);
    boost::asio::io_context io;
    auto session = test::run(io, rpc::Session::start());
    test::run(io, session->call("list_apps", json::object())); // the tool server starts
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::run(io, session->call("get_app_state", ARGUMENTS)));
    }
}
BENCHMARK(BM_SessionCallRealCliToStandIn)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
