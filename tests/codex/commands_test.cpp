/*
 * Pins down how a spoken utterance becomes a command: the main table sends each sentence through
 * parse_command and compares the whole optional variant, so a missed command and a wrongly filled
 * field both fail. PrintTo renders such values for failure messages. The later tests take the text
 * helpers on their own, since their trimming and substring rules explain several of the less
 * expected rows in the table.
 */
#include "codex/commands.hpp"

#include <gtest/gtest.h>

namespace vocora::codex::commands {

// GoogleTest finds this through argument-dependent lookup, which does not see into unnamed
// namespaces, so it has to stay outside the one below.
void PrintTo(const std::optional<SpokenCommand>& command, std::ostream* os) {
    if (!command) {
        *os << "no command";
    } else if (std::holds_alternative<ClearMemory>(*command)) {
        *os << "clear memory";
    } else if (const auto* look = std::get_if<LookAtScreen>(&*command)) {
        *os << "look: " << look->text;
    } else {
        // Reached by elimination: a further alternative in the variant would make std::get throw
        // here while a failure is being printed.
        const auto& c = std::get<CreateThread>(*command);
        *os << "create project=[" << c.project << "] title=[" << c.title << "] prompt=[" << c.prompt
            << "] wait=" << c.wait << " open=" << c.open;
    }
}

namespace {

struct Case {
    std::string utterance;
    std::optional<SpokenCommand> expected;
};

// The two flags are both bool, wait first and open second, so swapping them at a call still
// compiles.
CreateThread create(std::string project, std::string title, std::string prompt, bool wait,
                    bool open) {
    return CreateThread{std::move(project), std::move(title), std::move(prompt), wait, open};
}

TEST(ParseCommand, Utterances) {
    // Some rows settle precedence: wiping the memory wins over starting a chat, and starting a
    // thread wins over looking at the screen. Two project names come back in a fixed spelling,
    // "voc ora" as "Vocora" and "korvane ocr" as "korvane-ocr", while "alpha" and "beta" pass
    // through as spoken.
    const Case cases[] = {
        {"Please clear my memory", ClearMemory{}},
        {"forget everything you know", ClearMemory{}},
        {"Reset the conversation memory", ClearMemory{}},
        {"reset everything that is stored in your long memory", std::nullopt},
        {"Start a new chat and wipe the memory", ClearMemory{}},
        {"Create a new Codex thread in the alpha project called Fix login and wait for completion",
         create("alpha", "Fix login", "", true, false)},
        {"Start a codex chat, project beta.", create("beta", "", "", false, false)},
        {"Spawn an agent inside the Screen folder", create("", "", "", false, false)},
        {"Open a new thread under the korvane ocr repo",
         create("korvane-ocr", "", "", false, false)},
        {"create a thread for voc ora", create("Vocora", "", "", false, false)},
        {"Create a new thread titled Refactor. The initial prompt: tidy the parser. Take me to it.",
         create("", "Refactor", "tidy the parser", false, true)},
        {"Create a new thread titled Refactor. Initial prompt: tidy the parser.",
         create("", "Refactor", "", false, false)},
        {"Create a thread, Titled Refactor", create("", "", "", false, false)},
        {"Create a thread, the first prompt should say: add tests and wait until it finishes",
         create("", "", "add tests and", true, false)},
        {"Restart the chat", create("", "", "", false, false)},
        {"create a chat, the prompt is \u201cfix it\u201d. show me",
         create("", "", "fix it", false, true)},
        {"What's on my screen?", LookAtScreen{"What's on my screen?"}},
        {"take a   screen shot", LookAtScreen{"take a screen shot"}},
        {"Start a thread and look at my screen", create("", "", "", false, false)},
        {"Create a new task", std::nullopt},
        {"a new thread", std::nullopt},
        {"what time is it", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_command(c.utterance), c.expected) << c.utterance;
    }
}

// Each "İ" lower-cases to a text one code point and one byte longer, so after three of them an
// offset found in the lower-cased text lies three too far for the original. Reusing it would cut
// the start off "Ünïcode Work".
TEST(ParseCommand, ProjectIsTakenFromTheLowerCasedTextAndTitleFromTheOriginal) {
    // "İ" lower-cases to two code points, so the two texts' offsets differ.
    const auto command =
        parse_command("İİİ create a thread in the Omega Base project titled Ünïcode Work");
    ASSERT_TRUE(command);
    const auto& thread = std::get<CreateThread>(*command);
    EXPECT_EQ(thread.project, "omega base");
    EXPECT_EQ(thread.title, "Ünïcode Work");
}

// No-break and em spaces count as white space and fold with their neighbours into one plain space;
// curly quotes become straight ones.
TEST(CleanText, WhiteSpaceAndQuotes) {
    EXPECT_EQ(clean_text("  a\t\n b\u00a0\u2003c  "), "a b c");
    EXPECT_EQ(clean_text("\u201chi\u201d \u2018there\u2019"), "\"hi\" 'there'");
    EXPECT_EQ(clean_text(""), "");
}

// A trailing phrase goes without the "and" before it. Quotes and full stops at the ends go
// together, but in the third row a space separates them, so the stops around x survive although
// the outer spaces are trimmed.
TEST(StripTrailingCommandWords, Pieces) {
    const std::pair<std::string, std::string> cases[] = {
        {"fix the parser and tell me the thread id", "fix the parser and"},
        {"\"quoted.\"", "quoted"},
        {"\" .x. \"", ".x."},
        {"done\u3002", "done"},
        {"plain", "plain"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(strip_trailing_command_words(in), out) << in;
    }
}

TEST(ContainsAny, SubstringsAndTheEmptyWord) {
    EXPECT_TRUE(contains_any("restart", {"create", "start", "spawn", "open"}));
    EXPECT_FALSE(contains_any("stop", {"create", "start", "spawn", "open"}));
    // An empty word is a substring of any text, so one blank entry makes the whole list match.
    EXPECT_TRUE(contains_any("anything", {"x", "y", "", "z"}));
}

} // namespace
} // namespace vocora::codex::commands
