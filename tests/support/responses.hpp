#pragma once

#include "support/fake_service.hpp"

#include <nlohmann/json.hpp>

#include <string>

// Responses API replies as the service sends them: objects with the members
// the openai SDK's `Response` and its output items require, but for its
// `output_text`, which the SDK makes itself and the service never sends.
namespace vocora::test::responses {

inline nlohmann::json output_text(const std::string& text) {
    return {{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}};
}

inline nlohmann::json refusal(const std::string& text) {
    return {{"type", "refusal"}, {"refusal", text}};
}

inline nlohmann::json message(nlohmann::json content, const std::string& id = "msg_1") {
    return {{"type", "message"},
            {"id", id},
            {"role", "assistant"},
            {"status", "completed"},
            {"content", std::move(content)}};
}

// A reasoning item with its summary and its reasoning text, neither of
// which is ever the reply.
inline nlohmann::json reasoning(const std::string& summary, const std::string& text) {
    return {{"type", "reasoning"},
            {"id", "rs_1"},
            {"summary", {{{"type", "summary_text"}, {"text", summary}}}},
            {"content", {{{"type", "reasoning_text"}, {"text", text}}}}};
}

inline nlohmann::json function_call(const std::string& call_id, const std::string& name,
                                    const std::string& arguments = "{}") {
    return {{"type", "function_call"}, {"id", "fc_" + call_id},
            {"call_id", call_id},      {"name", name},
            {"arguments", arguments},  {"status", "completed"}};
}

// `status` "completed", "incomplete" or "failed"; set `incomplete_details`
// or `error` on the result for the last two.
inline nlohmann::json response(const std::string& id, nlohmann::json output,
                               const std::string& status = "completed") {
    return {{"id", id},
            {"object", "response"},
            {"created_at", 1767225600},
            {"status", status},
            {"model", "gpt-5.4-mini"},
            {"output", std::move(output)},
            {"error", nullptr},
            {"incomplete_details", nullptr},
            {"instructions", nullptr},
            {"metadata", nullptr},
            {"parallel_tool_calls", true},
            {"temperature", nullptr},
            {"tool_choice", "auto"},
            {"tools", nlohmann::json::array()},
            {"top_p", nullptr},
            {"access_programs", nullptr}};
}

// A completed response whose reply is `text`.
inline HttpReply text_reply(const std::string& id, const std::string& text) {
    return HttpReply::json(response(id, {message({output_text(text)})}));
}

} // namespace vocora::test::responses
