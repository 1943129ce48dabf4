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

} // namespace vocora::test
