// The Codex pieces' costs: a request's round trip to the tests' stand-in
// app-server, the reader's work on a 14.4 KB model list line, listing the
// models through the pinned Codex CLI, the spoken-command grammar (beside
// what compiling its patterns on every call would add), the project lookup
// among 200 folders, and one screenshot (only with a DISPLAY).
#include "codex/bridge.hpp"
#include "codex/client.hpp"
#include "codex/commands.hpp"
#include "codex/project.hpp"
#include "core/text.hpp"
#include "platform/signals.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/fake_codex.hpp"
#include "support/paths.hpp"
#include "tools/screen_capture.hpp"

#include <benchmark/benchmark.h>
#include <unicode/regex.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

using namespace vocora;
using nlohmann::json;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The bridge is started once, outside the timed loop, so process start-up stays out of the figure.
// Each pass waits for its answer before the next request goes out, so one request is in flight at
// a time.
void BM_BridgeRoundTrip(benchmark::State& state) {
    platform::ignore_broken_pipes();
    test::FakeCodex fake({"echo {}"});
    // Locals are destroyed in reverse order: the bridge goes first, while the io_context and the
    // fake it talks to still exist.
    asio::io_context io;
    auto bridge = test::run(io, codex::CodexBridge::start());
    for (auto _ : state) {
        benchmark::DoNotOptimize(test::run(io, bridge->request("ping", json::object(), 5s)));
    }
}
// Each repetition runs the whole function again with its own fake and bridge, and only aggregates
// such as the mean and median are printed.
BENCHMARK(BM_BridgeRoundTrip)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

// A model/list answer of the real CLI's size, built from its first entry.
std::string model_list_line() {
    const json entry = json::parse(
        R"({"id":"gpt-6.3-astra","model":"gpt-6.3-astra","upgrade":null,"displayName":"GPT-6.3-Astra",
        "description":"Our most capable and intuitive model.","hidden":false,"supportedReasoningEfforts":[
        {"reasoningEffort":"low","description":"Fast responses with lighter reasoning"},
        {"reasoningEffort":"medium","description":"Balances speed and reasoning depth for everyday tasks"},
        {"reasoningEffort":"high","description":"Greater reasoning depth for complex problems"}],
        "defaultReasoningEffort":"low","inputModalities":["text","image"],"isDefault":true})");
    json answer = {{"id", 2}, {"result", {{"data", json::array()}, {"nextCursor", nullptr}}}};
    // The size is checked before each append, so the line ends at 14,400 bytes or over, by at most
    // one entry's length. Dumping the whole answer every time is slow, but it happens in set-up
    // only.
    while (answer.dump().size() < 14400) {
        answer["result"]["data"].push_back(entry);
    }
    // A dump without an indent holds no line breaks, so the answer is one line, as the reader
    // expects.
    return answer.dump();
}

// What the reader does with one line: UTF-8 check, trim, parse, classify.
void BM_RouteModelListLine(benchmark::State& state) {
    const auto line = model_list_line();
    for (auto _ : state) {
        const bool valid = core::text::is_valid_utf8(line);
        // The final false turns exceptions off: malformed text gives a discarded value for
        // classify instead of a throw.
        const auto message = json::parse(core::text::trim(line), nullptr, false);
        // The check's result decides nothing here, so without this the compiler could drop the
        // work being measured.
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(codex::bridge::classify(message));
    }
    state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_RouteModelListLine)->Unit(benchmark::kMicrosecond);

// With `fresh`, every timed listing gets a newly made RealCodex. Without it, one instance serves
// all of them after an untimed first listing.
void list_models_once(benchmark::State& state, bool fresh) {
    if (!test::RealCodex::available()) {
        state.SkipWithError("the pinned Codex CLI is missing: run scripts/setup");
        return;
    }
    platform::ignore_broken_pipes();
    asio::io_context io;
    auto cli = std::make_unique<test::RealCodex>();
    if (!fresh) {
        test::run(io, codex::list_models()); // warms the CODEX_HOME
    }
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            // Drop the old instance before making the next. Assignment alone would build the new
            // one while the old one is still alive.
            cli.reset();
            cli = std::make_unique<test::RealCodex>();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(test::run(io, codex::list_models()));
    }
}
void BM_ListModelsRealCliFreshHome(benchmark::State& state) {
    list_models_once(state, true);
}
void BM_ListModelsRealCliWarmHome(benchmark::State& state) {
    list_models_once(state, false);
}
BENCHMARK(BM_ListModelsRealCliFreshHome)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListModelsRealCliWarmHome)->Iterations(5)->Unit(benchmark::kMillisecond);

// `base` padded with plain words to 40 words.
std::string forty_words(std::string text) {
    const char* padding[] = {"and", "then", "some", "more"};
    // Words are counted as spaces plus one, so the text must use single spaces. NON_COMMAND starts
    // with 12 words and gets 28 more, seven rounds of the padding; a text of 40 words or more
    // comes back unchanged.
    auto words = std::count(text.begin(), text.end(), ' ') + 1;
    for (int i = 0; words < 40; ++i, ++words) {
        text.append(" ").append(padding[i % 4]);
    }
    return text;
}

// Both sentences are built before main runs, so the padding is never timed.
const std::string NON_COMMAND =
    forty_words("I was wondering whether you could tell me about the weather tomorrow");
const std::string CREATE_COMMAND =
    forty_words("Create a new codex thread in the alpha project titled Fix login. The initial "
                "prompt: tidy the parser");

void BM_ParseNonCommand(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(codex::commands::parse_command(NON_COMMAND));
    }
}
void BM_ParseCreateCommand(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(codex::commands::parse_command(CREATE_COMMAND));
    }
}
// What each call would cost on top if the patterns were compiled afresh.
void BM_CompileAllPatterns(benchmark::State& state) {
    const auto sources = codex::commands::pattern_sources();
    for (auto _ : state) {
        for (const auto& source : sources) {
            // ICU calls return at once when handed a failed status, so each pattern needs a new
            // one; otherwise one bad pattern would make the rest look free.
            UErrorCode status = U_ZERO_ERROR;
            UParseError where;
            // The caller owns the compiled pattern. Freeing it, like the conversion from UTF-8
            // below, is part of the measured time.
            std::unique_ptr<icu::RegexPattern> pattern(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(source), 0, where, status));
            benchmark::DoNotOptimize(pattern);
        }
    }
    // One iteration compiles the whole set; divide its time by this counter for the mean cost of a
    // pattern.
    state.counters["patterns"] = static_cast<double>(sources.size());
}
BENCHMARK(BM_ParseNonCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCreateCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileAllPatterns)->Unit(benchmark::kMicrosecond);

void BM_ProjectLookup200Folders(benchmark::State& state) {
    test::TempDir home("bench-projects");
    // Declared after the folder, so HOME is restored before the folder is removed.
    test::ScopedEnv env("HOME", home.path().string());
    const auto root = home.path() / "Desktop/Developer";
    for (int i = 0; i < 200; ++i) {
        std::filesystem::create_directories(root / ("project-" + std::to_string(i) + "-service"));
    }
    for (auto _ : state) {
        // The folder meant is project-150-service, but the phrase carries the extra word "tools",
        // so it is not an exact match for any of the 200 names.
        benchmark::DoNotOptimize(codex::project::resolve_project_cwd("project 150 service tools"));
    }
}
BENCHMARK(BM_ProjectLookup200Folders)->Unit(benchmark::kMicrosecond);

void BM_ScreenCapture(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY: run it on an X server, such as an Xvfb of 1512x982");
        // SkipWithError only marks the run as failed; the return is what leaves the function.
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(tools::screen::capture_jpeg());
    }
}
BENCHMARK(BM_ScreenCapture)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
