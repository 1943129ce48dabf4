#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vocora::platform::computer_use::rpc {

// A tool server's answer as text for a voice model: the texts of `content`,
// a note for each screenshot, other items as JSON; at most 8000 bytes.
std::string render_response(const nlohmann::json& message);

// The client of the "computer-use" tool server.
class ComputerUse {
  public:
    // `tool` without the "computer_use_" prefix; the arguments as the model
    // gave them.
    boost::asio::awaitable<std::string> call_tool(std::string tool, nlohmann::json arguments);
};

} // namespace vocora::platform::computer_use::rpc
