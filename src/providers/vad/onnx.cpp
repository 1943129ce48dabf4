/*
 * Walks the protobuf bytes of an ONNX model and copies out the float constants of one conditional
 * branch. Reader splits a message into fields, and a nested message is a byte span that gets a
 * Reader of its own: model to graph, graph to nodes and initializers, node to attributes,
 * attribute to tensor. The spans point into the caller's bytes while the returned tensors hold
 * copies, so the model bytes need to live only for the call. Unwanted fields are still read to
 * their end, which is how the next one is found.
 */
#include "providers/vad/onnx.hpp"

#include "core/error.hpp"

#include <cstring>
#include <optional>

namespace vocora::providers::vad::onnx {

namespace {

// Field numbers of onnx.proto that we read.
constexpr std::uint32_t MODEL_GRAPH = 7;
constexpr std::uint32_t GRAPH_NODE = 1;
constexpr std::uint32_t GRAPH_INITIALIZER = 5;
constexpr std::uint32_t NODE_OP_TYPE = 4;
constexpr std::uint32_t NODE_ATTRIBUTE = 5;
constexpr std::uint32_t ATTR_NAME = 1;
constexpr std::uint32_t ATTR_TENSOR = 5;
constexpr std::uint32_t ATTR_GRAPH = 6;
constexpr std::uint32_t TENSOR_DIMS = 1;
constexpr std::uint32_t TENSOR_DATA_TYPE = 2;
constexpr std::uint32_t TENSOR_FLOAT_DATA = 4;
constexpr std::uint32_t TENSOR_NAME = 8;
constexpr std::uint32_t TENSOR_RAW_DATA = 9;
constexpr std::uint64_t TYPE_FLOAT = 1;

enum class Wire : std::uint32_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// One decoded field: `varint` is set for Wire::Varint and `bytes` for the other wire types, with
// the unused member left zero or empty.
struct Field {
    std::uint32_t number = 0;
    Wire wire = Wire::Varint;
    std::uint64_t varint = 0;
    std::span<const std::uint8_t> bytes;
};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::optional<Field> next() {
        if (at_end()) {
            return std::nullopt;
        }
        // The key packs number and wire type: 0x3A is 58, so the number is 58 >> 3 = 7 and the
        // type 58 & 7 = 2, which is how the model's graph field begins.
        const std::uint64_t key = varint();
        Field f;
        f.number = static_cast<std::uint32_t>(key >> 3);
        f.wire = static_cast<Wire>(key & 7);
        switch (f.wire) {
        case Wire::Varint:
            f.varint = varint();
            break;
        case Wire::Fixed64:
            f.bytes = take(8);
            break;
        case Wire::Fixed32:
            f.bytes = take(4);
            break;
        case Wire::Bytes:
            f.bytes = take(varint());
            break;
        // Types 3, 4, 6 and 7 end here: without a known length the next field cannot be found.
        default:
            throw Error("malformed onnx model: unknown wire type " + std::to_string(key & 7));
        }
        return f;
    }

    bool at_end() const { return pos_ >= bytes_.size(); }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        // Seven bits per byte, lowest group first, the top bit meaning that more follow: 0xAC 0x02
        // is 44 + (2 << 7) = 300. At most ten bytes are taken.
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = take(1)[0];
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (b < 0x80) {
                return value;
            }
        }
        throw Error("malformed onnx model: varint too long");
    }

  private:
    std::span<const std::uint8_t> take(std::uint64_t n) {
        // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a
        // huge length read from the model.
        if (n > bytes_.size() - pos_) {
            throw Error("malformed onnx model: field runs past the end");
        }
        auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::string text(std::span<const std::uint8_t> b) {
    return {b.begin(), b.end()};
}

std::vector<float> floats_of(std::span<const std::uint8_t> b) {
    if (b.size() % 4 != 0) {
        throw Error("malformed onnx model: float data of " + std::to_string(b.size()) + " bytes");
    }
    std::vector<float> out(b.size() / 4);
    // Empty data leaves out.data() null, which memcpy must never see.
    if (!b.empty()) {
        std::memcpy(out.data(), b.data(), b.size());
    }
    return out;
}

// Dimensions come one per field or packed into one run of varints.
void read_dims(const Field& f, std::vector<std::int64_t>& dims) {
    if (f.wire == Wire::Varint) {
        dims.push_back(static_cast<std::int64_t>(f.varint));
        return;
    }
    // A packed run has no keys, just varints back to back, so next() cannot read it.
    Reader packed(f.bytes);
    while (!packed.at_end()) {
        dims.push_back(static_cast<std::int64_t>(packed.varint()));
    }
}

struct NamedTensor {
    std::string name;
    std::uint64_t data_type = 0;
    Tensor tensor;
};

// Fields may come in any order, so values are gathered before the element type is known;
// keep_float() checks data_type once the tensor is complete.
NamedTensor read_tensor(std::span<const std::uint8_t> bytes) {
    NamedTensor t;
    Reader r(bytes);
    while (auto f = r.next()) {
        switch (f->number) {
        case TENSOR_DIMS:
            read_dims(*f, t.tensor.dims);
            break;
        case TENSOR_DATA_TYPE:
            t.data_type = f->varint;
            break;
        case TENSOR_NAME:
            t.name = text(f->bytes);
            break;
        case TENSOR_RAW_DATA:
        case TENSOR_FLOAT_DATA:
            // Raw bytes and packed floats arrive as one run, unpacked floats as one four-byte
            // field each; both are appended in the order met.
            if (f->wire == Wire::Bytes) {
                auto values = floats_of(f->bytes);
                t.tensor.values.insert(t.tensor.values.end(), values.begin(), values.end());
            } else if (f->wire == Wire::Fixed32) {
                t.tensor.values.push_back(floats_of(f->bytes)[0]);
            }
            break;
        default:
            break;
        }
    }
    return t;
}

// Drops other element types and nameless tensors. When a name repeats, the last tensor replaces
// the earlier one.
void keep_float(NamedTensor t, std::map<std::string, Tensor>& out) {
    if (t.data_type == TYPE_FLOAT && !t.name.empty()) {
        out[t.name] = std::move(t.tensor);
    }
}

struct Attribute {
    std::string name;
    std::span<const std::uint8_t> tensor;
    std::span<const std::uint8_t> graph;
};

Attribute read_attribute(std::span<const std::uint8_t> bytes) {
    Attribute a;
    Reader r(bytes);
    while (auto f = r.next()) {
        if (f->number == ATTR_NAME) {
            a.name = text(f->bytes);
        } else if (f->number == ATTR_TENSOR) {
            a.tensor = f->bytes;
        } else if (f->number == ATTR_GRAPH) {
            a.graph = f->bytes;
        }
    }
    return a;
}

struct Node {
    std::string op_type;
    std::vector<Attribute> attributes;
};

Node read_node(std::span<const std::uint8_t> bytes) {
    Node n;
    Reader r(bytes);
    while (auto f = r.next()) {
        if (f->number == NODE_OP_TYPE) {
            n.op_type = text(f->bytes);
        } else if (f->number == NODE_ATTRIBUTE) {
            n.attributes.push_back(read_attribute(f->bytes));
        }
    }
    return n;
}

std::span<const std::uint8_t> model_graph(std::span<const std::uint8_t> model) {
    Reader r(model);
    while (auto f = r.next()) {
        // Takes the first graph field and leaves the rest of the model unread.
        if (f->number == MODEL_GRAPH && f->wire == Wire::Bytes) {
            return f->bytes;
        }
    }
    throw Error("onnx model has no graph");
}

// An If node without a non-empty `then_branch` is passed over, and the search goes on to the next
// one.
std::span<const std::uint8_t> first_then_branch(std::span<const std::uint8_t> graph) {
    Reader r(graph);
    while (auto f = r.next()) {
        if (f->number != GRAPH_NODE) {
            continue;
        }
        const Node node = read_node(f->bytes);
        if (node.op_type != "If") {
            continue;
        }
        for (const auto& a : node.attributes) {
            if (a.name == "then_branch" && !a.graph.empty()) {
                return a.graph;
            }
        }
    }
    throw Error("onnx model has no conditional branch");
}

} // namespace

std::map<std::string, Tensor> then_branch_constants(std::span<const std::uint8_t> model) {
    std::map<std::string, Tensor> out;
    Reader r(first_then_branch(model_graph(model)));
    while (auto f = r.next()) {
        if (f->number == GRAPH_INITIALIZER) {
            keep_float(read_tensor(f->bytes), out);
            continue;
        }
        if (f->number != GRAPH_NODE) {
            continue;
        }
        const Node node = read_node(f->bytes);
        if (node.op_type != "Constant") {
            continue;
        }
        // The tensor is filed under the name inside its own message, not under the name of the
        // node or its output.
        for (const auto& a : node.attributes) {
            if (a.name == "value" && !a.tensor.empty()) {
                keep_float(read_tensor(a.tensor), out);
            }
        }
    }
    return out;
}

} // namespace vocora::providers::vad::onnx
