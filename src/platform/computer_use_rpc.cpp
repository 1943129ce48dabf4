/*
 * Flattens a tool server's JSON reply into bounded text that a voice model can read. Rendering
 * looks at the shape of `result` and of its content items, and falls back to raw JSON when they
 * give no visible text.
 */
#include "platform/computer_use_rpc.hpp"

#include "core/error.hpp"
#include "core/text.hpp"

namespace vocora::platform::computer_use::rpc {
namespace {

constexpr std::size_t RESULT_BYTES = 8000;

} // namespace

std::string render_response(const nlohmann::json& message) {
    const auto result = message.is_object() ? message.find("result") : message.end();
    if (!message.is_object() || result == message.end()) {
        throw Error("Computer Use response missing result");
    }
    std::string out;
    const auto content = result->is_object() ? result->find("content") : result->end();
    if (result->is_object() && content != result->end() && content->is_array()) {
        for (const auto& item : *content) {
            const auto text = item.is_object() ? item.find("text") : item.end();
            // A string `text` wins over the item's type, so an image item that has one is rendered
            // as that text.
            if (item.is_object() && text != item.end() && text->is_string()) {
                out += text->get_ref<const std::string&>();
            } else if (item.is_object() && item.value("type", nlohmann::json()) == "image") {
                out += "[Computer Use screenshot omitted from voice-brain tool output]";
            } else {
                out += item.dump();
            }
            out += '\n';
        }
    }
    // For example, a result of {"content":[]} leaves nothing here and is returned as that JSON. A
    // screenshot's note counts as text, which keeps image data out of this fallback.
    if (core::text::trim(out).empty()) {
        out = result->dump();
    }
    // Cut first and trimmed after, so blanks left at the cut go too.
    return std::string(core::text::trim(core::text::truncate_output(out, RESULT_BYTES)));
}

boost::asio::awaitable<std::string> ComputerUse::call_tool(std::string, nlohmann::json) {
    // The session over a second app-server child is not built yet.
    throw Error("the Computer Use session is not built yet");
    co_return "";
}

} // namespace vocora::platform::computer_use::rpc
