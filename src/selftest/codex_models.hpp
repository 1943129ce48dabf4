#pragma once

#include "codex/protocol.hpp"

#include <boost/asio/awaitable.hpp>

#include <ostream>
#include <string>

namespace vocora::selftest {

// "id (display name) efforts=low,high default=low images=true"
std::string codex_model_line(const codex::CodexModel& model);

// Lists the Codex models through a client of its own, one line each.
boost::asio::awaitable<void> run_codex_models(std::ostream& out);

} // namespace vocora::selftest
