/*
 * Checks where an API key is looked for and what is reported when there is none: the environment
 * variables in their order, then the keyring through secret-tool. A FakeTool with a short shell
 * script stands in for secret-tool, and its output and exit status play the keyring's answers. The
 * Keyring suite runs through those answers with both variables unset, so that the lookup gets as
 * far as the tool. The remaining tests cover the variables themselves, the environment the tool is
 * run with, and a tool that cannot be started.
 */
#include "platform/keys.hpp"

#include "core/error.hpp"
#include "support/env.hpp"
#include "support/fake_tool.hpp"

#include <gtest/gtest.h>

using namespace vocora;
using platform::secrets::api_key;

namespace {

// The order is the precedence: the first variable with a usable value wins.
const std::vector<std::string> OPENAI_VARS{"VOCORA_OPENAI_API_KEY", "OPENAI_API_KEY"};
// The command at the end stores the key under the same service and account that the lookup in
// keyring_answering asks for, so a key saved this way is found.
const std::string MISSING =
    "missing openai API key; set VOCORA_OPENAI_API_KEY or OPENAI_API_KEY (on the command line, "
    "or for the launcher as a line in ~/.config/vocora/env) or save it in the keyring: "
    "secret-tool store --label=\"Vocora openai\" service Vocora account openai";

// secret-tool as the keyring tool answers; anything but the lookup we make
// is refused the way the real tool refuses a bad command line.
std::string keyring_answering(const std::string& body) {
    // "$*" joins the arguments with spaces, so one comparison covers the whole command line. A
    // wrong lookup exits with 2, which is reported as a failed read and cannot pass for a missing
    // key.
    return "[ \"$*\" = 'lookup service Vocora account openai' ] || "
           "{ echo \"usage: $*\" >&2; exit 2; }\n" +
           body;
}

// What secret-tool 0.20 prints with no session bus (with and without an X
// display to autolaunch one on), with a dead bus address, and on a bus
// without a secret service.
const std::string NO_DISPLAY = "secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY";
const std::string NO_LAUNCHER = "secret-tool: Failed to execute child process "
                                "\u201cdbus-launch\u201d (No such file or directory)";
const std::string DEAD_BUS = "secret-tool: Could not connect: No such file or directory";
const std::string NO_SERVICE =
    "secret-tool: The name org.freedesktop.secrets was not provided by any .service files";
const std::string NOT_ACTIVATABLE = "secret-tool: The name is not activatable";

// The single quotes keep the $DISPLAY in NO_DISPLAY from being expanded by the shell; the text
// itself must not contain one. Status 1 is also what a missing item gives, so only the words tell
// the two apart.
std::string no_keyring(const std::string& text) {
    return "echo '" + text + "' >&2; exit 1";
}

struct KeyringCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    const char* name;
    std::string body;
    std::string key;   // expected key, or empty
    std::string error; // expected message otherwise
};

// gtest finds this through the argument's namespace and prints the name instead of the bytes of
// the object.
void PrintTo(const KeyringCase& c, std::ostream* os) {
    *os << c.name;
}

class Keyring : public ::testing::TestWithParam<KeyringCase> {
  protected:
    test::ScopedEnv first{"VOCORA_OPENAI_API_KEY", std::nullopt};
    test::ScopedEnv second{"OPENAI_API_KEY", std::nullopt};
};

} // namespace

TEST_P(Keyring, AnswersOrFailsWithTheExactMessage) {
    test::FakeTool tool("secret-tool", keyring_answering(GetParam().body));
    if (!GetParam().key.empty()) {
        EXPECT_EQ(api_key(OPENAI_VARS, "openai"), GetParam().key);
        return;
    }
    try {
        api_key(OPENAI_VARS, "openai");
        FAIL() << "found a key";
    } catch (const std::exception& e) {
        EXPECT_EQ(error::one_line(e), GetParam().error);
    }
    // Shows that the message came from the tool's answer and not from a failure before it was run.
    EXPECT_TRUE(tool.ran());
}

// Status 1 without a word, or success with blank output, is a missing key. Status 1 with words
// that do not mean an absent keyring, any other failing status and a signal are failed reads,
// reported with the trimmed error text. NoBusOtherStatus has the words of an absent keyring but
// status 2, so status and words both have to fit. In InvalidBytesReplaced the byte \377 is not
// valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keyring,
    ::testing::Values(
        KeyringCase{"Found", "printf '  sk-from-keyring\\n'", "sk-from-keyring", ""},
        KeyringCase{"InvalidBytesReplaced", "printf 'sk-\\377x'", "sk-\xEF\xBF\xBDx", ""},
        KeyringCase{"Missing", "exit 1", "", MISSING},
        KeyringCase{"EmptyPassword", "exit 0", "", MISSING},
        KeyringCase{"BlankPassword", "printf ' \\n\\t'", "", MISSING},
        KeyringCase{"LockedCollection", "echo '  Cannot unlock the collection  ' >&2; exit 1", "",
                    "keychain read failed (exit status: 1): Cannot unlock the collection"},
        KeyringCase{"OtherStatus", "echo 'no session bus' >&2; exit 3", "",
                    "keychain read failed (exit status: 3): no session bus"},
        KeyringCase{"Killed", "kill -9 $$", "", "keychain read failed (signal: 9 (SIGKILL)): "},
        // No keyring to hold the item: the missing key, over secret-tool's words.
        KeyringCase{"NoBusNoDisplay", no_keyring(NO_DISPLAY), "", MISSING + ": " + NO_DISPLAY},
        KeyringCase{"NoBusNoLauncher", no_keyring(NO_LAUNCHER), "", MISSING + ": " + NO_LAUNCHER},
        KeyringCase{"DeadBusAddress", no_keyring(DEAD_BUS), "", MISSING + ": " + DEAD_BUS},
        KeyringCase{"BusWithoutSecretService", no_keyring(NO_SERVICE), "",
                    MISSING + ": " + NO_SERVICE},
        KeyringCase{"BrokerWithoutSecretService", no_keyring(NOT_ACTIVATABLE), "",
                    MISSING + ": " + NOT_ACTIVATABLE},
        KeyringCase{"NoBusOtherStatus", "echo '" + NO_DISPLAY + "' >&2; exit 2", "",
                    "keychain read failed (exit status: 2): " + NO_DISPLAY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiKeyEnvironment, BlankFirstVariableFallsToTheTrimmedSecond) {
    // The tool would answer with a usable key, so asking it too early would show in the result.
    test::FakeTool tool("secret-tool", "printf 'from-keyring'");
    test::ScopedEnv first("VOCORA_OPENAI_API_KEY", " \t ");
    test::ScopedEnv second("OPENAI_API_KEY", "  sk-second \n");
    EXPECT_EQ(api_key(OPENAI_VARS, "openai"), "sk-second");
    EXPECT_FALSE(tool.ran());
}

TEST(ApiKeyEnvironment, FirstVariableWinsAndInvalidTextIsSkipped) {
    test::FakeTool tool("secret-tool", "printf 'from-keyring'");
    {
        test::ScopedEnv first("VOCORA_OPENAI_API_KEY", "sk-first");
        test::ScopedEnv second("OPENAI_API_KEY", "sk-second");
        EXPECT_EQ(api_key(OPENAI_VARS, "openai"), "sk-first");
    }
    // The byte 0xff is not valid UTF-8. Such a variable is passed over, while the same fault in
    // the keyring's output is repaired with a replacement character.
    test::ScopedEnv first("VOCORA_OPENAI_API_KEY", "sk-\xff");
    test::ScopedEnv second("OPENAI_API_KEY", std::nullopt);
    EXPECT_EQ(api_key(OPENAI_VARS, "openai"), "from-keyring");
}

TEST(ApiKeyKeyring, ToolSpeaksUntranslatedInTheUsersCharacterSet) {
    test::ScopedEnv first("VOCORA_OPENAI_API_KEY", std::nullopt);
    test::ScopedEnv second("OPENAI_API_KEY", std::nullopt);
    // LC_ALL overrides the other LC_ variables, so its value has to move to LC_CTYPE and LC_ALL
    // itself has to go before LC_MESSAGES=C can take effect.
    test::ScopedEnv all("LC_ALL", "de_DE.UTF-8");
    test::ScopedEnv language("LANGUAGE", "de");
    // `${LC_ALL+x}` gives x even for a variable that is set but empty, so both have to be truly
    // unset. If a condition fails, the tool answers in German, and those words would not be
    // recognised as an absent keyring.
    test::FakeTool tool("secret-tool",
                        "[ \"$LC_MESSAGES\" = C ] && [ \"$LC_CTYPE\" = de_DE.UTF-8 ] && "
                        "[ -z \"${LC_ALL+x}${LANGUAGE+x}\" ] || "
                        "{ echo 'secret-tool: Konnte nicht verbinden' >&2; exit 1; }\n" +
                            no_keyring(DEAD_BUS));
    try {
        api_key(OPENAI_VARS, "openai");
        FAIL() << "found a key";
    } catch (const std::exception& e) {
        EXPECT_EQ(error::chain(e), (std::vector<std::string>{MISSING, DEAD_BUS}));
    }
}

// The Mistral lookup reaches the keyring while OpenAI's key is in the
// environment: the tool sees neither provider's key.
TEST(ApiKeyKeyring, ToolSeesNoApiKey) {
    // Comes before the two overrides, so that Mistral's own variables end up unset whatever this
    // puts there.
    test::ApiKeysSet keys;
    test::ScopedEnv first("VOCORA_MISTRAL_API_KEY", std::nullopt);
    test::ScopedEnv second("MISTRAL_API_KEY", std::nullopt);
    // A match anywhere in the environment exits with 7, which would surface as a failed read
    // instead of the key.
    test::FakeTool tool("secret-tool", "env | grep -q API_KEY && exit 7\necho from-keyring");
    EXPECT_EQ(api_key({"VOCORA_MISTRAL_API_KEY", "MISTRAL_API_KEY"}, "mistral"), "from-keyring");
}

TEST(ApiKeyKeyring, ToolNotOnPathFailsWithTheSystemError) {
    test::TempDir empty("no-tools");
    // PATH holds nothing but an empty folder, so starting the tool fails.
    test::ScopedEnv path("PATH", empty.path().string());
    test::ScopedEnv first("VOCORA_MISTRAL_API_KEY", std::nullopt);
    try {
        api_key({"VOCORA_MISTRAL_API_KEY"}, "mistral");
        FAIL() << "found a key";
    } catch (const std::exception& e) {
        // A tool that cannot be started gives the system's error as it is, not the advice about a
        // missing key.
        EXPECT_EQ(error::one_line(e), "No such file or directory");
    }
}
