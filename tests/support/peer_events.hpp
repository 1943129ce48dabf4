#pragma once

#include "support/fake_service.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vocora::test {

// An OpenAI realtime server event of `type` with `members`, completed with
// what the SDK's type requires and a case leaves out (the event's id, the
// ids and indexes of the item, response and content part it belongs to, an
// empty session or response), so the fakes send events the SDK would
// accept. Members a case gives are kept as given.
nlohmann::json realtime_event(const std::string& type,
                              nlohmann::json members = nlohmann::json::object());
// The same as one step of a WebSocket script.
WsStep realtime_step(const std::string& type, nlohmann::json members = nlohmann::json::object());

// An OpenAI error body (Responses replies: support/responses.hpp).
nlohmann::json openai_error(const std::string& message,
                            const std::string& type = "invalid_request_error");

// A Mistral realtime transcription event, completed as realtime_event does
// for the SDK's schema of its type.
nlohmann::json mistral_event(const std::string& type,
                             nlohmann::json members = nlohmann::json::object());
WsStep mistral_step(const std::string& type, nlohmann::json members = nlohmann::json::object());
// A Mistral chat completion whose one choice is `message`.
nlohmann::json mistral_chat(nlohmann::json message);
// A Mistral transcription reply of `text` (with the members given).
nlohmann::json mistral_transcription(nlohmann::json members);

} // namespace vocora::test
