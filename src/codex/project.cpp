/*
 * Turns a spoken project name into a folder by trying three sources in order: a fixed table of
 * spoken forms, the text read as a path, and the best-scoring entry of the developer root. The
 * table and the scan compare normalized text, while the path attempt gets the trimmed original,
 * because normalizing would remove its slashes and dots. Each source yields only what was a
 * directory when checked, and a miss in all three gives nullopt, which leaves the fallback to the
 * caller.
 */
#include "codex/project.hpp"

#include "core/text.hpp"

#include <pwd.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace vocora::codex::project {
namespace {

namespace fs = std::filesystem;

struct Known {
    std::string_view key;
    std::string_view folder;
};

// Keys are compared for equality with the output of normalize_lookup, so they must be written in
// that form: lower case, ASCII letters and digits, single spaces. A key "Korvane-OCR" could not
// match, since that input arrives as "korvane ocr".
constexpr std::array<Known, 5> KNOWN_PROJECTS = {{
    {"korvane", "korvane-ocr"},
    {"korvaneocr", "korvane-ocr"},
    {"korvane ocr", "korvane-ocr"},
    {"vocora", "Vocora"},
    {"voc ora", "Vocora"},
}};

fs::path home() {
    if (const char* value = std::getenv("HOME")) {
        return value;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        return entry->pw_dir;
    }
    return "/";
}

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The parts add up. For the needle "korvane ocr", the name "korvane ocr" gets 100 + 60 + 8 + 8 =
// 176, and the name "korvane" gets 60 for lying inside the needle plus 8 for one word, 68.
int score(const std::string& name, const std::string& needle,
          const std::vector<std::string>& words) {
    int points = 0;
    if (name == needle) {
        points += 100;
    }
    if (name.find(needle) != std::string::npos || needle.find(name) != std::string::npos) {
        points += 60;
    }
    for (const auto& word : words) {
        if (name.find(word) != std::string::npos) {
            points += 8;
        }
    }
    return points;
}

std::optional<fs::path> best_folder(const std::string& needle) {
    const auto root = developer_root();
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error) {
        return std::nullopt;
    }
    const auto words = words_of(needle);
    std::optional<std::pair<fs::path, int>> best;
    // A listing that fails part-way ends there: what was read still counts.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const auto& entry = *entries;
        if (!is_folder(entry.path())) {
            continue;
        }
        const int points =
            score(normalize_lookup(core::text::to_valid_utf8(entry.path().filename().string())),
                  needle, words);
        // On a tie the one listed first stays.
        if (points > 0 && (!best || points > best->second)) {
            best.emplace(entry.path(), points);
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return best->first;
}

// Relative text is refused, since it would depend on the process's working directory. "~name/x" is
// not expanded, so it counts as relative too.
std::optional<fs::path> as_path(const std::string& text) {
    fs::path path;
    if (text == "~") {
        path = home();
    } else if (text.starts_with("~/")) {
        // Both characters of "~/" go: a right-hand side that began with "/" would be absolute and
        // replace the home folder.
        path = home() / text.substr(2);
    } else {
        path = text;
    }
    if (path.is_absolute() && is_folder(path)) {
        return path;
    }
    return std::nullopt;
}

} // namespace

fs::path developer_root() {
    return home() / "Desktop" / "Developer";
}

std::string normalize_lookup(std::string_view text) {
    icu::UnicodeString lower = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless letter, which the ASCII filter below drops.
    lower.toLower(icu::Locale::getRoot());
    std::string out;
    bool gap = false;
    for (int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        i += U16_LENGTH(c);
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            // A gap is only noted here and written before the next kept character, so neither end
            // gets a space: " Korvane--OCR! " becomes "korvane ocr".
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += ' ';
            gap = false;
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::optional<fs::path> resolve_project_cwd(std::string_view spoken) {
    const std::string trimmed(core::text::trim(spoken));
    if (trimmed.empty()) {
        return std::nullopt;
    }
    const auto key = normalize_lookup(trimmed);
    for (const auto& known : KNOWN_PROJECTS) {
        if (known.key == key) {
            if (auto folder = developer_root() / known.folder; is_folder(folder)) {
                return folder;
            }
            // A known name whose folder is missing still goes on to the path attempt and the scan.
            break;
        }
    }
    if (auto path = as_path(trimmed)) {
        return path;
    }
    return best_folder(key);
}

} // namespace vocora::codex::project
