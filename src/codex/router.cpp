/*
 * Sits in front of another brain and answers the utterances that parse as commands. An utterance
 * that is no command passes through unchanged; a command is dispatched by its variant type to
 * clearing the memory, looking at the screen or creating a Codex thread. Screen failures become
 * spoken sentences with the cause written to the error stream, whereas a failure to start a thread
 * or open it reaches the caller as an exception. Thread creation runs in a fixed order, because
 * naming, the first turn and opening all need the id that the start returns.
 */
#include "codex/router.hpp"

#include "codex/project.hpp"
#include "core/child.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

#include <boost/system/system_error.hpp>

namespace vocora::codex {
namespace {

constexpr const char* MEMORY_CLEARED = "Memory cleared.";
constexpr const char* NO_SCREENSHOT = "I couldn't capture the screen. Check that Vocora has Screen "
                                      "Recording permission in System Settings.";
constexpr const char* NO_IMAGES =
    "I took a screenshot, but my current brain model can't process images.";
constexpr const char* FALLBACK_PROJECT = "korvane-ocr";

} // namespace

// The stream is kept by address and must outlive this object; model and effort are copied, so
// their views need to last only for this call.
CommandRoutedBrain::CommandRoutedBrain(std::shared_ptr<Brain> inner, std::shared_ptr<CodexApi> api,
                                       std::string_view model, std::string_view effort,
                                       CaptureScreen capture_screen, std::ostream& err)
    : inner_(std::move(inner)), api_(std::move(api)), model_(model), effort_(effort),
      capture_screen_(std::move(capture_screen)), err_(&err) {}

awaitable<std::string> CommandRoutedBrain::reply(std::string_view text) {
    // The coroutine holds the view, not the characters, so the caller's text must stay alive until
    // the reply has been awaited.
    auto command = commands::parse_command(text);
    if (!command) {
        co_return co_await inner_->reply(text);
    }
    co_return co_await run_command(std::move(*command));
}

awaitable<void> CommandRoutedBrain::forget() {
    co_await inner_->forget();
}

void CommandRoutedBrain::report(std::string_view what, const std::exception& error) {
    *err_ << core::text::terminal_safe("Vocora " + std::string(what) +
                                       " failed: " + error::one_line(error))
          << std::endl;
}

awaitable<std::string> CommandRoutedBrain::run_command(commands::SpokenCommand command) {
    if (std::holds_alternative<commands::ClearMemory>(command)) {
        co_await inner_->forget();
        co_return MEMORY_CLEARED;
    }
    if (auto* look = std::get_if<commands::LookAtScreen>(&command)) {
        co_return co_await look_at_screen(std::move(look->text));
    }
    // Whatever is left is taken to be CreateThread. A new alternative in SpokenCommand needs its
    // own branch above, or std::get throws bad_variant_access here.
    co_return co_await create_thread_command(std::get<commands::CreateThread>(std::move(command)));
}

awaitable<std::string> CommandRoutedBrain::look_at_screen(std::string text) {
    std::vector<std::uint8_t> jpeg;
    try {
        // This is a plain call, not an await: the executor's thread is held until the screenshot
        // is done.
        jpeg = capture_screen_();
    } catch (const std::exception& e) {
        report("screen capture", e);
        co_return NO_SCREENSHOT;
    }
    // Stays empty only if the inner brain throws. An empty string it returns is still an answer
    // and is passed on as it is.
    std::optional<std::string> answer;
    try {
        answer = co_await inner_->reply_with_image(text, std::move(jpeg));
    } catch (const std::exception& e) {
        // Whatever the cause (a model without images, a time-out), the user
        // hears the same sentence.
        report("screen look", e);
    }
    co_return answer ? std::move(*answer) : std::string(NO_IMAGES);
}

awaitable<std::string> CommandRoutedBrain::create_thread_command(commands::CreateThread create) {
    // The fallback folder is used whether or not it exists.
    auto cwd = project::resolve_project_cwd(create.project)
                   .value_or(project::developer_root() / FALLBACK_PROJECT);
    // The project is copied, not moved, as the name of an untitled thread: project "vocora" with
    // no title gives a thread named "vocora".
    auto name = create.title.empty() ? create.project : create.title;
    const auto thread_id = co_await create_thread(std::move(cwd), std::move(name),
                                                  std::move(create.prompt), create.wait);
    // Reading `create` here is fine because only its prompt was moved from; the flags are
    // untouched.
    if (!create.open) {
        co_return "Created in the background. Thread id: " + thread_id;
    }
    co_await router::open_codex_thread(thread_id);
    co_return "Created and opened it.";
}

awaitable<std::string> CommandRoutedBrain::create_thread(std::filesystem::path cwd,
                                                         std::string name, std::string prompt,
                                                         bool wait) {
    const ThreadSpec spec{model_, HEADLESS_THREAD_PROMPT, "danger-full-access", std::move(cwd),
                          false};
    const auto thread_id = co_await api_->start_thread(spec);
    // A blank name is not sent, so the thread stays unnamed.
    if (!core::text::trim(name).empty()) {
        try {
            co_await api_->name_thread(thread_id, name);
        } catch (const std::exception&) {
            // A thread without its name is still the thread asked for.
        }
    }
    // With a blank prompt the thread is created without a turn, and `wait` has no effect.
    if (!core::text::trim(prompt).empty()) {
        const TurnSpec turn{protocol::input_text(prompt), thread_id, model_, effort_};
        if (!wait) {
            // Without waiting, a turn that cannot start throws to the caller, so no thread id is
            // announced.
            co_await api_->start_turn(turn);
        } else {
            // When waiting, a failed or timed-out turn is only reported: the thread exists by now,
            // and its id is still the result.
            try {
                co_await api_->run_turn(turn);
            } catch (const std::exception& e) {
                report("codex thread turn wait", e);
            }
        }
    }
    co_return thread_id;
}

namespace router {

awaitable<void> open_codex_thread(std::string_view thread_id) {
    auto exe = core::child::find("xdg-open");
    if (!exe) {
        throw Error("xdg-open: No such file or directory");
    }
    std::vector<std::string> args{"codex://threads/" + std::string(thread_id)};
    try {
        // Only system errors are translated, keeping just the code's message; other exceptions
        // pass through unchanged.
        co_await core::child::run(std::move(*exe), std::move(args));
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
}

} // namespace router
} // namespace vocora::codex
