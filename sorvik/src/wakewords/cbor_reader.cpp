/*
 * Pulls CBOR items out of a byte buffer one at a time and offers helpers that read or skip whole
 * strings, arrays and maps. libcbor decodes the item at pos_ and calls back into functions that
 * record it in an Event; pos_ then moves past it. The helpers take an Event that has already been
 * read and consume the rest of that item, so a caller reads the first event, looks at its kind and
 * then picks a helper. Malformed, truncated or unexpected input throws Error.
 */
#include "wakewords/cbor_reader.hpp"

#include "sorvik/error.hpp"

#include <cbor.h>

namespace sorvik::cbor {

namespace {

constexpr std::size_t max_depth = 256;

using Kind = Event::Kind;

Event* event_of(void* context) {
    return static_cast<Event*>(context);
}

// Resets the whole event first, so no field from an earlier item survives. The value is the number
// itself for integers, the length for definite strings, the count for arrays and maps, and the tag
// number for tags.
void set(void* c, Kind kind, std::uint64_t value = 0) {
    Event* event = event_of(c);
    *event = Event{};
    event->kind = kind;
    event->uint = value;
}

// libcbor has one callback per integer width; all of them are widened to 64 bits here, so readers
// deal with a single kind.
void on_uint(void* c, std::uint64_t v) {
    set(c, Kind::Uint, v);
}
void on_uint8(void* c, std::uint8_t v) {
    on_uint(c, v);
}
void on_uint16(void* c, std::uint16_t v) {
    on_uint(c, v);
}
void on_uint32(void* c, std::uint32_t v) {
    on_uint(c, v);
}
// CBOR stores a negative integer as n with the meaning -1 - n, and n is what is kept: a uint of 0
// stands for -1.
void on_negint(void* c, std::uint64_t v) {
    set(c, Kind::Negint, v);
}
void on_negint8(void* c, std::uint8_t v) {
    on_negint(c, v);
}
void on_negint16(void* c, std::uint16_t v) {
    on_negint(c, v);
}
void on_negint32(void* c, std::uint32_t v) {
    on_negint(c, v);
}
void on_kind(void* c, Kind kind) {
    set(c, kind);
}
// The view points into the buffer being decoded and not into a copy, so it must not be used after
// that buffer is gone.
void on_data(void* c, Kind kind, cbor_data data, std::uint64_t length) {
    set(c, kind, length);
    event_of(c)->data = std::string_view(reinterpret_cast<const char*>(data), length);
}
void on_real(void* c, double v) {
    set(c, Kind::Float);
    event_of(c)->real = v;
}

cbor_callbacks make_callbacks() {
    // Starting from libcbor's do-nothing table keeps a slot callable even if it is not assigned
    // below.
    cbor_callbacks cb = cbor_empty_callbacks;
    cb.uint8 = on_uint8;
    cb.uint16 = on_uint16;
    cb.uint32 = on_uint32;
    cb.uint64 = on_uint;
    cb.negint8 = on_negint8;
    cb.negint16 = on_negint16;
    cb.negint32 = on_negint32;
    cb.negint64 = on_negint;
    cb.byte_string = [](void* c, cbor_data d, std::uint64_t n) { on_data(c, Kind::Bytes, d, n); };
    cb.byte_string_start = [](void* c) { on_kind(c, Kind::BytesStart); };
    cb.string = [](void* c, cbor_data d, std::uint64_t n) { on_data(c, Kind::Text, d, n); };
    cb.string_start = [](void* c) { on_kind(c, Kind::TextStart); };
    cb.array_start = [](void* c, std::uint64_t n) { set(c, Kind::Array, n); };
    cb.indef_array_start = [](void* c) { on_kind(c, Kind::IndefArray); };
    cb.map_start = [](void* c, std::uint64_t n) { set(c, Kind::Map, n); };
    cb.indef_map_start = [](void* c) { on_kind(c, Kind::IndefMap); };
    cb.tag = [](void* c, std::uint64_t v) { set(c, Kind::Tag, v); };
    cb.float2 = [](void* c, float v) { on_real(c, v); };
    cb.float4 = [](void* c, float v) { on_real(c, v); };
    cb.float8 = [](void* c, double v) { on_real(c, v); };
    cb.undefined = [](void* c) { on_kind(c, Kind::Undefined); };
    cb.null = [](void* c) { on_kind(c, Kind::Null); };
    cb.boolean = [](void* c, bool v) {
        set(c, Kind::Bool);
        event_of(c)->boolean = v;
    };
    cb.indef_break = [](void* c) { on_kind(c, Kind::Break); };
    return cb;
}

const cbor_callbacks callbacks = make_callbacks();

// Accepts empty text and refuses stray or missing continuation bytes, overlong forms, surrogates
// and values above 0x10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that index has to exist before the loop
        // reads it.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // Indexing by the number of extra bytes gives the smallest code that needs this length. E2
        // 82 AC decodes to 0x20AC, above 0x800, and passes; C0 80 decodes to 0, below 0x80, and is
        // refused as overlong.
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

} // namespace

// Names for error messages; definite and indefinite forms share one, as the difference does not
// matter to someone reading the message.
const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::Uint:
        return "unsigned integer";
    case Kind::Negint:
        return "negative integer";
    case Kind::Bytes:
    case Kind::BytesStart:
        return "byte string";
    case Kind::Text:
    case Kind::TextStart:
        return "text string";
    case Kind::Array:
    case Kind::IndefArray:
        return "array";
    case Kind::Map:
    case Kind::IndefMap:
        return "map";
    case Kind::Tag:
        return "tag";
    case Kind::Float:
        return "float";
    case Kind::Undefined:
        return "undefined";
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "boolean";
    case Kind::Break:
        return "break";
    }
    return "item";
}

// Decodes one item head, or one whole definite string, and returns tags and breaks like any other
// event. pos_ moves only on success, so the offset in an error is where the failing item starts.
Event Reader::raw_next() {
    if (pos_ >= input_.size()) {
        throw Error("unexpected end of input at offset " + std::to_string(pos_));
    }
    Event event;
    const auto* data = reinterpret_cast<cbor_data>(input_.data() + pos_);
    const cbor_decoder_result result =
        cbor_stream_decode(data, input_.size() - pos_, &callbacks, &event);
    if (result.status == CBOR_DECODER_NEDATA) {
        throw Error("unexpected end of input at offset " + std::to_string(pos_));
    }
    // A result that read nothing counts as malformed too, since callers that loop would otherwise
    // stay at the same position forever.
    if (result.status != CBOR_DECODER_FINISHED || result.read == 0) {
        throw Error("malformed CBOR at offset " + std::to_string(pos_));
    }
    pos_ += result.read;
    return event;
}

// Tags are dropped with their numbers, however many stand in a row, so the returned event is the
// tagged item itself. A loop is used, so long runs of tags do not add to the call depth.
Event Reader::next() {
    Event event = raw_next();
    while (event.kind == Kind::Tag) {
        event = raw_next();
    }
    return event;
}

void Reader::enter() {
    // Nested containers are read by recursion, and this bounds the stack they can use: 256 levels
    // pass, the next one throws.
    if (++depth_ > max_depth) {
        throw Error("recursion limit exceeded");
    }
}

// Consumes whatever remains of the item that starts with `first`. Scalars and definite strings are
// already complete in their event, so nothing more is read for them.
void Reader::skip(const Event& first) {
    switch (first.kind) {
    case Kind::BytesStart:
        read_chunks(Kind::Bytes);
        return;
    case Kind::TextStart:
        read_chunks(Kind::Text);
        return;
    case Kind::Array:
    case Kind::IndefArray:
        read_array(first, [this] { skip(next()); });
        return;
    case Kind::Map:
    case Kind::IndefMap:
        enter();
        for (std::uint64_t i = 0; first.kind == Kind::IndefMap || i < first.uint; ++i) {
            const Event key = next();
            // A break ends only an indefinite map. In a definite one it goes on to skip, which
            // throws, and so does a break where a value belongs.
            if (key.kind == Kind::Break && first.kind == Kind::IndefMap) {
                break;
            }
            skip(key);
            skip(next());
        }
        leave();
        return;
    case Kind::Break:
        throw Error("unexpected break");
    default:
        return;
    }
}

// `element` is called once per item and has to consume exactly that item, or the following ones
// are read from the wrong place. Nothing is reserved from the claimed count, so a false large
// count simply runs into the end of the input.
void Reader::read_array(const Event& first, const std::function<void()>& element) {
    if (first.kind != Kind::Array && first.kind != Kind::IndefArray) {
        throw Error(std::string("invalid type: ") + kind_name(first.kind) + ", expected array");
    }
    enter();
    if (first.kind == Kind::Array) {
        for (std::uint64_t i = 0; i < first.uint; ++i) {
            element();
        }
    } else {
        // The element reads its own first event, so peek for the break here.
        while (true) {
            // The position is saved so the peeked item can be decoded again by `element`. raw_next
            // is used so that the position covers any tags in front of it.
            const std::size_t at = pos_;
            const Event peek = raw_next();
            if (peek.kind == Kind::Break) {
                break;
            }
            pos_ = at;
            element();
        }
    }
    leave();
}

// `entry` gets each key and has to read the value that follows. Repeated keys are passed on as
// they come, so handling them is up to `entry`.
void Reader::read_map(const Event& first, const std::function<void(const std::string&)>& entry,
                      std::size_t max_key) {
    if (first.kind != Kind::Map && first.kind != Kind::IndefMap) {
        throw Error(std::string("invalid type: ") + kind_name(first.kind) + ", expected map");
    }
    enter();
    for (std::uint64_t i = 0; first.kind == Kind::IndefMap || i < first.uint; ++i) {
        const Event key = next();
        if (key.kind == Kind::Break && first.kind == Kind::IndefMap) {
            break;
        }
        std::string name;
        // With a limit, keys must be definite text or bytes, and their length is checked before
        // anything is copied; they are not checked for UTF-8. Without one, npos, keys go through
        // read_text, which also joins chunked text and does check it.
        if (max_key != std::string::npos) {
            if (key.kind != Kind::Text && key.kind != Kind::Bytes) {
                throw Error(std::string("invalid key: ") + kind_name(key.kind) +
                            ", expected a definite text or byte string");
            }
            if (key.data.size() > max_key) {
                throw Error("key longer than " + std::to_string(max_key) + " bytes");
            }
            name.assign(key.data);
        } else {
            name = read_text(key);
        }
        entry(name);
    }
    leave();
}

std::string Reader::read_text(const Event& first) {
    std::string text;
    if (first.kind == Kind::Text) {
        text.assign(first.data);
    } else if (first.kind == Kind::TextStart) {
        text = read_chunks(Kind::Text);
    } else {
        throw Error(std::string("invalid type: ") + kind_name(first.kind) +
                    ", expected text string");
    }
    // The check runs on the joined text, so a character may be split between two chunks.
    if (!valid_utf8(text)) {
        throw Error("invalid UTF-8 in text string");
    }
    return text;
}

std::string Reader::read_bytes(const Event& first) {
    if (first.kind == Kind::Bytes) {
        return std::string(first.data);
    }
    if (first.kind == Kind::BytesStart) {
        return read_chunks(Kind::Bytes);
    }
    throw Error(std::string("invalid type: ") + kind_name(first.kind) + ", expected byte string");
}

// Joins the pieces of an indefinite string whose start event has already been read: 41 01 42 02 03
// FF gives the bytes 01 02 03.
std::string Reader::read_chunks(Kind chunk) {
    std::string out;
    while (true) {
        // raw_next and not next, so a tag between chunks is refused instead of skipped. A nested
        // indefinite string has a different kind and is refused as well.
        const Event event = raw_next();
        if (event.kind == Kind::Break) {
            return out;
        }
        if (event.kind != chunk) {
            throw Error(std::string("invalid chunk: ") + kind_name(event.kind) +
                        " inside an indefinite " + kind_name(chunk));
        }
        out.append(event.data);
    }
}

} // namespace sorvik::cbor
