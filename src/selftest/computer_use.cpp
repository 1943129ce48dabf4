/*
 * Drives the Computer Use toolbox against the real desktop and judges the text it returns. One run
 * only lists the apps and looks for words that mark an app's state; the other starts Chrome,
 * counts its tabs, presses a key and counts again. Both split the tool's text into lines with the
 * same helper, and both throw on failure, so the ok line is written last. The action run depends
 * on its order: the pauses let the browser catch up before each count.
 */
#include "selftest/computer_use.hpp"

#include "core/child.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "tools/computer_use.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace vocora::selftest {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace std::chrono_literals;

constexpr std::string_view CHROME = "Google Chrome";

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

// Linux has no `open -a`: the browser from PATH, left running on its own
// with its output kept off ours. Whether it starts does not matter here.
asio::awaitable<void> open_chrome() {
    const auto exe = bp::environment::find_executable("google-chrome");
    // No browser on PATH is not an error here; the caller goes on and the tool calls decide the
    // result.
    if (exe.empty()) {
        co_return;
    }
    try {
        bp::process child(co_await asio::this_coro::executor, exe, std::vector<std::string>{},
                          bp::process_stdio{nullptr, nullptr, nullptr},
                          core::child::ChildStart::tool());
        // The id is read first because detach gives up the process handle. Without detach, the
        // destructor of the process object would terminate the browser at the end of this block;
        // the id then goes to reap_later, as nothing here waits for the child.
        const auto pid = child.id();
        child.detach();
        core::child::reap_later(pid);
    } catch (const std::exception&) {
    }
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Split at line feeds, a carriage return before one removed.
std::vector<std::string_view> lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b": a final line feed adds no empty line, while an empty line in the middle is kept.
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        found.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return found;
}

} // namespace

std::size_t count_computer_use_tabs(std::string_view text) {
    std::size_t count = 0;
    for (const auto line : lines(text)) {
        // Trimming comes first, so the space before "tab" must follow other text: "3 tab (x"
        // counts, but an indented "tab (x" does not. A line counts once however often it matches.
        count += contains(core::text::trim(line), " tab (") ? 1 : 0;
    }
    return count;
}

asio::awaitable<void> run_computer_use(std::ostream& out) {
    tools::computer_use::ComputerUseToolbox toolbox;
    const auto apps = co_await toolbox.run("computer_use_list_apps", nlohmann::json::object());
    const auto first = lines(apps);
    out << core::text::terminal_safe("computer-use self-test: first app: " +
                                     std::string(first.empty() ? "" : first.front()))
        << std::endl;
    if (!contains(apps, "running") && !contains(apps, "frontmost")) {
        throw Error("Computer Use returned no app list");
    }
    out << "computer-use self-test: ok" << std::endl;
}

asio::awaitable<void> run_computer_use_action(std::ostream& out) {
    co_await open_chrome();
    // The browser is started without waiting for it, so this gives it time to appear before the
    // first count.
    co_await sleep_for(800ms);
    tools::computer_use::ComputerUseToolbox toolbox;
    const nlohmann::json app{{"app", CHROME}};
    const auto before =
        count_computer_use_tabs(co_await toolbox.run("computer_use_get_app_state", app));
    const nlohmann::json key{{"app", CHROME}, {"key", "cmd+t"}};
    const auto pressed = co_await toolbox.run("computer_use_press_key", key);
    co_await sleep_for(600ms);
    const auto after =
        count_computer_use_tabs(co_await toolbox.run("computer_use_get_app_state", app));
    out << core::text::terminal_safe("computer-use action self-test: press result: " + pressed)
        << std::endl
        << "computer-use action self-test: chrome tabs before=" << before << " after=" << after
        << std::endl;
    // macOS refused the Automation permission, whatever the tabs say.
    if (contains(pressed, "-1743") || contains(pressed, "errAEEventNotPermitted")) {
        // The tool reports the denial in its returned text, so the text is searched here; checked
        // before the counts, it gives the more exact error.
        throw Error("Computer Use action hit macOS Automation denial: " + pressed);
    }
    // The count must grow: 2 then 3 passes, while 2 then 2, or 0 both times when no tab line was
    // found, fails.
    if (before >= after) {
        throw Error("Computer Use press_key did not open a Chrome tab");
    }
    out << "computer-use action self-test: ok" << std::endl;
}

} // namespace vocora::selftest
