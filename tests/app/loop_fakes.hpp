/*
 * Gives a test an App whose devices, shell and agent are fakes, and drives it pass by pass on a
 * private io_context. The queues, scripts and journal are held by shared_ptr in both the fixture
 * and the fakes, so a test can add input or read results before or after create(). Settings and
 * the plain std::function members are copied into the App by create(), so they have to be set
 * first. From then on a test queues keys, audio or agent steps, calls passes(), and checks the
 * journal, the views and the two output streams.
 */
#pragma once

// The loop's App over the test implementations, in a private program folder.

#include "support/env.hpp"
#include "support/loop_fakes.hpp"
#include "support/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace vocora::app::test {

// An App over the fakes, in a private program folder.
class LoopTest : public ::testing::Test {
  public:
    // Has to stay ahead of data_home, whose initializer reads its path: members are initialised in
    // the order they are declared.
    vocora::test::TempDir home{"loop"};
    vocora::test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<std::deque<RecordedAudio>> mic_chunks =
        std::make_shared<std::deque<RecordedAudio>>();
    std::shared_ptr<SpeakerScript> speaker = std::make_shared<SpeakerScript>();
    std::shared_ptr<MicScript> mic_script = std::make_shared<MicScript>();
    std::shared_ptr<std::deque<std::vector<HotkeyAction>>> keys =
        std::make_shared<std::deque<std::vector<HotkeyAction>>>();
    std::shared_ptr<std::function<void()>> on_key_poll = std::make_shared<std::function<void()>>();
    std::shared_ptr<SessionScript> session = std::make_shared<SessionScript>();
    std::shared_ptr<std::deque<std::vector<ui::SettingsAction>>> actions =
        std::make_shared<std::deque<std::vector<ui::SettingsAction>>>();
    std::shared_ptr<std::deque<std::vector<ui::MenuCommand>>> commands =
        std::make_shared<std::deque<std::vector<ui::MenuCommand>>>();
    std::shared_ptr<std::vector<ui::SettingsView>> views =
        std::make_shared<std::vector<ui::SettingsView>>();
    std::shared_ptr<ui::UiStatus> status = std::make_shared<ui::UiStatus>(ui::UiStatus::Hidden);
    std::shared_ptr<std::vector<float>> levels = std::make_shared<std::vector<float>>();
    std::ostringstream out;
    std::ostringstream err;
    settings::Settings settings = [] {
        auto s = settings::Settings::new_file();
        s.wake_word = false;
        return s;
    }();
    // Used for agents built after start-up only: the first one comes straight from make_agent().
    // Left empty, it makes create() supply agents named "rebuilt".
    std::function<std::unique_ptr<VoiceAgent>(const settings::Settings&)> build_agent;
    std::function<std::unique_ptr<wake::WakeState>(const settings::Settings&)> arm_wake =
        [](const settings::Settings&) { return nullptr; };
    // This one and the next two stay empty unless a test sets them, and calling an empty
    // std::function throws std::bad_function_call.
    std::function<asio::awaitable<std::vector<std::string>>()> list_codex_models;
    std::function<std::unique_ptr<EnrollFlow>(Devices&, const std::string&)> start_enroll;
    std::function<std::filesystem::path(const std::string&, std::vector<RecordedAudio>)> train_wake;
    asio::io_context io;
    // Declared last and so destroyed first, while io and the streams whose addresses the
    // Environment carries still exist.
    std::unique_ptr<App> app;

    // Every agent shares one journal and one session script, so a rebuilt agent goes on with the
    // same queued steps. The name is what tells them apart in the journal, as in "open_session
    // rebuilt".
    std::unique_ptr<VoiceAgent> make_agent(std::string name = "fake agent") {
        auto agent = std::make_unique<FakeAgent>();
        agent->journal = journal;
        agent->script = session;
        agent->name = std::move(name);
        return agent;
    }

    // A new store over the same path each time, so a test that loads through it reads the file the
    // App saves to, not the App's memory.
    settings::SettingsStore store() const {
        return settings::SettingsStore(home.path() / "vocora-zelt" / "settings.json");
    }

    void create() {
        // Written before the App exists, so that the file and the settings handed to App::create
        // start out equal.
        store().save(settings);
        auto devices = std::make_unique<FakeDevices>();
        devices->journal = journal;
        devices->mic_chunks = mic_chunks;
        devices->speaker_script = speaker;
        devices->polls = keys;
        devices->on_key_poll = on_key_poll;
        devices->mic_script = mic_script;
        auto shell = std::make_unique<FakeShell>();
        shell->journal = journal;
        shell->actions = actions;
        shell->commands = commands;
        shell->views = views;
        shell->status = status;
        shell->levels = levels;
        Environment env;
        env.devices = std::move(devices);
        env.build_agent = build_agent;
        // The fallback goes into env alone. It captures the fixture, which outlives the App.
        if (!env.build_agent) {
            env.build_agent = [this](const settings::Settings&) { return make_agent("rebuilt"); };
        }
        env.arm_wake = arm_wake;
        env.list_codex_models = list_codex_models;
        env.start_enroll = start_enroll;
        env.train_wake = train_wake;
        env.out = &out;
        env.err = &err;
        app = App::create(settings, store(),
                          diagnostics::Diagnostics(home.path() / "diagnostics.jsonl"),
                          std::move(shell), make_agent(), std::move(env));
    }

    // Runs main passes (with their 10 ms sleeps) until `count` passes ran or the user quit.
    // co_spawn gets the lambda uninvoked: it keeps the closure, whose captures the
    // coroutine reads, alive until the coroutine ends.
    bool passes(int count) {
        // The future carries the coroutine's result or its exception, so an error that escapes
        // App::pass() is rethrown to the test by get() below.
        auto done = asio::co_spawn(
            io,
            [this, count]() -> asio::awaitable<bool> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                for (int i = 0; i < count; ++i) {
                    // Numbers the pass before it runs, so what the microphone records can be
                    // matched to it. The count carries on across calls to passes().
                    ++mic_script->pass;
                    if (co_await app->pass()) {
                        co_return true;
                    }
                    timer.expires_after(1ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                co_return false;
            },
            asio::use_future);
        // An io_context that ran out of work stays stopped. Without restart(), a second call's
        // run() would return at once and get() would wait forever.
        io.restart();
        io.run();
        return done.get();
    }

    // Queues one poll's worth of keys and runs nothing. Keys in one vector arrive together, in
    // order; two calls make two polls.
    void press(std::vector<HotkeyAction> actions_in_one_poll) {
        keys->push_back(std::move(actions_in_one_poll));
    }
    // Idle polls first: they let a wait tick that many times before the keys arrive.
    void press_after(int idle_polls, std::vector<HotkeyAction> actions_in_one_poll) {
        // press_after(3, {Toggle}) queues four polls, three empty and one with the key, behind
        // whatever is already queued.
        for (int i = 0; i < idle_polls; ++i) {
            keys->push_back({});
        }
        press(std::move(actions_in_one_poll));
    }

    std::vector<std::string> out_lines() const { return split(out.str()); }
    std::vector<std::string> err_lines() const { return split(err.str()); }

    // A final newline adds no empty line: "a\nb\n" gives two lines and empty text gives none. A
    // raw newline inside a message would split it in two.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Compares whole lines, so a prefix or a line with extra text doesn't count.
    bool printed(const std::string& line) const {
        auto lines = out_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Starts the loop with a wake listener that never hears its phrase.
    void listen_for_the_wake_word() {
        settings.wake_word = true;
        arm_wake = [](const settings::Settings&) {
            return std::make_unique<wake::WakeState>(std::make_unique<NeverHears>());
        };
        create();
        passes(1);
        // A failed ASSERT returns from this helper only; the test that called it runs on.
        ASSERT_TRUE(printed("wake word listening on Fake Microphone"));
    }

    // Opens a session with one Alt+Space.
    void open_session() {
        press({HotkeyAction::Toggle});
        passes(1);
        ASSERT_TRUE(app->session_open());
    }
};

} // namespace vocora::app::test
