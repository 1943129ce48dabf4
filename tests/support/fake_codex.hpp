#pragma once

#include "support/env.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vocora::test {

// The stand-in app-server (tests/fakes/fake_app_server.cpp) first on PATH as
// `codex`, following `steps` after the handshake (initialize answered,
// initialized awaited) unless told otherwise.
class FakeCodex {
  public:
    explicit FakeCodex(const std::vector<std::string>& steps, bool handshake = true);
    // A new script for the children started from now on.
    void script(const std::vector<std::string>& steps, bool handshake = true);
    // A script for the child started as the `ordinal`th (from 0) only.
    void script_child(int ordinal, const std::vector<std::string>& steps, bool handshake = true);
    // Every line the children got, each child's arguments ("argv: "),
    // process id ("pid: ") and open descriptors ("fds: 0 1 2") first.
    std::vector<std::string> lines() const;
    // The lines that were JSON, parsed.
    std::vector<nlohmann::json> received() const;
    // Those with this method.
    std::vector<nlohmann::json> received(const std::string& method) const;
    // How many children were started.
    int starts() const;
    // The process id of the last child started, or -1.
    int last_pid() const;
    // Every child's process id, in the order they started.
    std::vector<int> pids() const;

  private:
    TempDir dir_{"fake-codex"};
    std::unique_ptr<ScopedEnv> path_, script_, log_;
};

// The pinned Codex CLI first on PATH, in a private HOME and CODEX_HOME, with
// every proxy pointed at a closed loopback port so nothing leaves the machine.
class RealCodex {
  public:
    RealCodex();
    // Whether scripts/setup has put the pinned CLI in place.
    static bool available();
    const std::filesystem::path& codex_home() const { return codex_home_; }

  private:
    TempDir dir_{"real-codex"};
    std::filesystem::path codex_home_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A test over the pinned CLI, skipped when scripts/setup has not put it in
// place.
class RealCodexTest : public ::testing::Test {
  protected:
    void SetUp() override;
    std::unique_ptr<RealCodex> cli_;
};

// The stand-in "computer-use" tool server (tests/fakes/fake_computer_use.cpp)
// named in the CLI's config.toml: the CLI starts one for each thread it
// opens. Google Chrome starts with one tab; the count survives restarts.
class ComputerUseStandIn {
  public:
    explicit ComputerUseStandIn(const RealCodex& cli);
    // From now on press_key answers with macOS's Automation denial.
    void deny_automation();
    int tabs() const;
    // What the stand-ins got with this method, parsed, in order.
    std::vector<nlohmann::json> received(const std::string& method) const;
    // How many stand-ins the CLI started (each one is initialized once).
    int starts() const;

  private:
    TempDir dir_{"computer-use"};
};

} // namespace vocora::test
