/*
 * Tests the conversation memory through its file: loading, recording, trimming to sixty exchanges
 * and saving. The fixture gives each test a path in a folder that does not exist yet, and put
 * fills it when a test needs an earlier file. A load never fails towards the caller; bad content
 * gives an empty memory, and the old file is moved aside at the first save. The later tests put
 * links and a FIFO in the file's place and check both the folder's names and what is printed on
 * standard error.
 */
#include "core/memory.hpp"

#include "core/fsutil.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

using namespace vocora;
using core::memory::ConversationState;
using core::memory::ConversationStore;
using core::memory::Exchange;
using test::names_in;

namespace {

// Compared byte for byte with a saved file, so the key order, the two-space indentation and the
// missing final line break are part of the expected form.
const char* TWO_EXCHANGES = R"({
  "last_response_id": "resp_1",
  "exchanges": [
    {
      "user": "hi",
      "assistant": "hello"
    },
    {
      "user": "say \"x\"",
      "assistant": "x\n"
    }
  ]
})";

class MemoryFile : public ::testing::Test {
  protected:
    test::TempDir dir{"memory"};
    // Built from dir, so it has to be declared after it.
    std::filesystem::path path = dir.path() / "vocora-zelt" / "conversation.json";

    void put(const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        core::fsutil::write_file_atomic(path, text);
    }
    std::string file() const { return core::fsutil::read_file(path); }
};

// The end is exclusive: numbered(1, 61) gives u1 to u60, sixty exchanges.
std::vector<Exchange> numbered(int from, int to) {
    std::vector<Exchange> list;
    for (int i = from; i < to; ++i) {
        auto n = std::to_string(i);
        list.push_back({std::string("u").append(n), std::string("a").append(n)});
    }
    return list;
}

} // namespace

TEST_F(MemoryFile, NoFileStartsEmptyAndTheFirstRecordCreatesFolderAndFile) {
    auto store = ConversationStore::load(path);
    EXPECT_TRUE(store->exchanges().empty());
    EXPECT_EQ(store->response_id(), std::nullopt);
    // There is no call to save here: record writes the file itself and creates the missing folder
    // on the way.
    store->record("hi", "hello");
    EXPECT_EQ(file(), R"({
  "last_response_id": null,
  "exchanges": [
    {
      "user": "hi",
      "assistant": "hello"
    }
  ]
})");
}

TEST_F(MemoryFile, FileFormRoundTrips) {
    put(TWO_EXCHANGES);
    auto store = ConversationStore::load(path);
    EXPECT_EQ(store->response_id(), "resp_1");
    EXPECT_EQ(store->exchanges(), (std::vector<Exchange>{{"hi", "hello"}, {"say \"x\"", "x\n"}}));
    store->save();
    EXPECT_EQ(file(), TWO_EXCHANGES);
}

TEST_F(MemoryFile, UnknownKeysAreSkippedAndAMissingIdIsNone) {
    put(R"({"exchanges": [{"user": "a", "extra": [1], "assistant": "b"}], "v": 2})");
    auto store = ConversationStore::load(path);
    EXPECT_EQ(store->exchanges(), (std::vector<Exchange>{{"a", "b"}}));
    EXPECT_EQ(store->response_id(), std::nullopt);
}

TEST_F(MemoryFile, MalformedFilesLoadAsEmptyMemoryAndStayUntouched) {
    // Covers a missing list, a cut-off text, content after the end, duplicate keys at both levels,
    // missing and mistyped fields, a wrong root, an empty file and bytes that are not UTF-8. The
    // cut at 60 characters falls inside the first exchange, before its "user" key.
    const std::string cases[] = {
        R"({"last_response_id": "resp_1"})",
        std::string(TWO_EXCHANGES).substr(0, 60),
        std::string(TWO_EXCHANGES) + "\n{}",
        std::string(TWO_EXCHANGES) + " x",
        R"({"exchanges": [], "exchanges": []})",
        R"({"exchanges": [{"user": "a", "user": "b", "assistant": "c"}]})",
        R"({"exchanges": [{"user": "a"}]})",
        R"({"exchanges": [{"user": 1, "assistant": "c"}]})",
        R"({"exchanges": ["a"]})",
        R"({"exchanges": {}})",
        R"({"last_response_id": 7, "exchanges": []})",
        R"([])",
        "",
        "\xff\xfe",
    };
    for (const auto& text : cases) {
        put(text);
        auto store = ConversationStore::load(path);
        EXPECT_TRUE(store->exchanges().empty()) << text;
        // Even where the file holds a valid id, as in the first case, nothing of it is taken over:
        // a file is loaded whole or not at all.
        EXPECT_EQ(store->response_id(), std::nullopt) << text;
        // Loading alone must neither rewrite nor move the file; that waits for the first save.
        EXPECT_EQ(file(), text);
    }
}

TEST_F(MemoryFile, RecordKeepsTheNewestSixty) {
    auto store = ConversationStore::load(path);
    for (const auto& e : numbered(0, 61)) {
        store->record(e.user, e.assistant);
    }
    // With 61 records, u0 is the one that falls out. The check below proves that the file was
    // trimmed too, not just the memory.
    EXPECT_EQ(store->exchanges(), numbered(1, 61));
    EXPECT_EQ(ConversationStore::load(path)->exchanges(), numbered(1, 61));
}

TEST_F(MemoryFile, LongerFileLoadsWholeUntilTheNextRecord) {
    // Writes the text form directly, without record, so that a list longer than sixty can get into
    // the file.
    put(core::memory::to_json_text(ConversationState{std::nullopt, numbered(0, 100)}));
    auto store = ConversationStore::load(path);
    EXPECT_EQ(store->exchanges().size(), 100u);
    store->record("u100", "a100");
    // One record makes 101 exchanges, and the newest sixty are u41 to u100, so 41 are dropped at
    // once.
    EXPECT_EQ(store->exchanges(), numbered(41, 101));
}

TEST_F(MemoryFile, ClearAndNoIdWriteNullAndEmptyList) {
    const char* empty = "{\n  \"last_response_id\": null,\n  \"exchanges\": []\n}";
    put(TWO_EXCHANGES);
    auto store = ConversationStore::load(path);
    store->set_response_id("resp_2");
    // Setting the id saves at once, so the file can be checked without a call to save.
    EXPECT_NE(file().find("\"last_response_id\": \"resp_2\","), std::string::npos);
    store->set_response_id(std::nullopt);
    EXPECT_NE(file().find("\"last_response_id\": null,"), std::string::npos);
    store->clear();
    EXPECT_EQ(file(), empty);
    EXPECT_TRUE(store->exchanges().empty());
}

TEST_F(MemoryFile, SaveFailureIsOneLineOnStandardErrorAndTheMemoryStays) {
    // A regular file where a folder is needed makes the save fail with "Not a directory", whatever
    // rights the test runs with.
    core::fsutil::write_file_atomic(dir.path() / "file", "x");
    ConversationStore store(dir.path() / "file" / "conversation.json");
    ::testing::internal::CaptureStderr();
    store.record("hi", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vocora conversation save failed: " +
                  (dir.path() / "file" / "conversation.json").string() + ": Not a directory\n");
    // A failed save is reported and not thrown, and the exchange stays in memory.
    EXPECT_EQ(store.exchanges().size(), 1u);
}

TEST_F(MemoryFile, AFileThatCannotBeReadIsKeptAsideAtTheFirstSave) {
    struct Case {
        const char* name;
        std::string text;
        std::uintmax_t size; // a sparse file of this size instead
    };
    const Case cases[] = {
        {"not JSON", "\x1b]0;title\x07 {", 0},
        {"empty", "", 0},
        {"not a conversation", R"({"last_response_id": "resp_1"})", 0},
        {"too long", "", core::fsutil::MAX_FILE_BYTES + 1},
    };
    for (const auto& c : cases) {
        // Clears the kept file of the previous case, since the folder is expected to hold exactly
        // two names.
        std::filesystem::remove_all(path.parent_path());
        put(c.text);
        if (c.size != 0) {
            std::filesystem::resize_file(path, c.size);
        }
        auto store = ConversationStore::load(path);
        EXPECT_TRUE(store->exchanges().empty()) << c.name;
        ::testing::internal::CaptureStderr();
        store->record("hi", "hello");
        // A second save must not move the file again: by now it is the store's own good file, and
        // another move would leave a third name.
        store->record("again", "still");
        const auto err = ::testing::internal::GetCapturedStderr();

        const auto names = names_in(path.parent_path());
        ASSERT_EQ(names.size(), 2u) << c.name;
        EXPECT_EQ(names[0], "conversation.json");
        EXPECT_TRUE(names[1].starts_with("conversation.json.unreadable-")) << names[1];
        // The UTC time as 20261217T055242Z.
        EXPECT_EQ(names[1].size(), std::string("conversation.json.unreadable-").size() + 16);
        const auto aside = path.parent_path() / names[1];
        // The size is compared first because the file over the bound cannot be read back with
        // read_file.
        EXPECT_EQ(std::filesystem::file_size(aside), c.size != 0 ? c.size : c.text.size());
        if (c.size == 0) {
            EXPECT_EQ(core::fsutil::read_file(aside), c.text);
        }
        EXPECT_EQ(core::memory::from_json_text(file()).exchanges.size(), 2u);
        EXPECT_TRUE(err.starts_with("Vocora conversation memory could not be read (")) << err;
        EXPECT_TRUE(err.ends_with("); kept it as " + aside.string() + "\n")) << err;
        // The parser's message goes into this line, so a line break in it would show up in the
        // count.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    }
}

TEST_F(MemoryFile, AMissingFileIsTheEmptyMemoryAndNothingIsKept) {
    auto store = ConversationStore::load(path);
    ::testing::internal::CaptureStderr();
    store->record("hi", "hello");
    // A missing file is an ordinary first start, so nothing is reported, unlike an empty file,
    // which counts as unreadable.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"conversation.json"});
}

// A conversation kept elsewhere through a link is read and saved through it.
TEST_F(MemoryFile, ALinkIsReadAndSavedThroughAndStaysALink) {
    const auto target = dir.path() / "dotfiles" / "conversation.json";
    std::filesystem::create_directories(target.parent_path());
    core::fsutil::write_file_atomic(
        target, R"({"last_response_id": null, "exchanges": [{"user": "a", "assistant": "b"}]})");
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    auto store = ConversationStore::load(path);
    EXPECT_EQ(store->exchanges(), (std::vector<Exchange>{{"a", "b"}}));
    ::testing::internal::CaptureStderr();
    store->record("hi", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Replacing the link itself with a regular file would pass a read of path but leave the target
    // stale, so both the link and the target's content are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(core::memory::from_json_text(core::fsutil::read_file(target)).exchanges.size(), 2u);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"conversation.json"});
}

// An unreadable target is kept beside the target; the link stays and names
// the new file.
TEST_F(MemoryFile, ALinkToAnUnreadableFileKeepsItBesideItsTarget) {
    const auto target = dir.path() / "dotfiles" / "conversation.json";
    std::filesystem::create_directories(target.parent_path());
    core::fsutil::write_file_atomic(target, "{ cut sh");
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    auto store = ConversationStore::load(path);
    ::testing::internal::CaptureStderr();
    store->record("hi", "hello");
    const auto err = ::testing::internal::GetCapturedStderr();
    const auto names = names_in(target.parent_path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "conversation.json");
    EXPECT_TRUE(names[1].starts_with("conversation.json.unreadable-")) << names[1];
    EXPECT_EQ(core::fsutil::read_file(target.parent_path() / names[1]), "{ cut sh");
    // The line on standard error gives the place beside the target, where the file really went,
    // and not the link's folder.
    EXPECT_TRUE(err.ends_with("); kept it as " + (target.parent_path() / names[1]).string() + "\n"))
        << err;
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    // Read through the link, the new file holds just the recorded exchange; nothing of the cut-off
    // text was carried over.
    EXPECT_EQ(core::memory::from_json_text(core::fsutil::read_file(path)).exchanges.size(), 1u);
}

// What is no regular file after the link is never read, moved or written:
// every save says so, naming the path and what it is.
TEST_F(MemoryFile, AFifoInThePlaceOfTheFileIsRefusedAtEverySave) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Nobody writes to the FIFO, so a load that opened it in the ordinary blocking way would hang
    // here instead of returning an empty memory.
    auto store = ConversationStore::load(path);
    EXPECT_TRUE(store->exchanges().empty());
    ::testing::internal::CaptureStderr();
    store->record("hi", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vocora conversation save failed: " + path.string() +
                  ": a FIFO, not a regular file\n");
    EXPECT_TRUE(std::filesystem::is_fifo(path));
    // A FIFO is not set aside like an unreadable file: no second name appears, and the save fails
    // instead.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"conversation.json"});
}
