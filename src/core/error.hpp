#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vocora {

// One failure message. Causes hang below it as nested exceptions, the way
// std::throw_with_nested builds them, so a chain reads outermost first.
class Error : public std::runtime_error {
  public:
    explicit Error(std::string message) : std::runtime_error(std::move(message)) {}
};

// Rethrows the exception being handled with `context` wrapped around it.
// Call only from inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs `body`; any exception it throws leaves wrapped in `context`.
template <typename F>
decltype(auto) with_context(std::string context, F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        rethrow_with_context(std::move(context));
    }
}

namespace error {

// The messages of the chain, outermost first.
std::vector<std::string> chain(const std::exception& e);
std::vector<std::string> chain(std::exception_ptr e);

// "outer: cause: root".
std::string one_line(const std::exception& e);
std::string one_line(std::exception_ptr e);

std::string outermost(const std::exception& e);
std::string outermost(std::exception_ptr e);
std::string innermost(const std::exception& e);
std::string innermost(std::exception_ptr e);

// What main prints before exiting with status 1:
//   Error: outer
//
//   Caused by:
//       cause
// With several causes each is numbered ("    0: first"). Each message is
// terminal_safe, as it goes to a terminal.
std::string report(const std::exception& e);
std::string report(std::exception_ptr e);

// Whether the error or any of its causes is a `T`.
template <typename T>
bool caused_by(std::exception_ptr e) {
    while (e) {
        try {
            std::rethrow_exception(e);
        } catch (const T&) {
            return true;
        } catch (const std::nested_exception& nested) {
            e = nested.nested_ptr();
        } catch (...) {
            return false;
        }
    }
    return false;
}

} // namespace error
} // namespace vocora
