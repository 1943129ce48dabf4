#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <ostream>
#include <string_view>

namespace vocora::selftest {

// The lines that hold " tab (" once their leading white space is gone.
std::size_t count_computer_use_tabs(std::string_view text);

// Lists the apps through Computer Use.
boost::asio::awaitable<void> run_computer_use(std::ostream& out);
// Opens a Chrome tab by pressing cmd+t through Computer Use.
boost::asio::awaitable<void> run_computer_use_action(std::ostream& out);

} // namespace vocora::selftest
