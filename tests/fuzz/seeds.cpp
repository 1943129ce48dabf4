// Writes the fuzz targets' starting corpora, made by the project's own
// writers (and the test helpers' WAV writer) so they follow the formats as
// they change: `fuzz_seeds DIR` fills DIR/<target>/.
#include "core/dsp.hpp"
#include "core/memory.hpp"
#include "settings/settings.hpp"
#include "support/cbor_build.hpp"
#include "support/sorvik_speech.hpp"

#include <sorvik/wakewords/wakeword_ref.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace vocora;
namespace fs = std::filesystem;

namespace {

// The directory is made on demand, so a caller can name a target's directory before it exists.
// Opening the file truncates it, so a second run replaces seeds of the same name and leaves other
// files in the corpus alone. Binary mode keeps the bytes exactly as given.
void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Copies byte for byte, zero bytes included, because the length comes from the vector and not from
// a terminator.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Gives frames * channels interleaved samples: 1000 stereo frames make 2000 values. The sine runs
// over the sample index, not the frame index, so the channels of one frame differ and a downmix
// has something to mix. The amplitude of 0.5 stays inside the float range of -1 to 1.
std::vector<float> tone(std::size_t frames, int channels) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) {
        out.push_back(0.5f * std::sin(0.07f * static_cast<float>(i)));
    }
    return out;
}

void wav_seeds(const fs::path& dir) {
    struct Kind {
        const char* name;
        int rate, channels, bits;
        bool is_float;
    };
    // The rates lie on both sides of the 24 kHz the decoder's target resamples to, and the sample
    // formats cover 8, 16 and 24 bit integers and 32 bit floats. The name becomes the seed's file
    // name, so two kinds with one name would leave a single file.
    const Kind kinds[] = {
        {"16k_mono_16", 16000, 1, 16, false},   {"48k_stereo_16", 48000, 2, 16, false},
        {"22k_mono_float", 22050, 1, 32, true}, {"8k_mono_8", 8000, 1, 8, false},
        {"44k_mono_24", 44100, 1, 24, false},
    };
    for (const auto& k : kinds) {
        // The frame count is fixed, so the length in time depends on the rate: 1000 frames last
        // 62.5 ms at 16 kHz and about 21 ms at 48 kHz.
        write(dir, k.name,
              test::wav_bytes(tone(1000, k.channels), k.rate, k.channels, k.bits, k.is_float));
    }
    // Our own writer, with the extensible fmt chunk for three channels.
    write(dir, "encoded_3ch", text_of(dsp::encode_wav({tone(700, 3), 24000, 3})));
}

void wake_seeds(const fs::path& dir) {
    // Four frames of 16 coefficients that climb by 0.1 from one to the next across frame borders.
    // With base 0.5 the first is 0.5 and the last, at t = 3 and c = 15, is 0.5 + 6.3 = 6.8.
    const auto frames = [](float base) {
        sorvik::Features f;
        for (int t = 0; t < 4; ++t) {
            sorvik::MfccFrame frame;
            for (int c = 0; c < 16; ++c) {
                frame.push_back(base + 0.1f * static_cast<float>(t * 16 + c));
            }
            f.push_back(frame);
        }
        return f;
    };
    // The model below is saved by the library straight to a path, not through write, so the
    // directory has to be there first.
    fs::create_directories(dir);
    // The reference frames use base 0.5, the mean of the two takes at 0.0 and 1.0, so the three
    // sets agree with each other.
    sorvik::WakewordRef::create("hey ilvo", 0.45f, 0.17f, frames(0.5f),
                                {{"take1.wav", frames(0.0f)}, {"take2.wav", frames(1.0f)}}, 0.2f)
        .save_to_file((dir / "ref.swm").string());

    // A neural model small enough that a second of audio runs its network:
    // 15 frames of 16 coefficients into one hidden unit and two labels.
    namespace cb = test::cb;
    // The values and the shape are given apart, so the product of the dims has to match the number
    // of values, as 1 * 240 does for the first weight.
    const auto tensor = [](std::vector<float> values, std::vector<std::uint64_t> dims) {
        return cb::tensor(cb::f32_bytes(values), dims);
    };
    // The shapes have to chain: 15 * 16 = 240 inputs go into one hidden unit, which feeds two
    // outputs, one for each label. A change to the frame count, the coefficients or the labels
    // needs matching tensor sizes here.
    write(dir, "neural.swm",
          cb::neural_model({"none", "hey ilvo"}, 15, 16, "Tiny",
                           {{"ln1.weight", tensor(std::vector<float>(240, 0.01f), {1, 240})},
                            {"ln1.bias", tensor({0.5f}, {1})},
                            {"ln2.weight", tensor({-1.0f, 2.0f}, {2, 1})},
                            {"ln2.bias", tensor({0.0f, 1.0f}, {2})}}));
}

// Takes the root of all corpora, as it fills the directories of several targets. Most JSON is in
// raw literals, so a backslash escape reaches the reader under test as written.
void text_seeds(const fs::path& root) {
    write(root / "settings", "new_file", settings::to_json_text(settings::Settings::new_file()));
    write(root / "settings", "empty", "{}");
    // Sets the response id and two exchanges, the two parts the conversation target compares after
    // its round trip.
    core::memory::ConversationState state{
        "resp_123", {{"what time is it", "It is noon."}, {"thanks", "You're welcome."}}};
    write(root / "conversation", "two", core::memory::to_json_text(state));
    write(root / "conversation", "empty", "{}");

    const std::vector<std::string> events = {
        R"({"type":"input_audio_buffer.speech_started"})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":" hi "})",
        R"({"type":"response.output_audio_transcript.delta","delta":"Hel"})",
        R"({"type":"response.output_audio.delta","delta":"AAABAAIA"})",
        R"({"type":"response.output_text.done","text":"Hello."})",
        R"({"type":"response.done"})",
        R"({"type":"error","error":{"message":"bad"}})",
    };
    // The number in a file name is the position in the list, so an entry put in the middle renames
    // the seeds after it. The target applies one message per run; the files don't form a sequence.
    for (std::size_t i = 0; i < events.size(); ++i) {
        write(root / "realtime_event", "event" + std::to_string(i), events[i]);
    }
    // Far deeper than the readers take, within the fuzzers' 64 KiB inputs.
    const auto deep = std::string(30000, '[') + std::string(30000, ']');
    // The wrapper adds 21 bytes to the 60000 brackets, which keeps the seed under 65536, and
    // closes the object, so that depth is the one thing out of the ordinary.
    write(root / "realtime_event", "deep_error", R"({"type":"error","e":)" + deep + "}");

    // The lines the tests' stand-in app-server sends.
    const std::vector<std::string> app_server = {
        R"({"id":1,"result":{"userAgent":"codex"}})",
        R"({"id":2,"error":{"code":-32600,"message":"bad request"}})",
        R"({"id":"abc","method":"item/tool/requestUserInput","params":{}})",
        R"({"id":7,"method":"execCommandApproval"})",
        R"({"method":"item/completed","params":{"threadId":"t","turnId":"u",)"
        R"("item":{"type":"agentMessage","text":"Done.","phase":"final_answer"}}})",
        R"({"method":"turn/completed","params":{"threadId":"t","turn":{"id":"u",)"
        R"("status":"failed","error":{"message":"quota"}}}})",
        R"({"id":-2,"result":{"data":[]}})",
        R"({"id":2.0,"result":{"data":[]}})",
        "not json",
        R"({"id":1,"result":)" + deep + "}",
    };
    // Neighbouring literals without a comma join into one entry, so the ten entries become line0
    // to line9 and line4 is the whole "item/completed" message.
    for (std::size_t i = 0; i < app_server.size(); ++i) {
        write(root / "codex_line", "line" + std::to_string(i), app_server[i]);
    }
    const std::vector<std::string> computer_use = {
        R"({"id":1,"result":{"content":[{"type":"text","text":"Finder running"}],"isError":false}})",
        R"({"id":1,"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"AA=="},)"
        R"({"kind":"other"}]}})",
        R"({"id":1,"result":{"content":[]}})",
        R"({"id":1,"error":{"code":-32000,"message":"no such tool"}})",
        R"({"id":2,"result":{}})",
        R"({"method":"codex/event","params":{}})",
        R"({"id":1,"result":{"content":[)" + deep + "]}}",
        // Longer than the 8000 bytes a tool result keeps.
        R"({"id":1,"result":{"content":[{"type":"text","text":")" + std::string(9000, 'x') +
            R"("}]}})",
    };
    // The target looks for the reply to request 1, so reply4, with id 2, and reply5, with no id,
    // are lines that don't answer it.
    for (std::size_t i = 0; i < computer_use.size(); ++i) {
        write(root / "computer_use_reply", "reply" + std::to_string(i), computer_use[i]);
    }
    const std::vector<std::string> mistral = {
        R"({"type":"session.created","session":{"id":"s"}})",
        R"({"type":"transcription.text.delta","text":" hel"})",
        R"({"type":"transcription.done","text":"ignored"})",
        R"({"type":"error","error":{"message":"bad audio","code":3}})",
        R"({"type":"transcription.language","audio_language":"en"})",
        R"({"type":"error","e":)" + deep + "}",
    };
    for (std::size_t i = 0; i < mistral.size(); ++i) {
        write(root / "mistral_realtime", "event" + std::to_string(i), mistral[i]);
    }
    // The padding takes each of its forms: two signs for a last group of one byte, one sign for
    // two bytes, none for three, and no input at all.
    const std::vector<std::string> base64 = {"", "AA==", "AAE=", "aGVsbG8gd29ybGQ=", "////"};
    for (std::size_t i = 0; i < base64.size(); ++i) {
        write(root / "base64", "b" + std::to_string(i), base64[i]);
    }
    const std::vector<std::string> json = {R"({"a":[1,2.5,-3e2,true,null],"b":{"c":"\u00e9\n"}})",
                                           R"({"a":1,"a":2})", "[]", R"("text")", deep};
    // j1 repeats a key, which the plain reader takes and the unique-key reader refuses; j4 is the
    // text nested past the depth limit.
    for (std::size_t i = 0; i < json.size(); ++i) {
        write(root / "json_read", "j" + std::to_string(i), json[i]);
    }
    // The last link is followed by a full stop that belongs to the sentence, and the first carries
    // a query.
    write(root / "speakable", "links",
          "See https://www.example.com/docs?q=1 and /usr/local/bin/tool, or http://x.y/.");
    write(root / "caption", "marks", "**Bold** and *slanted* `code`\n- one\n\n- two, **a**, b");
    // None of the three markers is closed, and they overlap.
    write(root / "caption", "open", "`open *mark **never closed");
}

void silero_seeds(const fs::path& dir) {
    // A graph with an If node whose then_branch holds one float tensor: the
    // path every weight takes, here with four bytes of data and with none.
    const std::string header = "\x3a\x24\x0a\x22\x22\x02If\x2a\x1c\x0a\x0bthen_branch\x32\x0d"
                               "\x2a\x0b\x10\x01\x42\x01"
                               "a";
    // The length is passed because the data holds zero bytes, at which a plain literal would be
    // cut short. In the header, the final "a" is a literal of its own, since a hex escape would
    // otherwise take it as one more digit.
    write(dir, "one_weight", header + std::string("\x4a\x04\x00\x00\x80\x3f", 6));
    write(dir, "empty_weight",
          std::string("\x3a\x20\x0a\x1e\x22\x02If\x2a\x18\x0a\x0bthen_branch\x32\x09"
                      "\x2a\x07\x10\x01\x42\x01"
                      "a\x4a\x00",
                      34));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seeds DIR\n";
        return 2;
    }
    // text_seeds gets the root itself; the other writers each get the directory of one target.
    const fs::path root = argv[1];
    wav_seeds(root / "wav");
    wake_seeds(root / "wake_model");
    text_seeds(root);
    silero_seeds(root / "silero");
    return 0;
}
