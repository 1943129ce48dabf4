/*
 * Turns an exception and the causes nested in it into text. A recursive walk gathers the messages
 * into a list, outermost first, and the joined line, the innermost message and the printed report
 * are all built from that list. The overloads taking an exception_ptr rethrow it to reach the
 * exception, then run the reference version.
 */
#include "core/error.hpp"

#include "core/text.hpp"

#include <sstream>

namespace vocora {

void rethrow_with_context(std::string context) {
    std::throw_with_nested(Error(std::move(context)));
}

namespace error {
namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
    out.emplace_back(e.what());
    try {
        // Returns quietly when `e` has nothing nested, which ends the recursion. A cause that is
        // no std::exception has no message to read, so it closes the list as "unknown error".
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect(inner, out);
    } catch (...) {
        out.emplace_back("unknown error");
    }
}

// A null `p` and an exception not derived from std::exception both reach the last line, so `f`
// gets an Error to work on either way.
template <typename F>
auto with_exception(std::exception_ptr p, F&& f) {
    try {
        if (p) {
            std::rethrow_exception(p);
        }
    } catch (const std::exception& e) {
        return f(e);
    } catch (...) {
    }
    return f(Error("unknown error"));
}

} // namespace

std::vector<std::string> chain(const std::exception& e) {
    std::vector<std::string> out;
    collect(e, out);
    return out;
}

std::vector<std::string> chain(std::exception_ptr e) {
    return with_exception(e, [](const std::exception& x) { return chain(x); });
}

std::string one_line(const std::exception& e) {
    std::string line;
    for (const auto& message : chain(e)) {
        if (!line.empty()) {
            line += ": ";
        }
        line += message;
    }
    return line;
}

std::string one_line(std::exception_ptr e) {
    return with_exception(e, [](const std::exception& x) { return one_line(x); });
}

std::string outermost(const std::exception& e) {
    return e.what();
}

std::string outermost(std::exception_ptr e) {
    return with_exception(e, [](const std::exception& x) { return outermost(x); });
}

std::string innermost(const std::exception& e) {
    // collect adds a message before anything else, so the list is not empty here.
    return chain(e).back();
}

std::string innermost(std::exception_ptr e) {
    return with_exception(e, [](const std::exception& x) { return innermost(x); });
}

std::string report(const std::exception& e) {
    auto messages = chain(e);
    // A message may quote a peer; only the report's own line breaks stay.
    for (auto& message : messages) {
        message = core::text::terminal_safe(message);
    }
    std::ostringstream out;
    out << "Error: " << messages.front();
    if (messages.size() > 1) {
        out << "\n\nCaused by:";
        for (std::size_t i = 1; i < messages.size(); ++i) {
            out << "\n    ";
            // Numbers start at 0 for the first cause: messages[1] is printed as "0: ".
            if (messages.size() > 2) {
                out << (i - 1) << ": ";
            }
            out << messages[i];
        }
    }
    return out.str();
}

std::string report(std::exception_ptr e) {
    return with_exception(e, [](const std::exception& x) { return report(x); });
}

} // namespace error
} // namespace vocora
