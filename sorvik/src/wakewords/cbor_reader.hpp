#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::cbor {

// One header-level event of the CBOR stream.
struct Event {
    enum class Kind {
        Uint,
        Negint,
        Bytes,
        BytesStart,
        Text,
        TextStart,
        Array,
        IndefArray,
        Map,
        IndefMap,
        Tag,
        Float,
        Undefined,
        Null,
        Bool,
        Break,
    };
    Kind kind = Kind::Null;
    std::uint64_t uint = 0;
    double real = 0.0;
    bool boolean = false;
    std::string_view data;
};

const char* kind_name(Event::Kind kind);

// A pull reader over libcbor's streaming decoder for one in-memory item.
// Every failure throws sorvik::Error naming the reason; nothing is allocated
// from a length field before its bytes are known to be there.
class Reader {
  public:
    explicit Reader(std::string_view input) : input_(input) {}

    // The next event, tags skipped.
    Event next();
    // Skips the value that begins with `first`, whatever it is.
    void skip(const Event& first);

    // Calls `entry` for every key of a map whose header is `first`; `entry`
    // must consume the value.
    void read_map(const Event& first, const std::function<void(const std::string&)>& entry,
                  std::size_t max_key = std::string::npos);
    // Calls `element` once per element of an array whose header is `first`.
    void read_array(const Event& first, const std::function<void()>& element);
    // A text string (definite or chunked) whose header is `first`.
    std::string read_text(const Event& first);
    // A byte string (definite or chunked) whose header is `first`.
    std::string read_bytes(const Event& first);

  private:
    Event raw_next();
    void enter();
    void leave() { --depth_; }
    std::string read_chunks(Event::Kind chunk);

    std::string_view input_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

} // namespace sorvik::cbor
