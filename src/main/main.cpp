/*
 * Sets up X11 and signal handling for the process, then runs the program's main coroutine on a
 * single-threaded event loop and returns its result as the exit status. co_spawn only queues the
 * coroutine; its work begins inside io->run().
 */
#include "app/startup.hpp"
#include "core/child.hpp"
#include "core/error.hpp"
#include "platform/signals.hpp"
#include "platform/x11.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    // The hotkey thread and the overlay each hold their own Display connection.
    vocora::platform::x11::initialise();
    vocora::platform::ignore_broken_pipes();
    vocora::platform::end_children_on_signals();
    std::unique_ptr<boost::asio::io_context> io;
    try {
        // The hint of 1 promises that a single thread runs the loop, here the main one.
        io = std::make_unique<boost::asio::io_context>(1);
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
        std::abort();
    }
    std::vector<std::string> args(argv, argv + argc);
    vocora::platform::x11::LossWatch lost_display(*io);
    int status = 1;
    // The completion handler runs inside io->run(), so the locals it captures by reference are
    // still alive. An exception that leaves the coroutine is printed here and becomes status 1.
    boost::asio::co_spawn(*io, vocora::startup::main_body(std::move(args)),
                          [&](std::exception_ptr error, int code) {
                              if (error) {
                                  std::cerr << vocora::error::report(error) << std::endl;
                                  status = 1;
                              } else {
                                  status = code;
                              }
                              lost_display.stop();
                          });
    io->run();
    // Quit or a fatal error: no tool command or app-server outlives us.
    vocora::core::child::end_watched_groups();
    return status;
}
