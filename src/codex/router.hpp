#pragma once

#include "codex/client.hpp"
#include "codex/commands.hpp"
#include "core/ports.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::codex {

// One screenshot as JPEG bytes, taken while the caller waits; the router's
// owner gives the platform's.
using CaptureScreen = std::function<std::vector<std::uint8_t>()>;

// The instructions of every thread created by voice.
inline constexpr std::string_view HEADLESS_THREAD_PROMPT =
    "You were spawned headless by Vocora, the user's voice agent. Plugin tools such as Computer "
    "Use (screen/app control: mcp__computer_use.*) and Chrome control ARE available but lazily "
    "loaded \u2014 they do not appear in your default tool list. Before ever saying a capability "
    "is "
    "missing, call tool_search (e.g. query 'computer use') to load the tools, then use them.";

// The brain the chained agent talks to: spoken commands are answered here,
// everything else goes to the inner brain as it was heard. Command answers
// are not remembered.
class CommandRoutedBrain : public Brain {
  public:
    CommandRoutedBrain(std::shared_ptr<Brain> inner, std::shared_ptr<CodexApi> api,
                       std::string_view model, std::string_view effort,
                       CaptureScreen capture_screen, std::ostream& err = std::cerr);

    awaitable<std::string> reply(std::string_view text) override;
    awaitable<void> forget() override;

  private:
    awaitable<std::string> run_command(commands::SpokenCommand command);
    awaitable<std::string> look_at_screen(std::string text);
    awaitable<std::string> create_thread_command(commands::CreateThread create);
    awaitable<std::string> create_thread(std::filesystem::path cwd, std::string name,
                                         std::string prompt, bool wait);
    void report(std::string_view what, const std::exception& error);

    std::shared_ptr<Brain> inner_;
    std::shared_ptr<CodexApi> api_;
    std::string model_;
    std::string effort_;
    CaptureScreen capture_screen_;
    std::ostream* err_;
};

namespace router {
// `xdg-open codex://threads/<id>`, waited for; its exit status does not matter.
awaitable<void> open_codex_thread(std::string_view thread_id);
} // namespace router

} // namespace vocora::codex
