#pragma once

#include "core/ports.hpp"
#include "tools/computer_use.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::tools {

// `run_shell`: one `/bin/zsh -lc <command>` per call, its exit status and
// both outputs as text for the model.
class ShellToolbox : public Toolbox {
  public:
    static constexpr std::chrono::seconds LIMIT{30};

    // Tests pass a shorter limit; the time-out message names the real one.
    explicit ShellToolbox(std::chrono::steady_clock::duration limit = LIMIT) : limit_(limit) {}

    std::vector<ToolSpec> specs() const override;
    awaitable<std::string> run(std::string_view name, const nlohmann::json& arguments) override;

  private:
    std::chrono::steady_clock::duration limit_;
};

ToolSpec shell_spec();

// What the OpenAI brain gets with `shell_tool` on: `run_shell` and the
// computer-use tools, each name routed to its toolbox.
class MacToolbox : public Toolbox {
  public:
    std::vector<ToolSpec> specs() const override;
    awaitable<std::string> run(std::string_view name, const nlohmann::json& arguments) override;

  private:
    ShellToolbox shell_;
    computer_use::ComputerUseToolbox computer_use_;
};

} // namespace vocora::tools
