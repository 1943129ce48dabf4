/*
 * Reads wakeword records from CBOR files and writes WakewordRef back under the same keys. A load
 * pulls the file into memory under a size bound, then walks it with one cbor::Reader whose events
 * come strictly in order, so a decoder has to take exactly the value that belongs to its key.
 * Fields land in optionals, and required() turns them into a record only once the map has ended,
 * so a failed load throws and yields no partial record. A save fills a temporary file that
 * replaces the target by rename as its last step.
 */
#include "sorvik/wakewords/wakeword_file.hpp"

#include "sorvik/error.hpp"
#include "sorvik/wakewords/wakeword_model.hpp"
#include "sorvik/wakewords/wakeword_ref.hpp"
#include "sorvik/wakewords/wakeword_v2.hpp"
#include "wakewords/cbor_reader.hpp"
#include "wakewords/cbor_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace sorvik {

namespace {

using cbor::Event;
using cbor::Reader;
using Kind = cbor::Event::Kind;

// Handed to read_map for record keys only; the maps keyed by template or tensor name call read_map
// without it.
constexpr std::size_t max_key_bytes = 4096;

std::string open_error(const std::string& path, int error) {
    return "Unable to open file " + path + ": " + std::strerror(error);
}

// Closes the descriptor however the read ends.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Only a regular file (links followed) within the bound is read: a device
// never ends and a FIFO would block. O_NONBLOCK keeps a FIFO from blocking
// the open; the type is checked before any read.
std::string read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw Error(open_error(path, errno));
    }
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw Error(open_error(path, errno));
    }
    // Opening a directory read-only succeeds, so it has to be caught here; EISDIR gives the
    // message the system's own wording.
    if (S_ISDIR(st.st_mode)) {
        throw Error(open_error(path, EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        throw Error("Unable to open file " + path + ": not a regular file");
    }
    const auto too_long = [&] {
        return Error("Unable to read file " + path + ": larger than " +
                     std::to_string(max_model_file_bytes) + " bytes");
    };
    // A file of exactly max_model_file_bytes is accepted. This check refuses a larger one before
    // anything is read; the loop below enforces the same bound on the bytes that really arrive.
    if (static_cast<std::uint64_t>(st.st_size) > max_model_file_bytes) {
        throw too_long();
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal cut the call short before any data came, so nothing is lost by asking again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw Error("Unable to read file " + path + ": " + std::strerror(errno));
        }
        // End of file is the only way out of the loop without an exception.
        if (got == 0) {
            return contents;
        }
        // The file may have grown since it was measured.
        if (static_cast<std::size_t>(got) > max_model_file_bytes - contents.size()) {
            // The subtraction in the test cannot wrap, because contents never grows past the
            // bound. With 10 bytes of room left, a read of 10 is appended and a read of 11 ends
            // here.
            throw too_long();
        }
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

Error type_error(const Event& event, const char* expected) {
    return Error(std::string("invalid type: ") + cbor::kind_name(event.kind) + ", expected " +
                 expected);
}

// Null and undefined both stand for "no value"; the optional_ decoders turn either into nullopt.
bool absent(const Event& event) {
    return event.kind == Kind::Null || event.kind == Kind::Undefined;
}

// Only a float item passes: an integer such as 1 is refused rather than converted. The value is
// narrowed to float, so digits beyond that precision are lost.
float real_of(const Event& event) {
    if (event.kind != Kind::Float) {
        throw type_error(event, "a float");
    }
    return static_cast<float>(event.real);
}

// The bound is inclusive. Callers that cast the result to a narrower type pass that type's
// maximum, which is what keeps the cast lossless.
std::uint64_t uint_of(const Event& event, std::uint64_t max) {
    if (event.kind != Kind::Uint) {
        throw type_error(event, "an unsigned integer");
    }
    if (event.uint > max) {
        throw Error("invalid value: integer `" + std::to_string(event.uint) +
                    "`, expected at most " + std::to_string(max));
    }
    return event.uint;
}

// Takes the opening event from the caller, because optional_features must look at it for null
// before it knows that an array follows. The outer array holds frames, each inner one the floats
// of one frame.
Features features_of(Reader& r, const Event& first) {
    Features frames;
    r.read_array(first, [&] {
        MfccFrame frame;
        r.read_array(r.next(), [&] { frame.push_back(real_of(r.next())); });
        frames.push_back(std::move(frame));
    });
    return frames;
}

// Null gives nullopt, while an empty array gives a present value with no frames; the two stay
// distinct in the record.
std::optional<Features> optional_features(Reader& r) {
    const Event event = r.next();
    if (absent(event)) {
        return std::nullopt;
    }
    return features_of(r, event);
}

std::optional<float> optional_real(Reader& r) {
    const Event event = r.next();
    if (absent(event)) {
        return std::nullopt;
    }
    return real_of(event);
}

std::map<std::string, Features> features_map(Reader& r) {
    std::map<std::string, Features> map;
    r.read_map(r.next(), [&](const std::string& name) { map[name] = features_of(r, r.next()); });
    return map;
}

bool boolean_of(const Event& event) {
    if (event.kind != Kind::Bool) {
        throw type_error(event, "a boolean");
    }
    return event.boolean;
}

// Accepts two encodings of the same data: a byte string, whole or in chunks, or an array of
// integers. The byte string 01 FF and the array [1, 255] both give {1, 255}; an array element of
// 256 throws.
std::vector<std::uint8_t> byte_list(Reader& r) {
    const Event event = r.next();
    if (event.kind == Kind::Bytes || event.kind == Kind::BytesStart) {
        const std::string bytes = r.read_bytes(event);
        return {bytes.begin(), bytes.end()};
    }
    std::vector<std::uint8_t> list;
    r.read_array(event, [&] { list.push_back(static_cast<std::uint8_t>(uint_of(r.next(), 255))); });
    return list;
}

std::vector<std::uint64_t> uint_list(Reader& r) {
    std::vector<std::uint64_t> list;
    r.read_array(r.next(), [&] { list.push_back(uint_of(r.next(), UINT64_MAX)); });
    return list;
}

std::vector<std::string> text_list(Reader& r) {
    std::vector<std::string> list;
    r.read_array(r.next(), [&] { list.push_back(r.read_text(r.next())); });
    return list;
}

// The match is exact and case-sensitive, so "tiny" is refused although "Tiny" is known.
ModelType model_type_of(Reader& r) {
    const std::string name = r.read_text(r.next());
    static const std::pair<const char*, ModelType> names[] = {{"Tiny", ModelType::Tiny},
                                                              {"Small", ModelType::Small},
                                                              {"Medium", ModelType::Medium},
                                                              {"Large", ModelType::Large}};
    for (const auto& [text, type] : names) {
        if (name == text) {
            return type;
        }
    }
    throw Error("unknown variant `" + name +
                "`, expected one of `Tiny`, `Small`, `Medium`, `Large`");
}

// Reads the record map; `field` decodes the value of a known key and returns
// false for an unknown one, whose value is then skipped.
template <typename Field>
void read_record(Reader& r, const Event& first, Field field) {
    // Holds known keys only. An unknown key returns before the insert, so it may repeat without an
    // error.
    std::set<std::string> seen;
    r.read_map(
        first,
        [&](const std::string& key) {
            // Each nesting level adds its own key as the error passes through. A tensor without
            // dims reads: missing field `dims` in field `weights`.
            try {
                if (!field(key)) {
                    // The value must still be consumed, or the reader would take it for the next
                    // key.
                    r.skip(r.next());
                    return;
                }
            } catch (const Error& e) {
                throw Error(std::string(e.what()) + " in field `" + key + "`");
            }
            // The repeated value has already been decoded over the first one by now, which does no
            // harm since the throw discards the whole record.
            if (!seen.insert(key).second) {
                throw Error("duplicate field `" + key + "`");
            }
        },
        max_key_bytes);
}

// Turns an optional into its value or throws. The name serves only the message, so it should be
// spelled like the key in the file.
template <typename T>
T required(std::optional<T> value, const char* name) {
    if (!value) {
        throw Error(std::string("missing field `") + name + "`");
    }
    return std::move(*value);
}

// The fields WakewordRef and WakewordV2 share.
struct TemplateFields {
    std::optional<std::string> name;
    // For this field and the two thresholds, a null and a missing key end the same way, as an
    // empty optional. The name, samples_features and rms_level must be present, which
    // load_template_kind checks after the map has been read.
    std::optional<Features> avg_features;
    std::optional<std::map<std::string, Features>> samples_features;
    std::optional<float> threshold;
    std::optional<float> avg_threshold;
    std::optional<float> rms_level;

    // Decodes the value if the key is one of the shared fields. For other keys it returns false
    // without touching the reader, because read_record then skips that value itself.
    bool read(Reader& r, const std::string& key) {
        if (key == "name") {
            name = r.read_text(r.next());
        } else if (key == "avg_features") {
            avg_features = optional_features(r);
        } else if (key == "samples_features") {
            samples_features = features_map(r);
        } else if (key == "threshold") {
            threshold = optional_real(r);
        } else if (key == "avg_threshold") {
            avg_threshold = optional_real(r);
        } else if (key == "rms_level") {
            rms_level = real_of(r.next());
        } else {
            return false;
        }
        return true;
    }
};

// Reads one entry of the weights map as a nested record, with the same rules on unknown, repeated
// and missing keys as at the top level.
TensorData tensor_of(Reader& r) {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::vector<std::uint64_t>> dims;
    std::optional<std::string> d_type;
    read_record(r, r.next(), [&](const std::string& key) {
        if (key == "bytes") {
            bytes = byte_list(r);
        } else if (key == "dims") {
            dims = uint_list(r);
        } else if (key == "d_type") {
            d_type = r.read_text(r.next());
        } else {
            return false;
        }
        return true;
    });
    return TensorData{required(std::move(bytes), "bytes"), required(std::move(dims), "dims"),
                      required(std::move(d_type), "d_type")};
}

// The file's bytes and the reader live only for this call, so decode has to return a record that
// owns its data.
template <typename Decode>
auto load(const std::string& path, Decode decode) {
    const std::string contents = read_whole_file(path);
    Reader reader(contents);
    return decode(reader);
}

// A WakewordRef file must hold at least one template, each with frames.
void check_templates(const std::map<std::string, Features>& templates) {
    if (templates.empty()) {
        throw Error("invalid value: no templates in field `samples_features`");
    }
    for (const auto& [name, frames] : templates) {
        if (frames.empty()) {
            throw Error("invalid value: template `" + name +
                        "` has no frames in field "
                        "`samples_features`");
        }
    }
}

// The template kinds differ in one field: `extra_key`, read by `read_extra`.
template <typename Record, typename Extra>
Record load_template_kind(const std::string& path, const char* extra_key, Extra read_extra) {
    return load(path, [&](Reader& r) {
        TemplateFields fields;
        Record record;
        // The extra field goes straight into the record, which cannot show whether it was set, so
        // its presence is tracked here.
        bool has_extra = false;
        read_record(r, r.next(), [&](const std::string& key) {
            // The extra key is tried before the shared ones; read_extra must consume exactly one
            // value.
            if (key == extra_key) {
                read_extra(r, record);
                has_extra = true;
                return true;
            }
            return fields.read(r, key);
        });
        // With several keys missing, the first one checked is reported: name, then
        // samples_features, rms_level and the extra key. A file without name and rms_level
        // complains about name.
        record.name = required(std::move(fields.name), "name");
        record.avg_features = std::move(fields.avg_features);
        record.samples_features = required(std::move(fields.samples_features), "samples_features");
        record.threshold = fields.threshold;
        record.avg_threshold = fields.avg_threshold;
        record.rms_level = required(fields.rms_level, "rms_level");
        if (!has_extra) {
            throw Error(std::string("missing field `") + extra_key + "`");
        }
        // An empty samples_features map satisfies required(), so emptiness needs a check of its
        // own.
        check_templates(record.samples_features);
        return record;
    });
}

} // namespace

WakewordRef WakewordRef::load_from_file(const std::string& path) {
    return load_template_kind<WakewordRef>(path, "mfcc_size", [](Reader& r, WakewordRef& ref) {
        // The bound fits the cast: 65535 is stored as it is, and 65536 throws.
        ref.mfcc_size = static_cast<std::uint16_t>(uint_of(r.next(), UINT16_MAX));
    });
}

WakewordV2 WakewordV2::load_from_file(const std::string& path) {
    return load_template_kind<WakewordV2>(
        path, "enabled", [](Reader& r, WakewordV2& v2) { v2.enabled = boolean_of(r.next()); });
}

// All six keys are required here, unlike the template kinds, where the averages and thresholds may
// be absent.
WakewordModel WakewordModel::load_from_file(const std::string& path) {
    return load(path, [](Reader& r) {
        std::optional<std::vector<std::string>> labels;
        std::optional<std::uint64_t> train_size;
        std::optional<std::uint16_t> mfcc_size;
        std::optional<ModelType> m_type;
        std::optional<std::map<std::string, TensorData>> weights;
        std::optional<float> rms_level;
        read_record(r, r.next(), [&](const std::string& key) {
            if (key == "labels") {
                labels = text_list(r);
            } else if (key == "train_size") {
                train_size = uint_of(r.next(), UINT64_MAX);
            } else if (key == "mfcc_size") {
                mfcc_size = static_cast<std::uint16_t>(uint_of(r.next(), UINT16_MAX));
            } else if (key == "m_type") {
                m_type = model_type_of(r);
            } else if (key == "weights") {
                // Filled locally and moved into the optional once complete, so weights is set only
                // after every tensor has decoded.
                std::map<std::string, TensorData> map;
                r.read_map(r.next(), [&](const std::string& name) { map[name] = tensor_of(r); });
                weights = std::move(map);
            } else if (key == "rms_level") {
                rms_level = real_of(r.next());
            } else {
                return false;
            }
            return true;
        });
        // The values are positional and must follow the member order of WakewordModel. Braces
        // evaluate left to right, so labels is the first missing field to be reported.
        return WakewordModel{
            required(std::move(labels), "labels"),   required(train_size, "train_size"),
            required(mfcc_size, "mfcc_size"),        required(m_type, "m_type"),
            required(std::move(weights), "weights"), required(rms_level, "rms_level")};
    });
}

namespace {

// Closes the file on the error paths, where the result of fclose no longer matters. The success
// path closes it by hand to see that result.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The mirror of features_of. Each array states its length before its elements, so exactly that
// many items must follow.
void write_features(cbor::Writer& w, const Features& frames) {
    w.array(frames.size());
    for (const auto& frame : frames) {
        w.array(frame.size());
        for (float c : frame) {
            w.real(c);
        }
    }
}

// Writes null rather than leaving the key out, which keeps the number of pairs in write_ref fixed.
void write_optional_real(cbor::Writer& w, std::optional<float> value) {
    if (value) {
        w.real(*value);
    } else {
        w.null();
    }
}

void write_ref(cbor::Writer& w, const WakewordRef& ref) {
    // Must equal the number of key and value pairs written below; adding a field means raising it,
    // or the output no longer parses as one map. The keys must also match those that
    // load_from_file looks for.
    w.map(7);
    w.text("name");
    w.text(ref.name);
    w.text("avg_features");
    if (ref.avg_features) {
        write_features(w, *ref.avg_features);
    } else {
        w.null();
    }
    w.text("samples_features");
    w.map(ref.samples_features.size());
    // std::map iterates in name order, so equal records write their templates in the same order.
    for (const auto& [name, frames] : ref.samples_features) {
        w.text(name);
        write_features(w, frames);
    }
    w.text("threshold");
    write_optional_real(w, ref.threshold);
    w.text("avg_threshold");
    write_optional_real(w, ref.avg_threshold);
    w.text("rms_level");
    w.real(ref.rms_level);
    w.text("mfcc_size");
    w.uint(ref.mfcc_size);
}

// A file beside the target, so the final rename stays on one file system.
std::string temporary_path(const std::string& path) {
    const std::filesystem::path target(path);
    std::string name(".");
    // For models/a.bin and process 42 this gives models/.a.bin.tmp-42; for a bare a.bin the parent
    // is empty and the result is .a.bin.tmp-42.
    name.append(target.filename().string()).append(".tmp-").append(std::to_string(getpid()));
    return (target.parent_path() / name).string();
}

} // namespace

// Until the rename, a file already at the path keeps its old content, so a failed write costs only
// the temporary file. Errors on opening name the path the caller gave, not the temporary one.
void WakewordRef::save_to_file(const std::string& path) const {
    const std::string temporary = temporary_path(path);
    // The rename puts this new file in place of the old one, so the permissions come from 0666 and
    // the umask, not from the file replaced: a umask of 022 gives 0644.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw Error(open_error(path, errno));
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "wb"));
    if (!file) {
        // Saved first because close and unlink may overwrite errno. Without a stream nothing owns
        // the descriptor yet, so it is closed by hand.
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw Error(open_error(path, error));
    }
    try {
        cbor::Writer writer(file.get());
        write_ref(writer, *this);
        // The order matters: fflush hands the stdio buffer to the system, and only then can fsync
        // push all of it to storage. Both come before the rename, so the target name does not
        // point at data still waiting to be written.
        if (std::fflush(file.get()) != 0 || ::fsync(fd) != 0) {
            throw Error(std::string("Io(") + std::strerror(errno) + ")");
        }
        // release() gives up ownership before the close, since a stream may not be closed again
        // even when fclose fails.
        if (std::fclose(file.release()) != 0) {
            throw Error(std::string("Io(") + std::strerror(errno) + ")");
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            throw Error(std::string("Io(") + std::strerror(errno) + ")");
        }
    } catch (...) {
        // Closes the stream if it is still owned and does nothing after release(). The temporary
        // file is then removed and the first error passed on.
        file.reset();
        ::unlink(temporary.c_str());
        throw;
    }
}

} // namespace sorvik
