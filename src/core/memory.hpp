#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vocora::core::memory {

struct Exchange {
    std::string user;
    std::string assistant;

    bool operator==(const Exchange&) const = default;
};

struct ConversationState {
    std::optional<std::string> last_response_id;
    std::vector<Exchange> exchanges; // oldest first
};

// The conversation memory of one agent build, shared by its brains and saved
// whole to conversation.json after every change.
class ConversationStore {
  public:
    static constexpr std::size_t MAX_EXCHANGES = 60;

    // The file's name in the program folder; the caller finds the folder
    // (settings::data_file), so core depends on nothing above it.
    static constexpr const char* FILE_NAME = "conversation.json";

    // A file that cannot be read (not JSON, empty, unreadable, too long)
    // gives an empty memory, and the first save moves it aside first. A
    // missing file is the empty memory.
    static std::shared_ptr<ConversationStore> load(std::filesystem::path path);

    explicit ConversationStore(std::filesystem::path path, ConversationState state = {})
        : path_(std::move(path)), state_(std::move(state)) {}

    std::optional<std::string> response_id() const;
    void set_response_id(std::optional<std::string> id);
    std::vector<Exchange> exchanges() const;
    // Appends, keeps the newest MAX_EXCHANGES, saves.
    void record(std::string user, std::string assistant);
    void clear();

    // Never fails: an error is one line on standard error and the memory
    // stays as it is.
    void save() const;

    const std::filesystem::path& path() const { return path_; }

  private:
    // Keeps a file that could not be read as
    // conversation.json.unreadable-<UTC time>, once; throws when it stays in the way.
    void move_unreadable_aside() const;

    std::filesystem::path path_;
    mutable std::mutex lock_;
    ConversationState state_;
    // Why the file in place could not be read, until it is moved aside.
    mutable std::optional<std::string> unreadable_;
};

// The file form: pretty-printed, two-space indent, no newline at the end.
std::string to_json_text(const ConversationState& state);
// Throws vocora::Error with the reader's message.
ConversationState from_json_text(const std::string& text);

} // namespace vocora::core::memory
