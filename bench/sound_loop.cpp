// The voice loop over the real microphone and speaker on the sound server
// that PULSE_SERVER names (scripts/sound_bench.sh starts it), with the
// tests' agent, shell and hotkeys, and prints what it measured:
//   - the longest time between two of the loop's shell ticks (its pass, or
//     a wait's 10 ms step) while the server is stopped (SIGSTOP) and a
//     conversation is asked for, and whether the loop said the server does
//     not answer; the same with the server running, as the reference;
//   - for 7 presses of Alt+M 1.65 s apart in a conversation, the time from
//     the press being there for the loop to take to the mute state's line;
//     on a null sink (2 s output latency) each press's tone is still playing
//     at the next.
// The server's process is found from its socket's peer credentials.
#include "app/app.hpp"
#include "support/loop_fakes.hpp"
#include "support/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace vocora;
using namespace vocora::app::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vocora::app::Devices;
using vocora::app::HotkeyAction;
using vocora::app::MicRequest;
using vocora::app::Microphone;
using vocora::app::Speaker;

constexpr int PRESSES = 7;
constexpr auto PRESS_APART = 1650ms;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The sound server's process: the peer of a connection to its socket.
pid_t server_pid() {
    const char* address = std::getenv("PULSE_SERVER");
    std::string path = address != nullptr ? address : "";
    if (path.rfind("unix:", 0) == 0) {
        path = path.substr(5);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, path.c_str(), sizeof(to.sun_path) - 1);
    ucred peer{};
    socklen_t size = sizeof(peer);
    const bool found = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return found ? peer.pid : -1;
}

// The shell, timing the gaps between the loop's ticks.
struct TickedShell : FakeShell {
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    void tick() override {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
    }
    void restart() {
        last = Clock::now();
        longest = {};
    }
};

// The platform's microphone and speaker, the tests' hotkeys.
struct SoundDevices : FakeDevices {
    std::unique_ptr<Devices> real = vocora::app::platform_devices();
    std::unique_ptr<Microphone> open_mic(const std::string& preferred) override {
        return real->open_mic(preferred);
    }
    std::unique_ptr<MicRequest> ask_mic(const std::string& preferred) override {
        return real->ask_mic(preferred);
    }
    std::unique_ptr<Speaker> speaker(const std::string& preferred) override {
        return real->speaker(preferred);
    }
};

// Each line with the time its end was written.
class StampedLines : public std::stringbuf {
  public:
    std::vector<std::pair<Clock::time_point, std::string>> lines;

  protected:
    int sync() override {
        const auto text = str();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines.emplace_back(Clock::now(), text.substr(start, end - start));
        }
        str(text.substr(start));
        return 0;
    }
};

struct Bench {
    vocora::test::TempDir home{"sound-loop"};
    asio::io_context io;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<std::deque<std::vector<HotkeyAction>>> keys =
        std::make_shared<std::deque<std::vector<HotkeyAction>>>();
    std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>();
    std::shared_ptr<ui::UiStatus> status = std::make_shared<ui::UiStatus>(ui::UiStatus::Hidden);
    // When each press was there for the loop to take.
    std::vector<Clock::time_point> pressed;
    StampedLines out_lines;
    std::ostream out{&out_lines};
    std::ostringstream err;
    TickedShell* shell = nullptr;
    std::unique_ptr<vocora::app::App> app;

    Bench() {
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        auto settings = settings::Settings::new_file();
        settings.wake_word = false;
        settings.preferred_input_name = "";
        settings::SettingsStore store(home.path() / "vocora-zelt" / "settings.json");
        store.save(settings);
        auto devices = std::make_unique<SoundDevices>();
        devices->journal = journal;
        devices->polls = keys;
        auto ticked = std::make_unique<TickedShell>();
        ticked->journal = journal;
        ticked->actions = std::make_shared<std::deque<std::vector<ui::SettingsAction>>>();
        ticked->commands = std::make_shared<std::deque<std::vector<ui::MenuCommand>>>();
        ticked->views = std::make_shared<std::vector<ui::SettingsView>>();
        ticked->status = status;
        shell = ticked.get();
        auto agent = std::make_unique<FakeAgent>();
        agent->journal = journal;
        agent->script = script;
        vocora::app::Environment env;
        env.devices = std::move(devices);
        env.arm_wake = [](const settings::Settings&) { return nullptr; };
        env.out = &out;
        env.err = &err;
        app = vocora::app::App::create(settings, store,
                                       diagnostics::Diagnostics(home.path() / "diagnostics.jsonl"),
                                       std::move(ticked), std::move(agent), std::move(env));
    }

    // The loop's passes with their 10 ms sleeps, for `length`.
    void run_for(Clock::duration length) {
        auto done = asio::co_spawn(
            io,
            [this, length]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                const auto until = Clock::now() + length;
                while (Clock::now() < until) {
                    co_await app->pass();
                    timer.expires_after(10ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            },
            asio::use_future);
        io.restart();
        io.run();
        done.get();
    }

    bool said(const std::string& text) const { return err.str().find(text) != std::string::npos; }
};

// The same with the server running: what the machine's load alone costs.
void running_server(Bench& bench) {
    bench.shell->restart();
    bench.keys->push_back({HotkeyAction::Toggle});
    bench.run_for(6s);
    bench.keys->push_back({HotkeyAction::Toggle});
    bench.run_for(2s);
    std::printf("longest pass, the server running and a conversation asked for: %.1f ms "
                "(the reference, this run)\n",
                ms(bench.shell->longest));
}

void stopped_server(Bench& bench, pid_t server) {
    ::kill(server, SIGSTOP);
    bench.shell->restart();
    bench.keys->push_back({HotkeyAction::Toggle});
    bench.run_for(8s);
    const auto longest = bench.shell->longest;
    const bool answered = bench.said("the sound server does not answer");
    ::kill(server, SIGCONT);
    std::printf("longest pass, the server stopped and a conversation asked for: %.1f ms "
                "(target: at most 50 ms)\n",
                ms(longest));
    std::printf("the loop said the sound server does not answer: %s\n", answered ? "yes" : "no");
    bench.keys->push_back({HotkeyAction::Toggle});
    bench.run_for(1s);
}

void mute_presses(Bench& bench) {
    bench.keys->push_back({HotkeyAction::Toggle});
    bench.run_for(3s);
    if (!bench.app->session_open()) {
        std::printf("mute presses: skipped, no conversation opened\n");
        return;
    }
    bench.out_lines.lines.clear();
    for (int i = 0; i < PRESSES; ++i) {
        bench.keys->push_back({HotkeyAction::ToggleMute});
        bench.pressed.push_back(Clock::now());
        bench.run_for(PRESS_APART);
    }
    std::vector<Clock::time_point> acted;
    for (const auto& [at, line] : bench.out_lines.lines) {
        if (line == "mic muted" || line.rfind("mic unmuted after ", 0) == 0) {
            acted.push_back(at);
        }
    }
    std::printf("Alt+M to the mute state, %d presses %.2f s apart (target: at most 30 ms each):",
                PRESSES, std::chrono::duration<double>(PRESS_APART).count());
    for (std::size_t i = 0; i < bench.pressed.size() && i < acted.size(); ++i) {
        std::printf(" %.1f", ms(acted[i] - bench.pressed[i]));
    }
    std::printf(" ms\n");
    if (acted.size() != static_cast<std::size_t>(PRESSES)) {
        std::printf("only %zu of the presses acted\n", acted.size());
    }
}

} // namespace

int main() {
    const pid_t server = server_pid();
    if (server <= 0) {
        std::printf("sound loop: skipped, no sound server at PULSE_SERVER\n");
        return 0;
    }
    Bench bench;
    running_server(bench);
    stopped_server(bench, server);
    mute_presses(bench);
    return 0;
}
