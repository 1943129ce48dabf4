#include "core/memory.hpp"

#include "core/fsutil.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace vocora;
using core::memory::ConversationState;
using core::memory::ConversationStore;
using core::memory::Exchange;

namespace {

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
    std::filesystem::path path = dir.path() / "vocora-zelt" / "conversation.json";

    void put(const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        core::fsutil::write_file_atomic(path, text);
    }
    std::string file() const { return core::fsutil::read_file(path); }
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
        EXPECT_EQ(store->response_id(), std::nullopt) << text;
        EXPECT_EQ(file(), text);
    }
}

TEST_F(MemoryFile, RecordKeepsTheNewestSixty) {
    auto store = ConversationStore::load(path);
    for (const auto& e : numbered(0, 61)) {
        store->record(e.user, e.assistant);
    }
    EXPECT_EQ(store->exchanges(), numbered(1, 61));
    EXPECT_EQ(ConversationStore::load(path)->exchanges(), numbered(1, 61));
}

TEST_F(MemoryFile, LongerFileLoadsWholeUntilTheNextRecord) {
    put(core::memory::to_json_text(ConversationState{std::nullopt, numbered(0, 100)}));
    auto store = ConversationStore::load(path);
    EXPECT_EQ(store->exchanges().size(), 100u);
    store->record("u100", "a100");
    EXPECT_EQ(store->exchanges(), numbered(41, 101));
}

TEST_F(MemoryFile, ClearAndNoIdWriteNullAndEmptyList) {
    const char* empty = "{\n  \"last_response_id\": null,\n  \"exchanges\": []\n}";
    put(TWO_EXCHANGES);
    auto store = ConversationStore::load(path);
    store->set_response_id("resp_2");
    EXPECT_NE(file().find("\"last_response_id\": \"resp_2\","), std::string::npos);
    store->set_response_id(std::nullopt);
    EXPECT_NE(file().find("\"last_response_id\": null,"), std::string::npos);
    store->clear();
    EXPECT_EQ(file(), empty);
    EXPECT_TRUE(store->exchanges().empty());
}

TEST_F(MemoryFile, SaveFailureIsOneLineOnStandardErrorAndTheMemoryStays) {
    core::fsutil::write_file_atomic(dir.path() / "file", "x");
    ConversationStore store(dir.path() / "file" / "conversation.json");
    ::testing::internal::CaptureStderr();
    store.record("hi", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vocora conversation save failed: " +
                  (dir.path() / "file" / "conversation.json").string() + ": Not a directory\n");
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
        std::filesystem::remove_all(path.parent_path());
        put(c.text);
        if (c.size != 0) {
            std::filesystem::resize_file(path, c.size);
        }
        auto store = ConversationStore::load(path);
        EXPECT_TRUE(store->exchanges().empty()) << c.name;
        ::testing::internal::CaptureStderr();
        store->record("hi", "hello");
        store->record("again", "still");
        const auto err = ::testing::internal::GetCapturedStderr();

        const auto names = names_in(path.parent_path());
        ASSERT_EQ(names.size(), 2u) << c.name;
        EXPECT_EQ(names[0], "conversation.json");
        EXPECT_TRUE(names[1].starts_with("conversation.json.unreadable-")) << names[1];
        // The UTC time as 20261217T055242Z.
        EXPECT_EQ(names[1].size(), std::string("conversation.json.unreadable-").size() + 16);
        const auto aside = path.parent_path() / names[1];
        EXPECT_EQ(std::filesystem::file_size(aside), c.size != 0 ? c.size : c.text.size());
        if (c.size == 0) {
            EXPECT_EQ(core::fsutil::read_file(aside), c.text);
        }
        EXPECT_EQ(core::memory::from_json_text(file()).exchanges.size(), 2u);
        EXPECT_TRUE(err.starts_with("Vocora conversation memory could not be read (")) << err;
        EXPECT_TRUE(err.ends_with("); kept it as " + aside.string() + "\n")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    }
}

TEST_F(MemoryFile, AMissingFileIsTheEmptyMemoryAndNothingIsKept) {
    auto store = ConversationStore::load(path);
    ::testing::internal::CaptureStderr();
    store->record("hi", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"conversation.json"});
}

TEST_F(MemoryFile, ALinkInThePlaceOfTheFileIsRefusedAndItsTargetUntouched) {
    const auto target = dir.path() / "passwd";
    std::ofstream(target) << "root:x:0:0";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    auto store = ConversationStore::load(path);
    EXPECT_TRUE(store->exchanges().empty());
    ::testing::internal::CaptureStderr();
    store->record("hi", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Vocora conversation save failed: " + path.string() +
                  ": a symbolic link, not a regular file\n");
    EXPECT_EQ(core::fsutil::read_file(target), "root:x:0:0");
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"conversation.json"});
}
