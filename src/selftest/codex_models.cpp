/*
 * Fetches the list of Codex models in a coroutine, formats each as one line of id, efforts,
 * default and image support, and prints it through the terminal filter; a failure surfaces as an
 * exception, so the closing ok line means the whole list was printed.
 */
#include "selftest/codex_models.hpp"

#include "codex/client.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace vocora::selftest {

std::string codex_model_line(const codex::CodexModel& model) {
    std::string efforts;
    const auto& supported = model.supported_reasoning_efforts;
    for (std::size_t i = 0; i < supported.size(); ++i) {
        // By position: an empty effort still takes its place.
        efforts += (i == 0 ? "" : ",") + supported[i];
    }
    return model.id + " (" + model.display_name + ") efforts=" + efforts +
           " default=" + model.default_reasoning_effort +
           " images=" + (model.supports_image ? "true" : "false");
}

boost::asio::awaitable<void> run_codex_models(std::ostream& out) {
    const auto models = co_await codex::list_models();
    // An empty list counts as a failure, since the loop below would otherwise print nothing and
    // still report ok.
    if (models.empty()) {
        throw Error("Codex returned no models");
    }
    for (const auto& model : models) {
        out << core::text::terminal_safe("codex model: " + codex_model_line(model)) << std::endl;
    }
    out << "codex-models self-test: ok" << std::endl;
}

} // namespace vocora::selftest
