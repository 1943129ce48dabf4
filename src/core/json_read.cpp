#include "core/json_read.hpp"

#include "core/error.hpp"

#include <set>
#include <string>
#include <vector>

namespace vocora::core::json_read {
namespace {

using nlohmann::json;

// nlohmann's own tree builder behind a depth check (and, for our files, a
// duplicate-key check). Its parse callback would see the depth too, but
// after each object it scans the whole enclosing array for discarded
// members: quadratic in the elements, minutes for a few megabytes of `{}`.
class Reader {
  public:
    Reader(json& result, bool unique_keys) : build_(result, true), unique_keys_(unique_keys) {}

    bool null() { return build_.null(); }
    bool boolean(bool value) { return build_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return build_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return build_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const std::string& text) {
        return build_.number_float(value, text);
    }
    bool string(std::string& value) { return build_.string(value); }
    bool binary(json::binary_t& value) { return build_.binary(value); }

    bool start_object(std::size_t size) {
        enter();
        if (unique_keys_) {
            open_objects_.emplace_back();
        }
        return build_.start_object(size);
    }
    bool key(std::string& key) {
        if (unique_keys_ && !open_objects_.back().insert(key).second) {
            throw Error("duplicate field `" + key + "`");
        }
        return build_.key(key);
    }
    bool end_object() {
        --depth_;
        if (unique_keys_) {
            open_objects_.pop_back();
        }
        return build_.end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        return build_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return build_.end_array();
    }

    // Throws nlohmann's parse error, the same json::parse gives.
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return build_.parse_error(position, token, error);
    }

  private:
    void enter() {
        if (depth_ == MAX_DEPTH) {
            throw Error("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
        }
        ++depth_;
    }

    nlohmann::detail::json_sax_dom_parser<json> build_;
    bool unique_keys_;
    int depth_ = 0;
    std::vector<std::set<std::string>> open_objects_;
};

json read(std::string_view text, bool unique_keys) {
    json result;
    Reader reader(result, unique_keys);
    try {
        json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const json::exception& e) {
        throw Error(e.what());
    }
    return result;
}

} // namespace

json parse(std::string_view text) {
    try {
        return read(text, false);
    } catch (const Error& e) {
        throw MalformedJson(e.what());
    }
}

json parse_unique_keys(std::string_view text) {
    return read(text, true);
}

} // namespace vocora::core::json_read
