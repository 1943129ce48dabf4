#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocora::test {

// Sets (or, with none, unsets) one environment variable for the life of the
// object and puts the old value back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The four variables that may hold an API key, each set to a value of its
// own for the life of the object.
class ApiKeysSet {
  public:
    ApiKeysSet();
    // Whether `text` holds any of the names or the values.
    static bool mentioned_in(std::string_view text);

  private:
    std::vector<std::unique_ptr<ScopedEnv>> set_;
};

} // namespace vocora::test
