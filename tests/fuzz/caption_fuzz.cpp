// Caption markup: any reply text parses into words on lines, and on short
// texts into the words that the markup's regular expression gives.
#include "core/text.hpp"
#include "fuzz.hpp"
#include "ui/caption.hpp"

#include <regex>

using namespace vocora;

namespace {

// std::regex recurses once per byte inside a mark, so it is asked only
// about texts far too short to reach the stack's end.
constexpr std::size_t REGEX_LIMIT = 2000;

// Each word as its style letter and text: p plain or bullet, b bold,
// i italic, m code.
std::string word_list(const std::vector<ui::Word>& words) {
    std::string out;
    for (const auto& w : words) {
        out += w.bold ? 'b' : w.italic ? 'i' : w.mono ? 'm' : 'p';
        out += w.text;
        out += '\n';
    }
    return out;
}

void add(std::string& out, std::string_view text, char style) {
    for (const auto& piece : core::text::split_white_space(text)) {
        out += style + piece + '\n';
    }
}

std::string words_by_regex(std::string_view text) {
    static const std::regex pattern(R"(\*\*[^*]+\*\*|\*[^*]+\*|`[^`]+`)");
    std::string out;
    std::size_t from = 0;
    while (from <= text.size()) {
        const auto end = std::min(text.find('\n', from), text.size());
        std::string_view line = text.substr(from, end - from);
        from = end + 1;
        if (line.starts_with("- ")) {
            out += "p\u2013\n";
            line.remove_prefix(2);
        }
        std::size_t done = 0;
        for (auto it = std::cregex_iterator(line.data(), line.data() + line.size(), pattern);
             it != std::cregex_iterator(); ++it) {
            const auto at = static_cast<std::size_t>(it->position());
            const auto match = line.substr(at, static_cast<std::size_t>(it->length()));
            add(out, line.substr(done, at - done), 'p');
            if (match.size() >= 4 && match.starts_with("**") && match.ends_with("**")) {
                add(out, match.substr(2, match.size() - 4), 'b');
            } else {
                add(out, match.substr(1, match.size() - 2), match[0] == '*' ? 'i' : 'm');
            }
            done = at + match.size();
        }
        add(out, line.substr(done), 'p');
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    const auto caption = ui::Caption::parse(text, 0.0f);
    std::size_t indexed = 0;
    for (const auto& line : caption.lines) {
        fuzz::require(!line.empty(), "no empty line kept");
        for (auto i : line) {
            fuzz::require(i == indexed++, "words indexed in order");
        }
    }
    fuzz::require(indexed == caption.words.size(), "every word on a line");
    if (size <= REGEX_LIMIT) {
        fuzz::require(word_list(caption.words) == words_by_regex(text),
                      "the words the regular expression gives");
    }
    return 0;
}
