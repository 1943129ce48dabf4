/*
 * Pins down the model files on disk: the bytes written, what the reader accepts and refuses, and
 * what is left when a save fails. Many tests put CBOR together by hand with the cb helpers, write
 * it into a directory of their own and load it as WakewordV2, WakewordRef or WakewordModel. The
 * engine's add_wakeword_from_file tries these kinds in turn, so a file that one refuses may still
 * load as another. Failures surface as sorvik::Error, and many checks compare its text, so a
 * changed message breaks them.
 */
#include "support/cbor_build.hpp"
#include "support/paths.hpp"
#include "support/sorvik_speech.hpp"

#include <gtest/gtest.h>
#include <sorvik/detector.hpp>
#include <sorvik/error.hpp>
#include <sorvik/wakewords/wakeword_file.hpp>
#include <sorvik/wakewords/wakeword_model.hpp>
#include <sorvik/wakewords/wakeword_ref.hpp>
#include <sorvik/wakewords/wakeword_v2.hpp>
#include <sys/resource.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using sorvik::WakewordModel;
using sorvik::WakewordRef;
using sorvik::WakewordV2;

namespace cb = vocora::test::cb;

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The byte is taken as unsigned so that values from 0x80 up do not become negative indexes;
    // 0xA7 gives "A7 ".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so each has its own directory, and the tests that
// count its entries are not disturbed by others.
class ModelFile : public ::testing::Test {
  protected:
    std::string path(const std::string& name = "wakeword.swm") {
        return (dir.path() / name).string();
    }
    std::string write(const std::string& bytes, const std::string& name = "model.swm") {
        vocora::test::write_file(path(name), bytes);
        return path(name);
    }
    std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    template <typename T>
    std::string load_error(const std::string& bytes) {
        // Gives the message of a failed load, or "no error" if it succeeds. An exception of
        // another type is not caught here and fails the test.
        try {
            T::load_from_file(write(bytes));
        } catch (const sorvik::Error& e) {
            return e.what();
        }
        return "no error";
    }
    static WakewordRef small_ref() {
        // One frame of two values, so mfcc_size becomes 2. 0.5 has an exact half-precision form
        // and 0.45 has none, which puts both float widths into one small file.
        return WakewordRef::create("hi", 0.45f, 0.17f, std::nullopt, {{"t", {{0.5f, 0.45f}}}},
                                   0.5f);
    }
    // The entries of a valid WakewordRef map, to be recombined.
    static std::string ref_body(const std::string& extra = "", int extra_entries = 0) {
        // The map states its number of entries up front, so extra_entries must equal the number of
        // key and value pairs in extra. Without extra, the value of mfcc_size is the final byte,
        // which other tests rely on when they replace it.
        return cb::map(7 + extra_entries) + cb::text("name") + cb::text("hi") +
               cb::text("avg_features") + cb::null + cb::text("samples_features") + cb::map(1) +
               cb::text("t") + cb::one_template() + cb::text("threshold") + cb::null +
               cb::text("avg_threshold") + cb::null + cb::text("rms_level") + cb::f32(0.5f) +
               cb::text("mfcc_size") + cb::uint(2) + extra;
    }
    vocora::test::TempDir dir{"sorvik-model"};
};

TEST_F(ModelFile, WritesTheExactBytes) {
    small_ref().save_to_file(path());
    // Strings that contain a zero byte are given a length, as a plain literal would end there. The
    // order of the keys is part of what is checked, and the absent average is written as null, not
    // left out.
    const std::string expected =
        "\xA7" + cb::text("name") + cb::text("hi") + cb::text("avg_features") + "\xF6" +
        cb::text("samples_features") + "\xA1" + cb::text("t") + "\x81\x82" +
        std::string("\xF9\x38\x00", 3) + "\xFA\x3E\xE6\x66\x66" + cb::text("threshold") +
        "\xFA\x3E\xE6\x66\x66" + cb::text("avg_threshold") + "\xFA\x3E\x2E\x14\x7B" +
        cb::text("rms_level") + std::string("\xF9\x38\x00", 3) + cb::text("mfcc_size") + "\x02";
    EXPECT_EQ(hex(read(path())), hex(expected));
    EXPECT_EQ(read(path()).substr(0, 6), "\xA7\x64name");
}

TEST_F(ModelFile, PicksTheShortestExactFloatWidth) {
    struct Case {
        float value;
        std::string bytes;
    };
    // A half is chosen only when it holds the value exactly. 65504 is the largest half, and 65520
    // no longer fits. The smallest step is 2^-24, so 3 × 2^-24 fits, while 2^-25 and 1.5 × 2^-24
    // need a single. Negative zero keeps its sign, and infinities and NaN take the short form.
    const std::vector<Case> cases = {
        {0.5f, std::string("\xF9\x38\x00", 3)},
        {0.0f, std::string("\xF9\x00\x00", 3)},
        {-0.0f, std::string("\xF9\x80\x00", 3)},
        {0.45f, "\xFA\x3E\xE6\x66\x66"},
        {0.17f, "\xFA\x3E\x2E\x14\x7B"},
        {65504.0f, "\xF9\x7B\xFF"},
        {65520.0f, std::string("\xFA\x47\x7F\xF0\x00", 5)},
        {std::ldexp(1.0f, -24), std::string("\xF9\x00\x01", 3)},
        {std::ldexp(3.0f, -24), std::string("\xF9\x00\x03", 3)},
        {std::ldexp(1023.0f, -24), std::string("\xF9\x03\xFF", 3)},
        {std::ldexp(1.0f, -14), std::string("\xF9\x04\x00", 3)},
        {std::ldexp(1.0f, -25), std::string("\xFA\x33\x00\x00\x00", 5)},
        {std::ldexp(1.5f, -24), std::string("\xFA\x33\xC0\x00\x00", 5)},
        {INFINITY, std::string("\xF9\x7C\x00", 3)},
        {-INFINITY, std::string("\xF9\xFC\x00", 3)},
        {NAN, std::string("\xF9\x7E\x00", 3)},
        {1e-40f, std::string("\xFA\x00\x01\x16\xC2", 5)},
    };
    for (const auto& c : cases) {
        auto ref = small_ref();
        ref.rms_level = c.value;
        ref.save_to_file(path());
        const std::string file = read(path());
        // Cuts out the value alone: it starts after the 9 letters of its key and ends where the
        // next key begins, whose leading byte 0x69 marks a text of 9 characters.
        const auto from = file.find("rms_level") + 9;
        const auto to = file.find("\x69mfcc_size");
        EXPECT_EQ(hex(file.substr(from, to - from)), hex(c.bytes)) << c.value;
    }
}

TEST_F(ModelFile, RoundTrips) {
    sorvik::Features a = {{0.1f, -2.5f}, {1e-7f, 3.0f}};
    auto full =
        WakewordRef::create("hey ilvo", 0.45f, 0.17f, sorvik::Features{{0.25f, 0.5f}},
                            {{"take-1.wav", a}, {"synth-1.wav", {{7.0f, 0.0001f}}}}, 0.0123f);
    full.save_to_file(path());
    EXPECT_EQ(WakewordRef::load_from_file(path()), full);

    // Absent values keep their keys and are stored as null, and must come back as empty optionals
    // rather than zeros.
    auto bare =
        WakewordRef::create("x", std::nullopt, std::nullopt, std::nullopt, {{"a", a}}, 0.0f);
    bare.save_to_file(path());
    const std::string file = read(path());
    EXPECT_NE(file.find(cb::text("avg_features") + "\xF6"), std::string::npos);
    EXPECT_NE(file.find(cb::text("threshold") + "\xF6"), std::string::npos);
    EXPECT_NE(file.find(cb::text("avg_threshold") + "\xF6"), std::string::npos);
    const auto back = WakewordRef::load_from_file(path());
    EXPECT_FALSE(back.avg_features || back.threshold || back.avg_threshold);
    EXPECT_EQ(back, bare);
}

TEST_F(ModelFile, SavingReplacesTheFileWhole) {
    // The old contents are no valid model, so the load succeeds only if the new one took their
    // place. The count of 1 shows that no helper file stays beside it.
    write("old contents", "wakeword.swm");
    small_ref().save_to_file(path());
    EXPECT_EQ(WakewordRef::load_from_file(path()), small_ref());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const std::string missing_dir = (dir.path() / "nope" / "wakeword.swm").string();
    try {
        small_ref().save_to_file(missing_dir);
        FAIL();
    } catch (const sorvik::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to open file " + missing_dir + ": No such file or directory");
    }
}

TEST_F(ModelFile, AFailedSaveLeavesTheOldModel) {
    small_ref().save_to_file(path());
    const std::string before = read(path());
    auto big = small_ref();
    // 200 × 16 values of 5 bytes each are 16000 bytes, well past the 4096 allowed below.
    big.samples_features["big"] = sorvik::Features(200, sorvik::MfccFrame(16, 0.1f));

    // A write past the size limit fails like a full disk.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error instead.
    // Only the soft limit is lowered, as that can be raised again. Both settings hold for the
    // whole process, so they are put back before the checks and before the last save, which needs
    // the room.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    std::string error;
    try {
        big.save_to_file(path());
    } catch (const sorvik::Error& e) {
        error = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    // The failure was reported, the old bytes are unchanged and no partial file is left; saving
    // again then works.
    EXPECT_NE(error, "");
    EXPECT_EQ(read(path()), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    big.save_to_file(path());
    EXPECT_EQ(WakewordRef::load_from_file(path()), big);
}

TEST_F(ModelFile, OpenFailureNamesThePath) {
    const std::string missing = path("missing.swm");
    const std::string expected = "Unable to open file " + missing + ": No such file or directory";
    for (const auto& load :
         std::vector<std::function<void()>>{[&] { WakewordRef::load_from_file(missing); },
                                            [&] { WakewordV2::load_from_file(missing); },
                                            [&] { WakewordModel::load_from_file(missing); }}) {
        try {
            load();
            FAIL();
        } catch (const sorvik::Error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

// Only a regular file within the bound is read: a link to a device that
// never ends, a FIFO with no writer and a folder fail at once, unread, and
// a file over the bound fails before it is read into memory.
TEST_F(ModelFile, WhatIsNoFileOrTooLongIsRefusedUnread) {
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that did so
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo(path("fifo.swm").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", path("zero.swm"));
    std::filesystem::create_symlink(path("fifo.swm"), path("to-fifo.swm"));
    std::filesystem::create_directory(path("folder.swm"));
    // Sparse: it takes no room.
    write(ref_body(), "long.swm");
    // The file starts with a valid model, so its size is the sole ground for refusal. One byte
    // over the bound is the smallest size refused; 67108864 is 64 × 1024 × 1024.
    std::filesystem::resize_file(path("long.swm"), sorvik::max_model_file_bytes + 1);
    const std::pair<std::string, std::string> cases[] = {
        {"zero.swm", "Unable to open file " + path("zero.swm") + ": not a regular file"},
        {"fifo.swm", "Unable to open file " + path("fifo.swm") + ": not a regular file"},
        {"to-fifo.swm", "Unable to open file " + path("to-fifo.swm") + ": not a regular file"},
        {"folder.swm", "Unable to open file " + path("folder.swm") + ": Is a directory"},
        {"long.swm", "Unable to read file " + path("long.swm") + ": larger than 67108864 bytes"},
    };
    for (const auto& [name, expected] : cases) {
        auto engine = sorvik::Sorvik::create({});
        try {
            // Loading through the engine must give the single file error, not the list of reasons
            // for each kind.
            engine.add_wakeword_from_file("hi", path(name));
            ADD_FAILURE() << name << " loaded";
        } catch (const sorvik::Error& e) {
            EXPECT_EQ(std::string(e.what()), expected) << name;
        }
    }
    // A link to a model is read through.
    small_ref().save_to_file(path("real.swm"));
    std::filesystem::create_symlink(path("real.swm"), path("linked.swm"));
    EXPECT_EQ(WakewordRef::load_from_file(path("linked.swm")).name, "hi");
}

TEST_F(ModelFile, ReaderAcceptsVariants) {
    // The inputs here carry the same content as ref_body(), so one set of checks fits them all. In
    // this one the undefined threshold must read like null, the tags are skipped, and 0.5 arrives
    // as a double.
    const std::string bkey_body =
        cb::map(7) + cb::bytes("mfcc_size") + cb::uint(2) + cb::bytes("rms_level") +
        cb::tag(55799) + cb::f64(0.5) + cb::text("name") + cb::tag(1) + cb::text("hi") +
        cb::bytes("samples_features") + cb::map(1) + cb::text("t") + cb::one_template() +
        cb::text("threshold") + cb::undefined + cb::text("avg_threshold") + cb::null +
        cb::text("avg_features") + cb::null;
    // These are two entries, hence the 2 passed to ref_body below. The reader has to step over the
    // nested value as a whole to find the key "n" after it.
    const std::string unknown = cb::text("extra") + cb::map(1) + cb::text("k") + cb::array(2) +
                                cb::f32(1.0f) + cb::bytes("zz") + cb::text("n") + cb::uint(300);
    // The name comes in two pieces, "h" and "i". The three breaks in a row close the frame, the
    // template and the map of templates, in that order; the last one closes the outer map.
    const std::string indefinite = "\xBF" + cb::text("name") + "\x7F" + cb::text("h") +
                                   cb::text("i") + cb::brk + cb::text("avg_features") + cb::null +
                                   cb::text("samples_features") + "\xBF" + cb::text("t") +
                                   "\x9F\x9F" + cb::f32(0.5f) + std::string("\xF9\x34\x00", 3) +
                                   cb::brk + cb::brk + cb::brk + cb::text("threshold") + cb::null +
                                   cb::text("avg_threshold") + cb::null + cb::text("rms_level") +
                                   cb::f32(0.5f) + cb::text("mfcc_size") + cb::uint(2) + cb::brk;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"byte keys, other order, tags, undefined", cb::tag(55799) + bkey_body},
        {"unknown key with any value", ref_body(unknown, 2)},
        {"indefinite lengths", indefinite},
        {"bytes after the item", ref_body() + "garbage\xFF\xFF"},
    };
    for (const auto& [what, bytes] : cases) {
        try {
            const auto ref = WakewordRef::load_from_file(write(bytes));
            EXPECT_EQ(ref.name, "hi") << what;
            EXPECT_EQ(ref.samples_features.at("t"), (sorvik::Features{{0.5f, 0.25f}})) << what;
            EXPECT_EQ(ref.rms_level, 0.5f) << what;
            EXPECT_EQ(ref.mfcc_size, 2) << what;
            EXPECT_FALSE(ref.threshold.has_value()) << what;
        } catch (const sorvik::Error& e) {
            ADD_FAILURE() << what << ": " << e.what();
        }
    }
}

TEST_F(ModelFile, MalformedFilesFailWithANamedReason) {
    // Gives depth arrays, each holding the next, around a 0. 300 levels run into the recursion
    // limit; 200 do not, so that case must fail for another reason.
    auto nest = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) {
            s += cb::array(1);
        }
        return s + cb::uint(0);
    };
    const std::string valid = ref_body();
    struct Case {
        const char* what;
        std::string bytes;
        std::string error_part;
    };
    // Many cases spoil one spot of a valid body. rfind takes the last 0.5, which is rms_level,
    // while find takes the first, inside the template. "hi" is 3 bytes with its header, hence the
    // 3 in its replacement. The huge lengths have no bytes behind them, so the reader must fail
    // however much they claim.
    std::vector<Case> cases = {
        {"empty file", "", "end of input"},
        {"not a map", cb::array(0), "expected map"},
        {"integer for a float", ref_body().replace(ref_body().rfind(cb::f32(0.5f)), 5, cb::uint(0)),
         "rms_level"},
        {"duplicate name", ref_body(cb::text("name") + cb::text("again"), 1),
         "duplicate field `name`"},
        {"missing mfcc_size", cb::map(1) + cb::text("name") + cb::text("hi"), "missing field"},
        {"deep nesting", ref_body(cb::text("deep") + nest(300), 1), "recursion limit"},
        {"nesting just within the limit is fine, but the value type is wrong",
         ref_body(cb::text("name") + nest(200), 1), "name"},
        {"4 GiB byte string", ref_body(cb::text("big") + cb::head(2, 0x100000000ULL), 1),
         "end of input"},
        {"huge text length", ref_body(cb::text("big") + cb::head(3, 0xFFFFFFFFFFFFFFF0ULL), 1),
         "input"},
        {"4 G templates",
         cb::map(1) + cb::text("samples_features") + cb::map(1) + cb::text("t") +
             cb::head(4, 0xFFFFFFFFULL),
         "samples_features"},
        {"key too long", cb::map(1) + cb::text(std::string(4097, 'k')) + cb::uint(0), "4096"},
        {"integer key", cb::map(1) + cb::uint(1) + cb::uint(0), "key"},
        {"mfcc_size too big", ref_body().replace(ref_body().size() - 1, 1, cb::uint(70000)),
         "mfcc_size"},
        {"negative mfcc_size", ref_body().replace(ref_body().size() - 1, 1, "\x21"), "mfcc_size"},
        {"text name as number", ref_body().replace(ref_body().find(cb::text("hi")), 3, cb::uint(5)),
         "name"},
        {"no templates",
         ref_body().replace(ref_body().find(cb::map(1) + cb::text("t")),
                            2 + cb::one_template().size() + 1, cb::map(0)),
         "samples_features"},
        {"reserved byte", ref_body().replace(ref_body().find(cb::f32(0.5f)), 5, "\x1C"),
         "malformed"},
        {"unterminated indefinite map", "\xBF" + cb::text("name") + cb::text("hi"), "end of input"},
    };
    // Prefixes of a valid file, at every seventh length. An empty error_part is found in any
    // message, so these only have to fail.
    for (std::size_t cut = 1; cut < valid.size(); cut += 7) {
        cases.push_back({"truncated", valid.substr(0, cut), ""});
    }
    for (const auto& c : cases) {
        const std::string error = load_error<WakewordRef>(c.bytes);
        EXPECT_NE(error, "no error") << c.what;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(load_error<WakewordModel>(c.bytes), "no error") << c.what;
        EXPECT_NE(load_error<WakewordV2>(c.bytes), "no error") << c.what;
    }
}

TEST_F(ModelFile, OlderKindAndLoadingOrder) {
    small_ref().save_to_file(path());
    // Without enabled the older kind refuses the file, which leaves it to WakewordRef when the
    // engine loads it.
    EXPECT_NE(load_error<WakewordV2>(read(path())).find("missing field `enabled`"),
              std::string::npos);

    // "enabled" without "mfcc_size": the coefficient count comes from the
    // first frame; with both, the stored one is ignored.
    const std::string v2 = cb::map(7) + cb::text("name") + cb::text("hi") +
                           cb::text("avg_features") + cb::null + cb::text("samples_features") +
                           cb::map(1) + cb::text("t") + cb::one_template() + cb::text("threshold") +
                           cb::f32(0.6f) + cb::text("avg_threshold") + cb::null +
                           cb::text("rms_level") + cb::f32(0.5f) + cb::text("enabled") + cb::yes;
    // The second variant swaps the one-byte map header for one that counts 8 entries and appends
    // an mfcc_size of 9. Both must give 2, and the single frame of the template makes the engine's
    // window 1.
    for (const auto& bytes :
         {v2, v2.substr(0, 0) + cb::map(8) + v2.substr(1) + cb::text("mfcc_size") + cb::uint(9)}) {
        const auto ref = WakewordRef::from_v2(WakewordV2::load_from_file(write(bytes)));
        EXPECT_EQ(ref.mfcc_size, 2);
        EXPECT_EQ(ref.threshold, 0.6f);
        auto engine = sorvik::Sorvik::create({});
        EXPECT_NO_THROW(engine.add_wakeword_from_file("hi", write(bytes)));
        EXPECT_EQ(engine.max_mfcc_frames(), 1u);
    }

    auto engine = sorvik::Sorvik::create({});
    EXPECT_NO_THROW(engine.add_wakeword_from_file("hi", path()));
    try {
        // An empty map is well-formed CBOR, so each kind gets as far as its first missing field.
        // The message also shows the order in which the kinds are tried.
        engine.add_wakeword_from_file("other", write(cb::map(0)));
        FAIL();
    } catch (const sorvik::Error& e) {
        // Every kind's reason, so the user sees why the file was refused.
        EXPECT_STREQ(e.what(),
                     "no wake word kind reads the file (WakewordV2: missing field `name`; "
                     "WakewordRef: missing field `name`; WakewordModel: missing field `labels`)");
    }
    // A file that cannot be opened is reported once, not once for each kind.
    try {
        engine.add_wakeword_from_file("other", path("absent.swm"));
        FAIL();
    } catch (const sorvik::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to open file " + path("absent.swm") + ": No such file or directory");
    }
}

TEST_F(ModelFile, ReadsTheNeuralKind) {
    // Dims of 1 and 2 call for two 4-byte floats, here a byte string of 8. The second tensor has
    // its fields in another order, dims of indefinite length and its bytes as a list of integers;
    // both forms must load.
    const std::string tensor = cb::map(3) + cb::text("bytes") + cb::bytes(std::string(8, '\1')) +
                               cb::text("dims") + cb::array(2) + cb::uint(1) + cb::uint(2) +
                               cb::text("d_type") + cb::text("f32");
    const std::string listed = cb::map(3) + cb::text("d_type") + cb::text("u8") + cb::text("dims") +
                               "\x9F" + cb::uint(2) + cb::brk + cb::text("bytes") + cb::array(2) +
                               cb::uint(7) + cb::uint(255);
    const std::string model =
        cb::map(6) + cb::text("labels") + cb::array(2) + cb::text("none") + cb::text("hey") +
        cb::text("train_size") + cb::uint(0xFFFFFFFFFFFFFFFFULL) + cb::text("mfcc_size") +
        cb::uint(16) + cb::text("m_type") + cb::text("Small") + cb::text("weights") + cb::map(2) +
        cb::text("ln1.weight") + tensor + cb::text("ln1.bias") + listed + cb::text("rms_level") +
        cb::f32(0.25f);
    // Loading does not ask for a whole network: there is no ln2 tensor here, and the file still
    // loads. The largest 64-bit train_size must come through unchanged.
    const auto m = WakewordModel::load_from_file(write(model));
    EXPECT_EQ(m.labels, (std::vector<std::string>{"none", "hey"}));
    EXPECT_EQ(m.train_size, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(m.m_type, sorvik::ModelType::Small);
    EXPECT_EQ(m.weights.at("ln1.weight").dims, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(m.weights.at("ln1.bias").bytes, (std::vector<std::uint8_t>{7, 255}));
    EXPECT_EQ(m.weights.at("ln1.bias").d_type, "u8");

    std::string bad_type = model;
    // Both texts are 5 characters and a header byte, so 6 bytes are exchanged and the variant name
    // is the only error.
    bad_type.replace(bad_type.find(cb::text("Small")), 6, cb::text("Huge!"));
    EXPECT_NE(load_error<WakewordModel>(bad_type).find("unknown variant `Huge!`"),
              std::string::npos);
}

} // namespace
