// The pinned Codex CLI's app-server, offline in a private CODEX_HOME.
#include "codex/client.hpp"
#include "support/async.hpp"
#include "support/fake_codex.hpp"
#include "support/paths.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

namespace vocora::codex {
namespace {

// The fixture adds only the context on which each test runs the client's coroutines.
class RealCli : public test::RealCodexTest {
  protected:
    boost::asio::io_context io;
};

TEST_F(RealCli, ListsStartsAndNames) {
    CodexClient client;
    const auto models = test::run(io, client.list_models());
    // Stops here on an empty list, since models[0] below would then be out of bounds.
    ASSERT_FALSE(models.empty());
    EXPECT_EQ(models[0].id, "gpt-6.3-astra");
    EXPECT_EQ(models[0].display_name, "GPT-6.3-Astra");
    EXPECT_TRUE(models[0].supports_image);
    EXPECT_TRUE(models[0].is_default);

    test::TempDir work("real-cli-work");
    const ThreadSpec spec{"gpt-5.5", "Answer briefly.", "read-only", work.path(), false};
    const auto thread = test::run(io, client.start_thread(spec));
    EXPECT_FALSE(thread.empty());
    // Naming gives no value back, so this step passes when a name of 130 characters brings no
    // error.
    test::run(io, client.name_thread(thread, std::string(130, 'n')));
}

TEST_F(RealCli, SelfTestListsTheModels) {
    const auto run = test::run_program("--self-test-codex-models");
    EXPECT_EQ(run.status, 0) << run.out;
    // Only the first and last lines are compared, so the models listed between them may change.
    EXPECT_TRUE(run.out.starts_with(
        "codex model: gpt-6.3-astra (GPT-6.3-Astra) "
        "efforts=low,medium,high,xhigh,max,ultra,persistent default=low images=true\n"))
        << run.out;
    EXPECT_TRUE(run.out.ends_with("\ncodex-models self-test: ok\n")) << run.out;
}

TEST(CodexSelfTest, WithoutCodexTheModeFails) {
    // The program inherits this PATH, finds no codex on it and must fail. A plain TEST rather than
    // the fixture, as no Codex is needed.
    test::ScopedEnv path("PATH", "/nonexistent");
    const auto run = test::run_program("--self-test-codex-models");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "Error: start codex app-server (is the Codex app installed and logged in?)\n\n"
              "Caused by:\n    0: start codex app-server\n    1: No such file or directory\n")
        << run.out;
}

} // namespace
} // namespace vocora::codex
