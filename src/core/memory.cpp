/*
 * Holds the conversation in memory behind a mutex and mirrors it to a JSON file. Loading checks
 * the document field by field and turns a failure into an empty state plus a remembered reason.
 * Each change is made under the lock, which is released before save() takes it again to render the
 * text. The first save after a failed load moves the old file aside before it writes.
 */
#include "core/memory.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"

#include <malloc.h>

#include <ctime>
#include <iostream>

namespace vocora::core::memory {
namespace {

using nlohmann::json;

// Below this, what a load frees is not worth a walk of the heap.
constexpr std::size_t TRIM_AFTER_BYTES = std::size_t{1} << 20;

[[noreturn]] void invalid(const std::string& what, const char* expected, const json& v) {
    throw Error("invalid type for `" + what + "`: expected " + expected + ", found " +
                v.type_name());
}

const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) {
        throw Error(std::string("missing field `") + key + "`");
    }
    return *it;
}

std::string text_field(const json& object, const char* key) {
    const json& v = required(object, key);
    if (!v.is_string()) {
        invalid(key, "a string", v);
    }
    return v.get<std::string>();
}

// The message names the list, not the position of the bad item; a bad field inside an item is
// named by its own key.
Exchange exchange_from(const json& v) {
    if (!v.is_object()) {
        invalid("exchanges", "a list of objects", v);
    }
    return {text_field(v, "user"), text_field(v, "assistant")};
}

// A missing field and an explicit null both mean that there is no id; another type is an error.
std::optional<std::string> response_id_from(const json& doc) {
    auto it = doc.find("last_response_id");
    if (it == doc.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        invalid("last_response_id", "a string or null", *it);
    }
    return it->get<std::string>();
}

void report_save_failure(const std::exception& e) {
    std::cerr << text::terminal_safe("Vocora conversation save failed: " + error::one_line(e))
              << std::endl;
}

} // namespace

// ordered_json keeps the keys as written here, the id before the exchanges.
std::string to_json_text(const ConversationState& state) {
    nlohmann::ordered_json exchanges = nlohmann::ordered_json::array();
    for (const auto& e : state.exchanges) {
        exchanges.push_back({{"user", e.user}, {"assistant", e.assistant}});
    }
    nlohmann::ordered_json doc = {
        {"last_response_id",
         state.last_response_id ? nlohmann::ordered_json(*state.last_response_id) : nullptr},
        {"exchanges", std::move(exchanges)}};
    // With `replace`, ill-formed UTF-8 in a reply becomes U+FFFD; the default handler would throw,
    // and the conversation would not be saved.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Unknown fields are ignored, but "exchanges" must be present, even if empty. No length limit
// applies here: record() cuts a longer list.
ConversationState from_json_text(const std::string& text) {
    json doc = json_read::parse_unique_keys(text);
    if (!doc.is_object()) {
        throw Error(std::string("invalid type: ") + doc.type_name() + ", expected an object");
    }
    ConversationState state;
    state.last_response_id = response_id_from(doc);
    const json& list = required(doc, "exchanges");
    if (!list.is_array()) {
        invalid("exchanges", "a list of objects", list);
    }
    for (const auto& item : list) {
        state.exchanges.push_back(exchange_from(item));
    }
    return state;
}

std::shared_ptr<ConversationStore> ConversationStore::load(std::filesystem::path path) {
    ConversationState state;
    std::optional<std::string> unreadable;
    std::size_t read_bytes = 0;
    try {
        // A link is read through; what is no regular file after it (a FIFO,
        // a folder) is never read or moved: every save refuses it and says so.
        if (fsutil::holds_regular_file(path)) {
            auto text = fsutil::read_file(path);
            read_bytes = text.size();
            state = from_json_text(text);
        }
    } catch (const std::exception& e) {
        state = {};
        // Kept so that the first save knows it must not simply overwrite this file.
        unreadable = error::one_line(e);
    }
    // The file's text and the parsed document are gone by now, so their memory can go back to the
    // system.
    if (read_bytes > TRIM_AFTER_BYTES) {
        ::malloc_trim(0);
    }
    auto store = std::make_shared<ConversationStore>(std::move(path), std::move(state));
    store->unreadable_ = std::move(unreadable);
    return store;
}

std::optional<std::string> ConversationStore::response_id() const {
    std::lock_guard guard(lock_);
    return state_.last_response_id;
}

// The inner block ends the lock before save(), which locks the same mutex; std::mutex is not
// recursive, so holding it would deadlock. record() and clear() do the same.
void ConversationStore::set_response_id(std::optional<std::string> id) {
    {
        std::lock_guard guard(lock_);
        state_.last_response_id = std::move(id);
    }
    save();
}

// Returns a copy made under the lock, so the caller can walk it while others record.
std::vector<Exchange> ConversationStore::exchanges() const {
    std::lock_guard guard(lock_);
    return state_.exchanges;
}

void ConversationStore::record(std::string user, std::string assistant) {
    std::size_t cut = 0;
    {
        std::lock_guard guard(lock_);
        auto& list = state_.exchanges;
        list.push_back({std::move(user), std::move(assistant)});
        // Normally 61 entries give a cut of 1. A loaded file with 100 grows to 101 here, so 41 go
        // and the newest 60 stay.
        cut = list.size() > MAX_EXCHANGES ? list.size() - MAX_EXCHANGES : 0;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    // A file that held more than the newest exchanges has just been cut.
    if (cut > 1) {
        ::malloc_trim(0);
    }
    save();
}

void ConversationStore::clear() {
    {
        std::lock_guard guard(lock_);
        state_ = {};
    }
    save();
}

void ConversationStore::save() const {
    std::string text;
    {
        std::lock_guard guard(lock_);
        text = to_json_text(state_);
    }
    try {
        fsutil::create_dirs(path_.parent_path());
    } catch (const std::exception&) {
        // The write below reports what matters.
    }
    try {
        // Must come before the write, which would otherwise replace the unreadable file. If the
        // move throws, the write is skipped and the file stays as it was.
        move_unreadable_aside();
        fsutil::write_file_atomic(path_, text);
    } catch (const std::exception& e) {
        report_save_failure(e);
    }
}

// Does nothing to the disk when the load went well. If the file has vanished since, there is
// nothing to keep and the reason is just forgotten.
void ConversationStore::move_unreadable_aside() const {
    std::optional<std::string> why;
    {
        std::lock_guard guard(lock_);
        why = unreadable_;
    }
    if (why && fsutil::holds_regular_file(path_)) {
        // Kept beside the file itself, a link's target.
        const auto aside = fsutil::keep_unreadable(fsutil::link_target(path_));
        std::cerr << text::terminal_safe("Vocora conversation memory could not be read (" + *why +
                                         "); kept it as " + aside.string())
                  << std::endl;
    }
    std::lock_guard guard(lock_);
    // Reached only when nothing above threw, so a failed move is tried again at the next save.
    unreadable_.reset();
}

} // namespace vocora::core::memory
