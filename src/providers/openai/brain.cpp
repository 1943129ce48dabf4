/*
 * Runs one user turn against the Responses API, including the tool calls the model asks for. Each
 * entry point builds an input and hands it to run_turn, which guards the stored response id while
 * turn_loop alternates between exchange and run_calls until a response has no calls. The service
 * keeps the conversation and the store keeps the id that continues it, so each request carries
 * only new input. The exchange is recorded in the store only when the turn ends with a text.
 */
#include "providers/openai/brain.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "net/hosts.hpp"
#include "providers/openai/toolcall.hpp"
#include "providers/reply_body.hpp"
#include "providers/reply_status.hpp"

#include <boost/asio/this_coro.hpp>

#include <iostream>

namespace vocora::providers::openai::brain {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Requests after this many tool passes refuse further calls.
constexpr int WRAP_UP_AFTER = 15;
// Calls still coming after the two wrap-up requests fail the turn.
constexpr int MAX_PASSES = 17;

// Puts the chain back where the turn found it unless the turn succeeded: a
// failure, and a turn dropped half-way (the user cancelled), must not leave
// the id of a response whose calls never got their outputs.
class ChainRestore {
  public:
    ChainRestore(core::memory::ConversationStore& store)
        : store_(store), start_(store.response_id()) {}
    // Runs on an exception and also when the suspended coroutine is destroyed, which no catch
    // block would see.
    ~ChainRestore() {
        if (!kept_) {
            store_.set_response_id(start_);
        }
    }
    void keep() { kept_ = true; }

  private:
    core::memory::ConversationStore& store_;
    std::optional<std::string> start_;
    bool kept_ = false;
};

constexpr const char* REPLY_TEXT = "OpenAI reply text";

// The pointer leads into `object`, so that must outlive it. A missing key, a non-string value and
// a non-object all give null.
const std::string* text_member(const json& object, const char* key) {
    auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                       : nullptr;
}

// The texts of every part of `type` in the response's message items, in
// order. Other items (reasoning above all) are never read.
std::string message_parts(const json& response, std::string_view type, const char* key) {
    core::text::PeerText out(REPLY_TEXT);
    const auto output = response.is_object() ? response.find("output") : response.end();
    if (output == response.end() || !output->is_array()) {
        return out.take();
    }
    for (const auto& item : *output) {
        const auto* item_type = text_member(item, "type");
        const auto content = item.is_object() ? item.find("content") : item.end();
        if (!item_type || *item_type != "message" || content == item.end() ||
            !content->is_array()) {
            continue;
        }
        for (const auto& part : *content) {
            const auto* part_type = text_member(part, "type");
            if (part_type && *part_type == type) {
                if (const auto* text = text_member(part, key)) {
                    out.append(*text);
                }
            }
        }
    }
    return out.take();
}

const json& member_or_null(const json& object, const char* key) {
    // A lasting null value lets the function return a reference in every case; text_member then
    // finds nothing in it.
    static const json none;
    const auto found = object.is_object() ? object.find(key) : object.end();
    return found != object.end() ? *found : none;
}

std::string trimmed_text(const json& object, const char* key) {
    const auto* text = text_member(object, key);
    return text ? std::string(core::text::trim(*text)) : std::string();
}

// A response the service ended as failed: its own message (else its code)
// under "OpenAI response failed", so the failure reply says it.
[[noreturn]] void fail_with(const json& error) {
    auto said = trimmed_text(error, "message");
    if (said.empty()) {
        said = trimmed_text(error, "code");
    }
    if (said.empty()) {
        throw Error("OpenAI response failed");
    }
    // Thrown and caught at once so that the service's message becomes the inner error and the
    // context goes around it.
    try {
        throw Error(std::move(said));
    } catch (...) {
        rethrow_with_context("OpenAI response failed");
    }
}

} // namespace

std::string reply_text(const json& response) {
    // The SDK's `output_text`: any the body itself carries is replaced.
    auto text = std::string(core::text::trim(message_parts(response, "output_text", "text")));
    // A refusal is used only when there is no output text, so it reaches the user as the reply and
    // the turn does not fail as empty.
    if (text.empty()) {
        text = std::string(core::text::trim(message_parts(response, "refusal", "refusal")));
    }
    return text;
}

OpenAiBrain::OpenAiBrain(std::string api_key, std::string model, std::string reasoning_effort,
                         std::string service_tier, std::string instructions,
                         std::shared_ptr<core::memory::ConversationStore> store,
                         std::shared_ptr<Toolbox> toolbox)
    : api_key_(std::move(api_key)), model_(std::move(model)),
      reasoning_effort_(std::move(reasoning_effort)), service_tier_(std::move(service_tier)),
      instructions_(std::move(instructions)), store_(std::move(store)),
      toolbox_(std::move(toolbox)) {}

asio::awaitable<std::string> OpenAiBrain::reply(std::string_view text) {
    co_return co_await run_turn(json(text), std::string(text));
}

asio::awaitable<std::string> OpenAiBrain::reply_with_image(std::string_view text,
                                                           std::vector<std::uint8_t> jpeg) {
    const json content =
        json::array({{{"type", "input_text"}, {"text", text}},
                     {{"type", "input_image"},
                      {"image_url", "data:image/jpeg;base64," + core::base64::encode(jpeg)}}});
    // An image turn needs a message list, where a text turn sends a bare string. Memory gets a
    // marker in place of the picture.
    json input = json::array({{{"role", "user"}, {"content", content}}});
    co_return co_await run_turn(std::move(input), std::string(text) + " [attached a screenshot]");
}

asio::awaitable<void> OpenAiBrain::forget() {
    store_->clear();
    co_return;
}

json OpenAiBrain::request_body(const json& input, const std::optional<std::string>& previous,
                               bool wrap_up) const {
    // "store" must stay true, since a later request can name this response as its previous one
    // only if the service kept it. The instructions go along each time because they are not
    // carried over from the previous response.
    json body{{"model", model_},
              {"instructions", instructions_},
              {"input", input},
              {"store", true},
              {"truncation", "auto"}};
    if (previous) {
        body["previous_response_id"] = *previous;
    }
    if (!reasoning_effort_.empty()) {
        body["reasoning"] = {{"effort", reasoning_effort_}};
    }
    if (!service_tier_.empty()) {
        body["service_tier"] = service_tier_;
    }
    if (toolbox_) {
        json tools = json::array();
        for (const auto& spec : toolbox_->specs()) {
            tools.push_back(toolcall::function_tool(spec));
        }
        body["tools"] = std::move(tools);
        // The tools stay listed in a wrap-up request and only calling them is switched off.
        // Without a toolbox there is nothing to switch off, so neither field is sent.
        if (wrap_up) {
            body["tool_choice"] = "none";
        }
    }
    return body;
}

asio::awaitable<std::string> OpenAiBrain::run_turn(json input, std::string memory_user) {
    ChainRestore restore(*store_);
    auto reply = co_await turn_loop(std::move(input), memory_user);
    // Reached only when turn_loop returned a reply; any exception skips it and the old id comes
    // back.
    restore.keep();
    co_return reply;
}

asio::awaitable<std::string> OpenAiBrain::turn_loop(json input, const std::string& memory_user) {
    for (int passes = 0;;) {
        // `passes` counts the responses that asked for tools. Requests at 0 to 15 passes may call
        // tools, those at 16 and 17 may not; if the response at 17 still has calls, the count
        // becomes 18 and the turn fails. A turn thus makes at most 18 exchanges.
        const auto response = co_await exchange(input, passes > WRAP_UP_AFTER);
        const auto* id = text_member(response, "id");
        // Set before the status is checked, because the next exchange of this loop reads it from
        // the store. If the turn fails later, ChainRestore takes it back.
        store_->set_response_id(id ? std::optional<std::string>(*id) : std::nullopt);
        const auto* status = text_member(response, "status");
        if (status && *status == "failed") {
            fail_with(member_or_null(response, "error"));
        }
        // Calls come before text: any text beside them is not used, and the turn goes on with
        // their outputs.
        if (!toolcall::function_calls(response).empty()) {
            if (++passes > MAX_PASSES) {
                throw Error("tool calls continued past the wrap-up request");
            }
            // Only the tool outputs are sent next; the question and the calls are reached through
            // the stored response id.
            input = co_await run_calls(response);
            continue;
        }
        auto reply = reply_text(response);
        if (status && *status == "incomplete") {
            // What came is the reply; the line says it is not all there was.
            const auto line = cut_short_line(
                "OpenAI reply",
                trimmed_text(member_or_null(response, "incomplete_details"), "reason"));
            // With some text the turn succeeds and the line is only logged; with none the same
            // line becomes the error.
            if (reply.empty()) {
                throw Error(line);
            }
            std::cerr << line << std::endl;
        }
        if (reply.empty()) {
            throw Error("OpenAI response had no text");
        }
        store_->record(memory_user, reply);
        co_return reply;
    }
}

asio::awaitable<json> OpenAiBrain::run_calls(const json& response) {
    if (!toolbox_) {
        throw Error("model called a tool but no toolbox is configured");
    }
    json outputs = json::array();
    // Each call gets exactly one output under its call_id, in order, whether it ran, failed or had
    // unusable arguments, because the service expects an answer to every call before it continues.
    for (const auto& call : toolcall::function_calls(response)) {
        // The tool is not run; the model is told its arguments were invalid and can call again in
        // a later pass.
        if (!call.arguments) {
            outputs.push_back(toolcall::call_output(call.call_id, toolcall::INVALID_ARGUMENTS));
            continue;
        }
        std::string output;
        // The exception is kept for later because the cancellation state is read with co_await,
        // which a catch handler does not allow.
        std::exception_ptr failure;
        try {
            output = co_await toolbox_->run(call.name, *call.arguments);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A tool stopped by the user's cancel is no tool error to report.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                std::rethrow_exception(failure);
            }
            // The failure goes to the model as the tool's output, so one broken tool does not end
            // the turn.
            output = "tool error: " + error::one_line(failure);
        }
        outputs.push_back(toolcall::call_output(call.call_id, output));
    }
    co_return outputs;
}

asio::awaitable<json> OpenAiBrain::exchange(const json& input, bool wrap_up) {
    const auto previous = store_->response_id();
    std::optional<long> rejected;
    std::string body;
    try {
        body = co_await send(request_body(input, previous, wrap_up));
    } catch (const net::HttpStatusError& e) {
        // Without a previous id there is no chain to give up, so the error passes to the caller.
        // Errors other than an HTTP status are not caught here and are not retried.
        if (!previous) {
            throw;
        }
        // Only noted here, since the second send needs a co_await outside the handler.
        rejected = e.status();
    }
    if (rejected) {
        const auto phrase = net::reason_phrase(*rejected);
        std::cerr << "OpenAI rejected previous_response_id (" << *rejected
                  << (phrase.empty() ? "" : " ") << phrase << "); starting a fresh chain"
                  << std::endl;
        // The rejected id is dropped before the second request, which is sent once and without it.
        // If that fails too, its error ends the turn and ChainRestore puts back the id from the
        // turn's start.
        store_->set_response_id(std::nullopt);
        body = co_await send(request_body(input, std::nullopt, wrap_up));
    }
    co_return decode_reply(body);
}

asio::awaitable<std::string> OpenAiBrain::send(json body) const {
    net::HttpsRequest request;
    request.url = "https://" + net::openai_host() + "/v1/responses";
    request.bearer = api_key_;
    request.json = std::move(body);
    // The flex tier answers slowly by design, often after a long silence.
    if (service_tier_ == "flex") {
        request.patience = net::Patience::slow();
    }
    co_return (co_await client_.send(std::move(request))).body;
}

} // namespace vocora::providers::openai::brain
