/*
 * Changes environment variables for the length of a scope. A ScopedEnv reads the current value
 * before it writes the new one, and its destructor puts the saved value back, or unsets the
 * variable when there was none. ApiKeysSet holds one such object for each key name, and
 * mentioned_in derives the same values from the names again to search a text for them.
 */
#include "support/env.hpp"

#include <cstdlib>

namespace vocora::test {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied into a string before put runs, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name_.c_str())) {
        old_ = old;
    }
    put(name_, value);
}

ScopedEnv::~ScopedEnv() {
    put(name_, old_);
}

} // namespace vocora::test

namespace vocora::test {
namespace {

const std::vector<std::string> KEY_VARIABLES{"VOCORA_OPENAI_API_KEY", "OPENAI_API_KEY",
                                             "VOCORA_MISTRAL_API_KEY", "MISTRAL_API_KEY"};

std::string value_of(const std::string& name) {
    return "sk-secret-of-" + name;
}

} // namespace

ApiKeysSet::ApiKeysSet() {
    for (const auto& name : KEY_VARIABLES) {
        set_.push_back(std::make_unique<ScopedEnv>(name, value_of(name)));
    }
}

bool ApiKeysSet::mentioned_in(std::string_view text) {
    for (const auto& name : KEY_VARIABLES) {
        if (text.find(name) != std::string_view::npos ||
            text.find(value_of(name)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

} // namespace vocora::test
