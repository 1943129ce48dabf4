#include "core/memory.hpp"

#include "core/fsutil.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>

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
              "Vocora conversation save failed: Not a directory\n");
    EXPECT_EQ(store.exchanges().size(), 1u);
}
