#include "core/json_read.hpp"

#include "core/error.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vocora::core::json_read {
namespace {

using nlohmann::json;

// Builds the tree as it is read, behind a depth check (and, for our files, a
// duplicate-key check). Each value goes straight into its open container, so
// the time is linear in the text. nlohmann's parse callback would see the
// depth too, but after each object it scans the whole enclosing array for
// discarded members: quadratic in the elements, minutes for a few megabytes
// of `{}`.
template <typename Json>
class Reader final : public nlohmann::json_sax<Json> {
    using json = Json;
    using Sax = nlohmann::json_sax<Json>;
    using typename Sax::binary_t;
    using typename Sax::number_float_t;
    using typename Sax::number_integer_t;
    using typename Sax::number_unsigned_t;
    using typename Sax::string_t;

  public:
    Reader(json& result, bool unique_keys) : result_(result), unique_keys_(unique_keys) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(std::move(value)); }

    bool start_object(std::size_t) override { return open(json::value_t::object); }
    bool key(string_t& key) override {
        json& object = *open_.back();
        // The object holds every key read so far, so a second one is already in it.
        if (unique_keys_ && object.contains(key)) {
            throw Error("duplicate field `" + key + "`");
        }
        member_ = &object[std::move(key)];
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::value_t::array); }
    bool end_array() override { return close(); }

    // nlohmann's own message, the same json::parse gives.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::json::exception& error) override {
        throw Error(error.what());
    }

  private:
    // Puts `value` where the text has it: the whole document, the next
    // element of the open array or the member of the last key.
    json* place(json value) {
        if (open_.empty()) {
            result_ = std::move(value);
            return &result_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.emplace_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(typename json::value_t type) {
        if (open_.size() == static_cast<std::size_t>(MAX_DEPTH)) {
            throw Error("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
        }
        open_.push_back(place(type));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& result_;
    bool unique_keys_;
    // The containers still open, outermost first. An array's element stays
    // where it is while it is open: nothing is added after it until it closes.
    std::vector<json*> open_;
    json* member_ = nullptr;
};

template <typename Json>
Json read(std::string_view text, bool unique_keys) {
    Json result;
    Reader<Json> reader(result, unique_keys);
    Json::sax_parse(text.begin(), text.end(), &reader);
    return result;
}

} // namespace

json parse(std::string_view text) {
    try {
        return read<json>(text, false);
    } catch (const Error& e) {
        throw MalformedJson(e.what());
    }
}

json parse_unique_keys(std::string_view text) {
    return read<json>(text, true);
}

nlohmann::ordered_json parse_unique_keys_ordered(std::string_view text) {
    return read<nlohmann::ordered_json>(text, true);
}

} // namespace vocora::core::json_read
