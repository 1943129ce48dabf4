/*
 * Answers the user through a Codex thread that is started on the first reply and used again while
 * the API still holds it. Both kinds of reply build an input and pass it to turn(), which gets the
 * thread, runs the turn and records the exchange in memory. That memory is read only when a thread
 * starts, to replay earlier exchanges into its instructions; thread_lock_ guards the thread's id.
 */
#include "codex/brain.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>

namespace vocora::codex {
namespace {

std::string look_name() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "vocora-look-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".jpg";
}

} // namespace

CodexBrain::CodexBrain(std::shared_ptr<CodexApi> api, std::string_view model,
                       std::string_view effort, std::string instructions,
                       std::shared_ptr<core::memory::ConversationStore> memory)
    : api_(std::move(api)), model_(model), effort_(effort), instructions_(std::move(instructions)),
      memory_(std::move(memory)) {}

// Each remembered exchange adds two lines: "hi" answered by "hello" becomes "User: hi" and "You:
// hello". With no exchanges the instructions go out unchanged.
std::string CodexBrain::thread_instructions() const {
    const auto exchanges = memory_->exchanges();
    if (exchanges.empty()) {
        return instructions_;
    }
    std::string text = instructions_ + "\n\nEarlier conversation (already spoken aloud):";
    for (const auto& exchange : exchanges) {
        text += "\nUser: " + exchange.user + "\nYou: " + exchange.assistant;
    }
    return text;
}

awaitable<std::string> CodexBrain::thread() {
    // Held over the start, so two first replies share one thread.
    auto guard = co_await thread_lock_.lock();
    // A thread of an app-server that has ended is gone with it: a new one
    // carries the conversation on.
    if (!thread_ || !api_->holds_thread(*thread_)) {
        const auto instructions = thread_instructions();
        const ThreadSpec spec{model_, instructions, "read-only", std::nullopt, true};
        // Assigned only once the start succeeds; after a failure the next reply makes the check
        // again.
        thread_ = co_await api_->start_thread(spec);
    }
    co_return *thread_;
}

awaitable<std::string> CodexBrain::turn(nlohmann::json input, std::string remember) {
    const auto thread_id = co_await thread();
    const TurnSpec spec{std::move(input), thread_id, model_, effort_};
    auto reply = co_await api_->run_turn(spec);
    // Reached only when the turn succeeded, so a failed one leaves no half exchange to replay.
    memory_->record(std::move(remember), reply);
    co_return reply;
}

awaitable<std::string> CodexBrain::reply(std::string_view text) {
    std::string owned(text);
    // Built before the text is moved away as the line to remember.
    auto input = protocol::input_text(owned);
    co_return co_await turn(std::move(input), std::move(owned));
}

awaitable<std::string> CodexBrain::reply_with_image(std::string_view text,
                                                    std::vector<std::uint8_t> jpeg) {
    std::string owned(text);
    // A folder of ours alone holds the image for Codex to read.
    std::optional<core::fsutil::PrivateTemp> folder;
    const auto path = with_context("write screenshot for codex", [&] {
        folder.emplace(core::fsutil::PrivateTemp::create());
        return folder->write_file(look_name(),
                                  {reinterpret_cast<const char*>(jpeg.data()), jpeg.size()});
    });
    auto input = protocol::input_text_and_image(owned, path);
    std::exception_ptr failure;
    std::string reply;
    try {
        // Memory keeps only text, so "what is this" is recorded as "what is this [attached a
        // screenshot]".
        reply = co_await turn(std::move(input), owned + " [attached a screenshot]");
    } catch (...) {
        failure = std::current_exception();
    }
    // The input names the image by path, so the folder must last through the turn; it is dropped
    // here before either the reply or the failure goes to the caller.
    folder.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return reply;
}

awaitable<void> CodexBrain::forget() {
    {
        // Waits for a thread start in progress, whose id would otherwise be stored after the
        // reset.
        auto guard = co_await thread_lock_.lock();
        thread_.reset();
    }
    // Without this, the next thread would start with the old exchanges in its instructions.
    memory_->clear();
}

} // namespace vocora::codex
