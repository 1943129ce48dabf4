// How well the wake word is heard: speaks "hey ilvo" inside other speech in
// many synthetic voices (espeak-ng, flite and, where installed, festival),
// mixes pink noise and babble at 20, 10 and 5 dB under it, and streams each
// recording through the program's own path (the first-start model from
// synth::synthetic_takes and enroll::write_model, or an enrolment through
// enroll::save_takes_and_train; WakeWordDetector::observe in 10 ms chunks at
// 48 kHz). Prints detection per condition, false wakes an hour of read text
// and of each noise alone and under read text, near-miss phrases, and for
// the first-start model and enrolled ones the operating point at the
// threshold the build writes: in the full form a threshold sweep around it
// (also as CSV and SVG) and the best threshold within 1 false wake an hour
// of read text and 0.5 of noise alone. A detection counts only
// when neither the same noise alone nor the words around the phrase under
// it (the phrase's span silent) wake the detector in the phrase's window: a
// wake they give on their own says nothing about the phrase. The false-wake
// material is read text, noise alone and music (melodies, plucked strings,
// held chords, a song), each counted an hour of its own. A test voice counts
// as unseen by a model only when it shares no speaker with a voice of the
// model's takes (flite's kal and festival's kal_diphone are one speaker).
//
//   wake_accuracy [--short] [--jobs N] [--out DIR] [--candidates]
//
// --short is a few minutes of material, to keep the program working in CI.
// --candidates measures other voices for the six synthetic variants instead,
// each to be judged on the synthesisers it was not built from.
#include "core/child.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "wake/detector.hpp"
#include "wake/enroll.hpp"
#include "wake/synth.hpp"
#include "wake_music.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace vocora;
namespace synth = wake::synth;
namespace enroll = wake::enroll;
namespace bp = boost::process::v2;
namespace fs = std::filesystem;
using Samples = std::vector<float>;

constexpr const char* PHRASE = "hey ilvo";
constexpr std::uint32_t RATE = 16000;
constexpr std::uint32_t MIC_RATE = 48000;
constexpr std::size_t MIC_CHUNK = MIC_RATE / 100;
// A detection counts for the phrase from its start until this long after its
// end: the engine reports once its match has stopped recurring.
constexpr double DETECTION_SLACK_S = 1.5;
constexpr float SWEEP[] = {0.48f, 0.50f, 0.52f, 0.53f, 0.54f, 0.55f,
                           0.56f, 0.57f, 0.58f, 0.60f, 0.62f};
// The limits a model's threshold is chosen within: false wakes an hour of
// read text, of music, and of any noise alone.
constexpr double MAX_READ_FALSE_WAKES = 1.0;
constexpr double MAX_MUSIC_FALSE_WAKES = 1.0;
constexpr double MAX_NOISE_FALSE_WAKES = 0.5;

struct Options {
    bool short_form = false;
    bool candidates = false;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
    fs::path out = "wake-accuracy";
};

// How much material each part of the run speaks.
struct Sizes {
    std::size_t espeak_speakers, flite_speakers, festival_speakers;
    std::size_t near_miss_speakers;
    double read_seconds;
    // The length of each noise bed, all of which is also scanned alone.
    double noise_seconds;
    // The length of each kind of music.
    double music_seconds;
    std::size_t enrolled_users;
    std::size_t utterances_per_user;
};

constexpr Sizes FULL{96, 60, 30, 24, 3660.0, 600.0, 540.0, 4, 24};
constexpr Sizes SHORT{8, 6, 2, 2, 90.0, 20.0, 15.0, 1, 6};

// ---------------------------------------------------------------- work

// Runs f(i) for i in [0, n) on `jobs` threads; results go by index, so the
// order of the work does not change them. The first failure is rethrown.
template <typename F>
void parallel_for(std::size_t n, unsigned jobs, F f) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::vector<std::jthread> threads;
    for (unsigned j = 0; j < std::min<std::size_t>(jobs, n); ++j) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) {
                try {
                    f(i);
                } catch (...) {
                    const std::lock_guard lock(failure_mutex);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
            }
        });
    }
    threads.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---------------------------------------------------------------- speech

// A voice the material is spoken in; festival is only a test voice.
struct Speaker {
    synth::Variant variant;
    std::string label() const {
        const auto& v = variant.voice;
        return v.program + ":" + (v.name.empty() ? "default" : v.name);
    }
};

std::atomic<int> take_counter{1000};

bool on_path(const std::string& program) {
    return !bp::environment::find_executable(program).empty();
}

Samples wav_file_16k(const fs::path& path) {
    const auto bytes = core::fsutil::read_file(path);
    const auto audio = dsp::decode_wav(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    fs::remove(path);
    return dsp::resample_linear(audio.mono(), audio.sample_rate, RATE);
}

// festival's text2wave reads its text from a file; the stretch sets the rate.
Samples festival(const synth::Variant& v, const std::string& text) {
    const auto n = std::to_string(take_counter++);
    const auto in = fs::temp_directory_path() / ("festival-" + n + ".txt");
    const auto out = fs::temp_directory_path() / ("festival-" + n + ".wav");
    core::fsutil::write_file_atomic(in, text);
    const std::vector<std::string> args{
        "-o",
        out.string(),
        "-eval",
        "(voice_" + v.voice.name + ")",
        "-eval",
        "(Parameter.set 'Duration_Stretch " + std::to_string(175.0 / v.words_per_minute) + ")",
        in.string()};
    boost::asio::io_context ctx;
    bp::process child(ctx, bp::environment::find_executable("text2wave"), args,
                      core::child::ChildStart::tool());
    const int status = child.wait();
    fs::remove(in);
    if (status != 0) {
        throw Error("text2wave exited " + std::to_string(status));
    }
    return wav_file_16k(out);
}

Samples speak(const Speaker& speaker, const std::string& text) {
    if (speaker.variant.voice.program == "festival") {
        return festival(speaker.variant, text);
    }
    auto variant = speaker.variant;
    variant.number = take_counter++;
    return synth::render(variant, text).samples;
}

// ---------------------------------------------------------------- voices

const std::vector<std::string> ESPEAK_ACCENTS{
    "en",     "en-us",          "en-gb-scotland", "en-gb-x-rp",
    "en-029", "en-gb-x-gbclan", "en-gb-x-gbcwmd", "en-us-nyc"};
const std::vector<std::string> ESPEAK_VARIANTS{"",    "+m1", "+m2", "+m3", "+m4", "+m5", "+m6",
                                               "+m7", "+f1", "+f2", "+f3", "+f4", "+f5"};
const std::vector<std::string> FLITE_VOICES{"kal", "kal16", "awb", "rms", "slt"};
const std::vector<std::string> FESTIVAL_VOICES{"kal_diphone", "ked_diphone",
                                               "cmu_us_slt_arctic_hts"};

bool festival_voice_installed(const std::string& voice) {
    const fs::path voices = "/usr/share/festival/voices";
    return fs::exists(voices / "english" / voice) || fs::exists(voices / "us" / voice);
}

std::vector<std::string> installed_festival_voices() {
    std::vector<std::string> voices;
    if (on_path("text2wave")) {
        std::copy_if(FESTIVAL_VOICES.begin(), FESTIVAL_VOICES.end(), std::back_inserter(voices),
                     festival_voice_installed);
    }
    return voices;
}

// Who speaks in a voice. flite's kal and kal16 and festival's kal_diphone
// are one speaker, as are flite's slt and festival's HTS slt. An espeak-ng
// voice is its variant: the accent changes the words, not the voice, and
// every accent without a variant speaks with the default one.
std::string speaker_of(const synth::Voice& v) {
    if (v.program == "espeak-ng") {
        const auto plus = v.name.find('+');
        return "espeak-ng" + (plus == std::string::npos ? std::string() : v.name.substr(plus));
    }
    static const std::map<std::string, std::string> same{
        {"kal16", "kal"}, {"kal_diphone", "kal"}, {"cmu_us_slt_arctic_hts", "slt"}};
    const auto it = same.find(v.name);
    return it == same.end() ? v.name : it->second;
}

std::set<std::string> speakers_of(const std::vector<synth::Voice>& voices) {
    std::set<std::string> out;
    for (const auto& v : voices) {
        out.insert(speaker_of(v));
    }
    return out;
}

int uniform(std::mt19937& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// espeak-ng speakers: eight accents, thirteen voice variants, 130-200 words
// a minute and pitch 30-70, drawn from a fixed seed.
std::vector<Speaker> espeak_speakers(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Speaker> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto name = ESPEAK_ACCENTS[i % ESPEAK_ACCENTS.size()] +
                          ESPEAK_VARIANTS[uniform(rng, 0, int(ESPEAK_VARIANTS.size()) - 1)];
        out.push_back({{0, uniform(rng, 130, 200), uniform(rng, 30, 70), 0, {"espeak-ng", name}}});
    }
    return out;
}

// flite and festival speakers: each voice at 130-200 words a minute; flite's
// pitch mean is drawn around its voice's own.
std::vector<Speaker> other_speakers(const std::string& program,
                                    const std::vector<std::string>& voices, std::size_t count,
                                    std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Speaker> out;
    for (std::size_t i = 0; i < count && !voices.empty(); ++i) {
        const auto& name = voices[i % voices.size()];
        const bool female = name == "slt" || name.find("slt") != std::string::npos;
        const int hz = female ? uniform(rng, 150, 210) : uniform(rng, 85, 130);
        out.push_back({{0, uniform(rng, 130, 200), 0, hz, {program, name}}});
    }
    return out;
}

// ---------------------------------------------------------------- text

// Common English words; sentences drawn from them never hold the phrase.
constexpr std::string_view WORD_TEXT =
    "the a and of to in is it that was for on are with they be at one have this from by hot "
    "word but what some we can out other were all there when up use your how said an each she "
    "which do their time if will way about many then them write would like so these her long "
    "make thing see him two has look more day could go come did number sound no most people "
    "my over know water than call first who may down side been now find head stand own page "
    "should country found answer school grow study still learn plant cover food sun four "
    "between state keep eye never last let thought city tree cross farm hard start might "
    "story saw far sea draw left late run while press close night real life few north open "
    "seem together next white children begin got walk example ease paper group always music "
    "those both mark often letter until mile river car feet care second book carry took "
    "science eat room friend began idea fish mountain stop once base hear horse cut sure "
    "watch color face wood main enough plain girl usual young ready above ever red list "
    "though feel talk bird soon body dog family direct pose leave song measure door product "
    "black short numeral class wind question happen complete ship area half rock order fire "
    "south problem piece told knew pass since top whole king space heard best hour better "
    "true during hundred five remember step early hold west ground interest reach fast verb "
    "sing listen six table travel less morning ten simple several vowel toward war lay "
    "against pattern slow center love person money serve appear road map rain rule govern "
    "pull cold notice voice unit power town fine certain fly fall lead cry dark machine note "
    "wait plan figure star box noun field rest correct able pound done beauty drive stood "
    "contain front teach week final gave green oh quick develop ocean warm free minute strong "
    "special mind behind clear tail produce fact street inch multiply nothing course stay "
    "wheel full force blue object decide surface deep moon island foot system busy test "
    "record boat common gold possible plane stead dry wonder laugh thousand ago ran check "
    "game shape equate miss brought heat snow tire bring yes distant fill east paint language "
    "among hello evening video silver level olive elbow yellow every heavy alive believe";

const std::vector<std::string> WORDS = [] {
    std::vector<std::string> words;
    std::istringstream in{std::string(WORD_TEXT)};
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}();

std::string sentence(std::mt19937& rng) {
    std::string text;
    const int words = uniform(rng, 5, 13);
    for (int w = 0; w < words; ++w) {
        text += (w ? " " : "") + WORDS[std::size_t(uniform(rng, 0, int(WORDS.size()) - 1))];
    }
    return text + ". ";
}

// About `words` words of read text.
std::string paragraph(std::mt19937& rng, int words) {
    std::string text;
    while (std::count(text.begin(), text.end(), ' ') < words) {
        text += sentence(rng);
    }
    return text;
}

// ---------------------------------------------------------------- signals

float rms(std::span<const float> s) {
    double sum = 0.0;
    for (float x : s) {
        sum += double(x) * x;
    }
    return s.empty() ? 0.0f : float(std::sqrt(sum / double(s.size())));
}

// The level of the speech itself: the RMS over 40 ms windows within 30 dB
// of the loudest one, so pauses do not lower it.
float speech_level(std::span<const float> s) {
    constexpr std::size_t window = RATE / 25;
    std::vector<float> levels;
    for (std::size_t i = 0; i + window <= s.size(); i += window) {
        levels.push_back(rms(s.subspan(i, window)));
    }
    if (levels.empty()) {
        return rms(s);
    }
    const float floor = *std::max_element(levels.begin(), levels.end()) * 0.0316f;
    double sum = 0.0;
    std::size_t n = 0;
    for (float l : levels) {
        if (l > floor) {
            sum += double(l) * l;
            ++n;
        }
    }
    return float(std::sqrt(sum / double(n)));
}

// Pink noise from white through Paul Kellet's economy filter.
Samples pink_noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> white(0.0f, 1.0f);
    Samples out(n);
    float b0 = 0, b1 = 0, b2 = 0;
    for (auto& s : out) {
        const float w = white(rng);
        b0 = 0.99765f * b0 + w * 0.0990460f;
        b1 = 0.96300f * b1 + w * 0.2965164f;
        b2 = 0.57000f * b2 + w * 1.0526913f;
        s = b0 + b1 + b2 + w * 0.1848f;
    }
    return out;
}

Samples silence(double seconds) {
    return Samples(std::size_t(seconds * RATE), 0.0f);
}

void append(Samples& to, const Samples& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// ---------------------------------------------------------------- material

// One recording: carrier speech, the phrase (or a near miss), more speech.
struct Utterance {
    std::string speaker;
    Samples audio;
    double phrase_begin_s = 0.0;
    double phrase_end_s = 0.0;
    float phrase_level = 0.0f;
    // Who speaks, as speaker_of names them.
    std::string who;
};

// The speech around the phrase: a few words before and after it.
struct Context {
    Samples before, after;
    double gap_before_s, gap_after_s;
};

Context context(const Speaker& speaker, std::uint32_t seed) {
    std::mt19937 rng(seed);
    const auto before_text = paragraph(rng, uniform(rng, 3, 8));
    const auto after_text = paragraph(rng, uniform(rng, 3, 8));
    return {speak(speaker, before_text), speak(speaker, after_text), 0.3 + 0.1 * uniform(rng, 0, 4),
            0.4 + 0.1 * uniform(rng, 0, 4)};
}

Utterance in_context(const Speaker& speaker, const std::string& phrase, const Context& around) {
    const auto spoken = speak(speaker, phrase);
    Utterance u{speaker.label(),
                silence(0.5),
                0,
                0,
                speech_level(spoken),
                speaker_of(speaker.variant.voice)};
    append(u.audio, around.before);
    append(u.audio, silence(around.gap_before_s));
    u.phrase_begin_s = double(u.audio.size()) / RATE;
    append(u.audio, spoken);
    u.phrase_end_s = double(u.audio.size()) / RATE;
    append(u.audio, silence(around.gap_after_s));
    append(u.audio, around.after);
    append(u.audio, silence(1.0));
    return u;
}

std::vector<Utterance> utterances(const std::vector<Speaker>& speakers, const std::string& phrase,
                                  std::uint32_t seed, unsigned jobs) {
    std::vector<Utterance> out(speakers.size());
    parallel_for(speakers.size(), jobs, [&](std::size_t i) {
        out[i] = in_context(speakers[i], phrase, context(speakers[i], seed + std::uint32_t(i)));
    });
    return out;
}

// Each phrase said by every speaker, each speaker always with the same
// words around it: [phrase][speaker].
std::vector<std::vector<Utterance>> phrase_sets(const std::vector<Speaker>& speakers,
                                                const std::vector<std::string>& phrases,
                                                std::uint32_t seed, unsigned jobs) {
    std::vector<std::vector<Utterance>> out(phrases.size(),
                                            std::vector<Utterance>(speakers.size()));
    parallel_for(speakers.size(), jobs, [&](std::size_t i) {
        const auto around = context(speakers[i], seed + std::uint32_t(i));
        for (std::size_t p = 0; p < phrases.size(); ++p) {
            out[p][i] = in_context(speakers[i], phrases[p], around);
        }
    });
    return out;
}

double seconds_of(const std::vector<Samples>& clips) {
    double s = 0.0;
    for (const auto& c : clips) {
        s += double(c.size()) / RATE;
    }
    return s;
}

// Read text in all voices, paragraph by paragraph, until `seconds` of it.
std::vector<Samples> read_text(const std::vector<Speaker>& voices, double seconds,
                               std::uint32_t seed, unsigned jobs) {
    std::vector<Samples> out;
    while (seconds_of(out) < seconds) {
        // A 75-word paragraph is about 25 s of speech.
        const std::size_t first = out.size();
        const auto more = std::size_t(std::ceil((seconds - seconds_of(out)) / 25.0));
        out.resize(first + more);
        parallel_for(more, jobs, [&](std::size_t k) {
            const std::size_t i = first + k;
            std::mt19937 rng(seed + std::uint32_t(i));
            out[i] = speak(voices[i % voices.size()], paragraph(rng, 75));
        });
    }
    return out;
}

// Several voices reading at once, each at the same level: the read text
// dealt paragraph by paragraph to `voices` tracks, so the bed repeats only
// once the text runs out.
Samples babble(const std::vector<Samples>& text, std::size_t voices, double seconds) {
    std::vector<Samples> tracks(voices);
    for (std::size_t i = 0; i < text.size(); ++i) {
        append(tracks[i % voices], text[i]);
    }
    std::erase_if(tracks, [](const Samples& t) { return t.empty(); });
    Samples bed(std::size_t(seconds * RATE), 0.0f);
    for (const auto& v : tracks) {
        const float gain = 1.0f / std::max(speech_level(v), 1e-6f);
        for (std::size_t i = 0; i < bed.size(); ++i) {
            bed[i] += v[i % v.size()] * gain;
        }
    }
    return bed;
}

struct Condition {
    std::string name;
    const Samples* noise; // null for quiet
    double snr_db;
};

// The condition's noise at `snr_db` below `level`, `n` samples of it from
// `offset` on; empty in quiet.
Samples noise_at(const Condition& c, float level, std::size_t offset, std::size_t n) {
    if (!c.noise) {
        return {};
    }
    const auto& noise = *c.noise;
    const float gain = level / std::pow(10.0f, float(c.snr_db) / 20.0f) / rms(noise);
    Samples out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = noise[(offset + i) % noise.size()] * gain;
    }
    return out;
}

// The noise under a recording, taken from a place that depends on the seed.
Samples noise_under(const Utterance& u, const Condition& c, std::uint32_t seed) {
    return c.noise
               ? noise_at(c, u.phrase_level, std::mt19937(seed)() % c.noise->size(), u.audio.size())
               : Samples{};
}

Samples mixed(const Samples& audio, const Samples& noise) {
    Samples out = audio;
    for (std::size_t i = 0; i < noise.size(); ++i) {
        out[i] += noise[i];
    }
    return out;
}

// ---------------------------------------------------------------- detection

// The times in seconds at which the program's detector woke on `audio`,
// streamed as a microphone at 48 kHz in 10 ms chunks.
std::vector<double> wakes(const sorvik::WakewordRef& model, const Samples& audio) {
    auto engine = sorvik::Sorvik::create(sorvik::EngineConfig{});
    engine.add_wakeword_ref(model.name, model);
    wake::WakeWordDetector detector(std::move(engine));
    const auto mic = dsp::resample_linear(audio, RATE, MIC_RATE);
    std::vector<double> out;
    for (std::size_t at = 0; at + MIC_CHUNK <= mic.size(); at += MIC_CHUNK) {
        const RecordedAudio chunk{
            Samples(mic.begin() + std::ptrdiff_t(at), mic.begin() + std::ptrdiff_t(at + MIC_CHUNK)),
            MIC_RATE, 1};
        if (detector.observe(chunk)) {
            out.push_back(double(at + MIC_CHUNK) / MIC_RATE);
        }
    }
    return out;
}

bool wakes_for_phrase(const sorvik::WakewordRef& model, const Utterance& u, const Samples& audio) {
    const auto times = wakes(model, audio);
    return std::any_of(times.begin(), times.end(), [&](double t) {
        return t >= u.phrase_begin_s && t <= u.phrase_end_s + DETECTION_SLACK_S;
    });
}

// The recording with the phrase's span silent: the words around it only.
Samples without_phrase(const Utterance& u) {
    Samples out = u.audio;
    const auto begin = std::size_t(u.phrase_begin_s * RATE);
    const auto end = std::min(out.size(), std::size_t(u.phrase_end_s * RATE));
    std::fill(out.begin() + std::ptrdiff_t(begin), out.begin() + std::ptrdiff_t(end), 0.0f);
    return out;
}

// Heard: a wake in the phrase's window that neither the noise alone nor
// the words around the phrase under the same noise give.
bool heard(const sorvik::WakewordRef& model, const Utterance& u, const Samples& noise) {
    return wakes_for_phrase(model, u, mixed(u.audio, noise)) &&
           (noise.empty() || !wakes_for_phrase(model, u, noise)) &&
           !wakes_for_phrase(model, u, mixed(without_phrase(u), noise));
}

// The share of the recordings in which the phrase was heard.
double detection(const sorvik::WakewordRef& model, const std::vector<Utterance>& set,
                 const Condition& c, unsigned jobs) {
    std::vector<char> hits(set.size());
    parallel_for(set.size(), jobs, [&](std::size_t i) {
        hits[i] = heard(model, set[i], noise_under(set[i], c, std::uint32_t(i) * 7919u + 17u));
    });
    return set.empty() ? 0.0 : double(std::count(hits.begin(), hits.end(), 1)) / double(set.size());
}

double hours(const std::vector<Samples>& text) {
    return seconds_of(text) / 3600.0;
}

double false_wakes_per_hour(const sorvik::WakewordRef& model, const std::vector<Samples>& text,
                            unsigned jobs) {
    std::vector<std::size_t> counts(text.size());
    parallel_for(text.size(), jobs,
                 [&](std::size_t i) { counts[i] = wakes(model, text[i]).size(); });
    std::size_t total = 0;
    for (auto c : counts) {
        total += c;
    }
    return double(total) / hours(text);
}

// False wakes an hour of the condition's noise bed alone, whole, at the
// level it has under a phrase of `level`; scanned in 30 s pieces.
double noise_false_wakes_per_hour(const sorvik::WakewordRef& model, const Condition& c, float level,
                                  unsigned jobs) {
    const std::size_t piece = 30 * RATE;
    std::vector<Samples> pieces((c.noise->size() + piece - 1) / piece);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        pieces[i] = noise_at(c, level, i * piece, std::min(piece, c.noise->size() - i * piece));
    }
    return false_wakes_per_hour(model, pieces, jobs);
}

// False wakes an hour of read text with the condition's noise under it, on
// as much of the text as the noise bed is long.
double noisy_text_false_wakes_per_hour(const sorvik::WakewordRef& model,
                                       const std::vector<Samples>& text, const Condition& c,
                                       float level, unsigned jobs) {
    std::vector<Samples> noisy;
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size() && at < c.noise->size(); ++i) {
        noisy.push_back(mixed(text[i], noise_at(c, level, at, text[i].size())));
        at += text[i].size();
    }
    return false_wakes_per_hour(model, noisy, jobs);
}

// False wakes an hour of each kind of music, and of all of it.
struct MusicWakes {
    std::vector<double> per_kind;
    double all = 0.0;
};

MusicWakes music_false_wakes(const sorvik::WakewordRef& model,
                             const std::vector<std::pair<std::string, std::vector<Samples>>>& music,
                             unsigned jobs) {
    MusicWakes out;
    double wakes = 0.0, scanned = 0.0;
    for (const auto& [name, pieces] : music) {
        out.per_kind.push_back(false_wakes_per_hour(model, pieces, jobs));
        wakes += out.per_kind.back() * hours(pieces);
        scanned += hours(pieces);
    }
    out.all = scanned > 0.0 ? wakes / scanned : 0.0;
    return out;
}

sorvik::WakewordRef at_threshold(sorvik::WakewordRef model, float threshold) {
    model.threshold = threshold;
    return model;
}

// ---------------------------------------------------------------- models

sorvik::WakewordRef load_model(const fs::path& path) {
    return sorvik::WakewordRef::load_from_file(path.string());
}

// Arming's road: the synthetic takes alone.
sorvik::WakewordRef first_start_model() {
    return load_model(enroll::write_model(PHRASE, {}, synth::synthetic_takes(PHRASE)));
}

sorvik::WakewordRef model_from_variants(const std::vector<synth::Variant>& variants) {
    std::vector<RecordedAudio> takes;
    for (const auto& v : variants) {
        takes.push_back(synth::render(v, PHRASE));
    }
    return load_model(enroll::write_model(PHRASE, {}, takes));
}

// A user's take as the microphone gives it: 2 s at 48 kHz, faint room noise.
RecordedAudio mic_take(const Samples& phrase, std::uint32_t seed) {
    Samples take = silence(0.4);
    append(take, phrase);
    take.resize(std::max<std::size_t>(take.size() + RATE / 4, 2 * RATE), 0.0f);
    const auto noise = pink_noise(take.size(), seed);
    const float gain = speech_level(phrase) * 0.0316f / rms(noise);
    for (std::size_t i = 0; i < take.size(); ++i) {
        take[i] += noise[i] * gain;
    }
    return {dsp::resample_linear(take, RATE, MIC_RATE), MIC_RATE, 1};
}

// An enrolment: three takes of one voice, a little faster and slower.
sorvik::WakewordRef enrolled_model(const Speaker& user, std::uint32_t seed) {
    std::vector<RecordedAudio> takes;
    for (int n = 0; n < 3; ++n) {
        Speaker take = user;
        take.variant.words_per_minute += (n - 1) * 10;
        takes.push_back(mic_take(speak(take, PHRASE), seed + std::uint32_t(n)));
    }
    return load_model(enroll::save_takes_and_train(PHRASE, takes));
}

// ---------------------------------------------------------------- printing

std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f %%", share * 100.0);
    return text;
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print_row(const std::string& head, const std::vector<std::string>& cells) {
    std::printf("| %s |", head.c_str());
    for (const auto& c : cells) {
        std::printf(" %s |", c.c_str());
    }
    std::printf("\n");
}

void print_header(const std::string& head, const std::vector<std::string>& columns) {
    std::printf("\n");
    print_row(head, columns);
    std::printf("|---|");
    for (std::size_t i = 0; i < columns.size(); ++i) {
        std::printf("---|");
    }
    std::printf("\n");
}

// ---------------------------------------------------------------- the run

struct TestSet {
    std::string name;
    std::vector<Utterance> utterances;
};

struct Material {
    std::vector<TestSet> sets;
    std::vector<std::pair<std::string, std::vector<Utterance>>> near_misses;
    std::vector<Samples> read;
    // Each kind of music in 30 s pieces at the phrases' speech level.
    std::vector<std::pair<std::string, std::vector<Samples>>> music;
    Samples pink;
    Samples babble;
    std::vector<Condition> conditions;
    // The median speech level of the phrases, for the noise scanned alone.
    float phrase_level;
};

const std::vector<std::string> NEAR_MISSES{"hey Elvo", "hey Elmo", "Ilvo",       "they will go",
                                           "hey you",  "hey Ivo",  "hey Alvin",  "hey Ilya",
                                           "hello",    "I'll go",  "hey Silvio", "hey yellow"};

std::vector<Speaker> near_miss_speakers(std::size_t count) {
    auto out = espeak_speakers(count / 2, 301);
    const auto flite = other_speakers("flite", FLITE_VOICES, count - count / 2, 302);
    out.insert(out.end(), flite.begin(), flite.end());
    return out;
}

std::vector<Speaker> reader_voices(const std::vector<std::string>& festival_voices) {
    auto out = espeak_speakers(24, 401);
    const auto flite = other_speakers("flite", FLITE_VOICES, 10, 402);
    out.insert(out.end(), flite.begin(), flite.end());
    const auto fest = other_speakers("festival", festival_voices, festival_voices.size(), 403);
    out.insert(out.end(), fest.begin(), fest.end());
    return out;
}

// A song with words: one espeak-ng singer a piece, a word of read text to
// each note, on the note's pitch and held to its length, over the band.
Samples sung_words(double seconds, std::uint32_t seed) {
    constexpr std::array PITCHES{24, 32, 38, 44, 52, 58, 64, 72, 80};
    std::mt19937 rng(seed);
    Speaker singer = espeak_speakers(1 + seed % 8, seed).back();
    singer.variant.words_per_minute = uniform(rng, 100, 140);
    const double beat = 60.0 / uniform(rng, 70, 120);
    Samples voice;
    int step = uniform(rng, 2, 6);
    while (double(voice.size()) < seconds * RATE) {
        step = std::clamp(step + uniform(rng, -2, 2), 0, int(PITCHES.size()) - 1);
        Speaker note = singer;
        note.variant.pitch = PITCHES[std::size_t(step)];
        auto sung = speak(note, WORDS[std::size_t(uniform(rng, 0, int(WORDS.size()) - 1))]);
        sung.resize(std::max(sung.size(), std::size_t(beat * RATE * uniform(rng, 1, 2))), 0.0f);
        append(voice, sung);
    }
    voice.resize(std::size_t(seconds * RATE));
    return wake_music::over_band(std::move(voice), RATE, seed + 1);
}

std::vector<wake_music::Kind> music_kinds() {
    auto kinds = wake_music::kinds();
    kinds.push_back({"sung words", [](double seconds, std::uint32_t, std::uint32_t seed) {
                         return sung_words(seconds, seed);
                     }});
    return kinds;
}

// `seconds` of one kind of music in 30 s pieces, each brought to `level` as
// speech is measured, so it plays as loud as someone speaking.
std::vector<Samples> music(const wake_music::Kind& kind, double seconds, float level,
                           std::uint32_t seed, unsigned jobs) {
    constexpr double PIECE_S = 30.0;
    std::vector<Samples> out(std::size_t(std::ceil(seconds / PIECE_S)));
    parallel_for(out.size(), jobs, [&](std::size_t i) {
        auto piece = kind.make(std::min(PIECE_S, seconds - double(i) * PIECE_S), RATE,
                               seed + std::uint32_t(i));
        const float gain = level / std::max(speech_level(piece), 1e-6f);
        for (auto& x : piece) {
            x *= gain;
        }
        out[i] = std::move(piece);
    });
    return out;
}

Material make_material(const Sizes& sizes, unsigned jobs) {
    const auto festival_voices = installed_festival_voices();
    Material m;
    m.sets.push_back({"espeak-ng voices",
                      utterances(espeak_speakers(sizes.espeak_speakers, 101), PHRASE, 1000, jobs)});
    m.sets.push_back({"flite voices",
                      utterances(other_speakers("flite", FLITE_VOICES, sizes.flite_speakers, 102),
                                 PHRASE, 2000, jobs)});
    if (!festival_voices.empty()) {
        m.sets.push_back(
            {"festival voices",
             utterances(other_speakers("festival", festival_voices, sizes.festival_speakers, 103),
                        PHRASE, 3000, jobs)});
    }
    auto near = phrase_sets(near_miss_speakers(sizes.near_miss_speakers), NEAR_MISSES, 5000, jobs);
    for (std::size_t p = 0; p < NEAR_MISSES.size(); ++p) {
        m.near_misses.emplace_back(NEAR_MISSES[p], std::move(near[p]));
    }
    m.read = read_text(reader_voices(festival_voices), sizes.read_seconds, 7000, jobs);
    m.babble = babble(m.read, 6, sizes.noise_seconds);
    m.pink = pink_noise(std::size_t(sizes.noise_seconds * RATE), 9000);
    std::vector<float> levels;
    for (const auto& set : m.sets) {
        for (const auto& u : set.utterances) {
            levels.push_back(u.phrase_level);
        }
    }
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2),
                     levels.end());
    m.phrase_level = levels[levels.size() / 2];
    std::uint32_t seed = 11000;
    for (const auto& kind : music_kinds()) {
        m.music.emplace_back(kind.name,
                             music(kind, sizes.music_seconds, m.phrase_level, seed, jobs));
        seed += 1000;
    }
    m.conditions = {{"quiet", nullptr, 0},           {"20 dB pink", &m.pink, 20},
                    {"20 dB babble", &m.babble, 20}, {"10 dB pink", &m.pink, 10},
                    {"10 dB babble", &m.babble, 10}, {"5 dB pink", &m.pink, 5},
                    {"5 dB babble", &m.babble, 5}};
    return m;
}

std::vector<std::string> condition_names(const std::vector<Condition>& conditions) {
    std::vector<std::string> names;
    for (const auto& c : conditions) {
        names.push_back(c.name);
    }
    return names;
}

// What the noise of each condition does alone, at the median phrase's
// level: the rate a detection under it must be read against.
void noise_alone_row(const sorvik::WakewordRef& model, const Material& m, unsigned jobs) {
    std::vector<std::string> cells;
    for (const auto& c : m.conditions) {
        cells.push_back(
            c.noise ? fixed(noise_false_wakes_per_hour(model, c, m.phrase_level, jobs), 1) : "-");
    }
    const auto minutes = fixed(double(m.pink.size()) / RATE / 60.0, 1);
    print_row("false wakes an hour, noise alone (" + minutes + " min each)", cells);
    cells.clear();
    for (const auto& c : m.conditions) {
        cells.push_back(
            c.noise
                ? fixed(noisy_text_false_wakes_per_hour(model, m.read, c, m.phrase_level, jobs), 1)
                : "-");
    }
    print_row("false wakes an hour, read text under the noise (" + minutes + " min each)", cells);
}

void music_row(const sorvik::WakewordRef& model, const Material& m, unsigned jobs) {
    std::vector<std::string> names;
    double scanned = 0.0;
    for (const auto& [name, pieces] : m.music) {
        names.push_back(name + " (" + fixed(hours(pieces) * 60.0, 1) + " min)");
        scanned += hours(pieces);
    }
    names.push_back("all music (" + fixed(scanned, 2) + " h)");
    const auto wakes = music_false_wakes(model, m.music, jobs);
    std::vector<std::string> cells;
    for (double w : wakes.per_kind) {
        cells.push_back(fixed(w, 1));
    }
    cells.push_back(fixed(wakes.all, 2));
    print_header("false wakes an hour of music", names);
    print_row("music at speaking level", cells);
}

// The phrase sets split by who speaks: the voices whose speaker is among
// `heard` (the speakers of the model's takes), and the unseen rest.
std::vector<TestSet> by_speaker(const std::vector<TestSet>& sets,
                                const std::set<std::string>& heard) {
    std::vector<TestSet> out;
    for (const auto& set : sets) {
        TestSet seen{set.name + ", speakers of the takes", {}};
        TestSet unseen{set.name + ", unseen", {}};
        for (const auto& u : set.utterances) {
            (heard.contains(u.who) ? seen : unseen).utterances.push_back(u);
        }
        for (auto* part : {&unseen, &seen}) {
            if (!part->utterances.empty()) {
                out.push_back(std::move(*part));
            }
        }
    }
    return out;
}

std::vector<const TestSet*> unseen_sets(const std::vector<TestSet>& split) {
    std::vector<const TestSet*> out;
    for (const auto& s : split) {
        if (s.name.ends_with(", unseen")) {
            out.push_back(&s);
        }
    }
    return out;
}

void detection_table(const std::string& title, const sorvik::WakewordRef& model,
                     const std::vector<TestSet>& sets, const Material& m, unsigned jobs) {
    print_header(title, condition_names(m.conditions));
    for (const auto& set : sets) {
        std::vector<std::string> cells;
        for (const auto& c : m.conditions) {
            cells.push_back(percent(detection(model, set.utterances, c, jobs)));
        }
        print_row(set.name + " (" + std::to_string(set.utterances.size()) + ")", cells);
    }
    noise_alone_row(model, m, jobs);
    music_row(model, m, jobs);
    std::fflush(stdout);
}

void near_miss_table(const sorvik::WakewordRef& model, const Material& m, unsigned jobs) {
    std::vector<std::string> names, cells;
    for (const auto& [phrase, set] : m.near_misses) {
        names.push_back("\"" + phrase + "\"");
        cells.push_back(percent(detection(model, set, m.conditions.front(), jobs)));
    }
    print_header("near misses accepted, quiet", names);
    print_row(std::to_string(m.near_misses.front().second.size()) + " voices each", cells);
}

void write_sweep_svg(const fs::path& path, const std::vector<std::pair<double, double>>& points) {
    double max_fw = 1.0;
    for (const auto& [fw, d] : points) {
        max_fw = std::max(max_fw, fw);
    }
    std::ostringstream svg;
    svg << "<svg xmlns='http://www.w3.org/2000/svg' width='480' height='340'>"
        << "<rect width='480' height='340' fill='white'/>"
        << "<line x1='50' y1='300' x2='460' y2='300' stroke='black'/>"
        << "<line x1='50' y1='20' x2='50' y2='300' stroke='black'/>"
        << "<text x='160' y='330' font-size='12'>false wakes an hour (0 to " << fixed(max_fw, 1)
        << ")</text><text x='5' y='15' font-size='12'>detection (0 to 100 %)</text><polyline "
           "fill='none' "
           "stroke='blue' points='";
    for (const auto& [fw, d] : points) {
        svg << fixed(50 + 410 * fw / max_fw, 1) << "," << fixed(300 - 280 * d, 1) << " ";
    }
    svg << "'/></svg>\n";
    core::fsutil::write_file_atomic(path, svg.str());
}

std::vector<Speaker> enrolled_users(std::size_t count) {
    std::vector<Speaker> users{
        {{0, 170, 40, 0, {"espeak-ng", "en-us+m3"}}},
        {{0, 160, 0, 120, {"flite", "rms"}}},
        {{0, 175, 60, 0, {"espeak-ng", "en-gb-x-rp+f2"}}},
        {{0, 165, 0, 180, {"flite", "slt"}}},
    };
    users.resize(std::min(count, users.size()));
    return users;
}

// The same voice at other rates and pitches, saying the phrase in context.
std::vector<Speaker> user_voice(const Speaker& user, std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Speaker> out;
    for (std::size_t i = 0; i < count; ++i) {
        Speaker s = user;
        s.variant.words_per_minute += uniform(rng, -20, 20);
        s.variant.pitch = std::clamp(s.variant.pitch + uniform(rng, -6, 6), 0, 99);
        s.variant.pitch_hz += uniform(rng, -10, 10);
        out.push_back(s);
    }
    return out;
}

// An enrolled user: the model of their three takes and their own voice
// saying the phrase in context.
struct Enrolment {
    std::string user;
    sorvik::WakewordRef model;
    std::vector<Utterance> own;
};

std::vector<Enrolment> enrolments(const Sizes& sizes, unsigned jobs) {
    std::vector<Enrolment> out;
    std::uint32_t seed = 600;
    for (const auto& user : enrolled_users(sizes.enrolled_users)) {
        out.push_back({user.label(), enrolled_model(user, seed),
                       utterances(user_voice(user, sizes.utterances_per_user, seed + 10), PHRASE,
                                  seed + 20, jobs)});
        seed += 100;
    }
    return out;
}

std::string written(const sorvik::WakewordRef& model) {
    return model.threshold ? fixed(*model.threshold, 2) : "none";
}

void enrolment_table(const std::vector<Enrolment>& users, const Material& m, unsigned jobs) {
    auto columns = condition_names(m.conditions);
    columns.push_back("false wakes an hour, read text");
    columns.push_back("false wakes an hour, music");
    print_header("after an enrolment (threshold " + written(users.front().model) +
                     " as written), the user's own voice",
                 columns);
    for (const auto& u : users) {
        std::vector<std::string> cells;
        for (const auto& c : m.conditions) {
            cells.push_back(percent(detection(u.model, u.own, c, jobs)));
        }
        cells.push_back(fixed(false_wakes_per_hour(u.model, m.read, jobs), 1));
        cells.push_back(fixed(music_false_wakes(u.model, m.music, jobs).all, 1));
        print_row(u.user, cells);
        std::fflush(stdout);
    }
}

// ---------------------------------------------------------------- operating points

// A model the build writes and the recordings it should hear, one group of
// them to an equal share of its detection.
struct Judged {
    sorvik::WakewordRef model;
    std::vector<const std::vector<Utterance>*> groups;
};

// One kind of model the build writes (the first-start model, or enrolled
// ones), judged at the threshold it is written with and at others.
struct ModelKind {
    std::string name;
    std::string file;
    std::vector<Judged> models;
};

// Detection over the kind's groups, and the highest false wakes of any of
// its models.
struct Point {
    float threshold = 0.0f;
    double quiet = 0.0, pink = 0.0, babble = 0.0;
    double read_false_wakes = 0.0, music_false_wakes = 0.0, noise_false_wakes = 0.0;
};

const Condition& condition(const Material& m, std::string_view name) {
    const auto it = std::find_if(m.conditions.begin(), m.conditions.end(),
                                 [&](const Condition& c) { return c.name == name; });
    if (it == m.conditions.end()) {
        throw Error("no condition " + std::string(name));
    }
    return *it;
}

Point measure(const ModelKind& kind, const Material& m, float threshold, unsigned jobs) {
    Point p{threshold};
    std::size_t groups = 0;
    for (const auto& judged : kind.models) {
        const auto model = at_threshold(judged.model, threshold);
        for (const auto* group : judged.groups) {
            p.quiet += detection(model, *group, condition(m, "quiet"), jobs);
            p.pink += detection(model, *group, condition(m, "10 dB pink"), jobs);
            p.babble += detection(model, *group, condition(m, "10 dB babble"), jobs);
            ++groups;
        }
        p.read_false_wakes =
            std::max(p.read_false_wakes, false_wakes_per_hour(model, m.read, jobs));
        p.music_false_wakes =
            std::max(p.music_false_wakes, music_false_wakes(model, m.music, jobs).all);
        for (const auto& c : m.conditions) {
            if (c.noise) {
                p.noise_false_wakes =
                    std::max(p.noise_false_wakes,
                             noise_false_wakes_per_hour(model, c, m.phrase_level, jobs));
            }
        }
    }
    p.quiet /= double(groups);
    p.pink /= double(groups);
    p.babble /= double(groups);
    return p;
}

bool within_limits(const Point& p) {
    return p.read_false_wakes <= MAX_READ_FALSE_WAKES &&
           p.music_false_wakes <= MAX_MUSIC_FALSE_WAKES &&
           p.noise_false_wakes <= MAX_NOISE_FALSE_WAKES;
}

// The point within the limits that hears most in quiet and at 10 dB of pink
// noise; a tie goes to more under babble, then to fewer false wakes.
std::optional<Point> best(const std::vector<Point>& points) {
    const auto key = [](const Point& p) {
        return std::tuple(p.quiet + p.pink, p.babble, -p.read_false_wakes, -p.music_false_wakes,
                          -p.noise_false_wakes);
    };
    std::optional<Point> out;
    for (const auto& p : points) {
        if (within_limits(p) && (!out || key(p) > key(*out))) {
            out = p;
        }
    }
    return out;
}

std::vector<std::string> point_cells(const Point& p) {
    return {percent(p.quiet),
            percent(p.pink),
            percent(p.babble),
            fixed(p.read_false_wakes, 2),
            fixed(p.music_false_wakes, 2),
            fixed(p.noise_false_wakes, 2)};
}

// The full form sweeps the thresholds around the written one; the short
// form measures the written one alone.
std::vector<float> thresholds(float written, bool short_form) {
    std::vector<float> out{written};
    if (!short_form) {
        for (float t : SWEEP) {
            if (std::abs(t - written) > 1e-4f) {
                out.push_back(t);
            }
        }
        std::sort(out.begin(), out.end());
    }
    return out;
}

void write_sweep_csv(const fs::path& path, const std::vector<Point>& points) {
    std::string csv = "threshold,quiet,pink_10db,babble_10db,false_wakes_read,false_wakes_music,"
                      "false_wakes_noise\n";
    for (const auto& p : points) {
        csv += fixed(p.threshold, 2) + "," + fixed(p.quiet, 4) + "," + fixed(p.pink, 4) + "," +
               fixed(p.babble, 4) + "," + fixed(p.read_false_wakes, 2) + "," +
               fixed(p.music_false_wakes, 2) + "," + fixed(p.noise_false_wakes, 2) + "\n";
    }
    core::fsutil::write_file_atomic(path, csv);
}

// The written threshold against the limits; with a sweep, the best point.
void print_choice(const std::string& kind, float written, const std::vector<Point>& points) {
    const auto limits = fixed(MAX_READ_FALSE_WAKES, 1) + " false wakes an hour of read text, " +
                        fixed(MAX_MUSIC_FALSE_WAKES, 1) + " of music and " +
                        fixed(MAX_NOISE_FALSE_WAKES, 1) + " of noise alone";
    if (points.size() == 1) {
        std::printf("%s: the build writes %.2f, %s %s in this run\n", kind.c_str(), double(written),
                    within_limits(points.front()) ? "within" : "beyond", limits.c_str());
        return;
    }
    const auto chosen = best(points);
    std::printf("%s: the build writes %.2f; this run's best within %s is %s\n", kind.c_str(),
                double(written), limits.c_str(),
                chosen ? fixed(chosen->threshold, 2).c_str() : "none of these");
}

void operating_points(const ModelKind& kind, const Material& m, const fs::path& out,
                      bool short_form, unsigned jobs) {
    const float written = kind.models.front().model.threshold.value_or(0.0f);
    print_header(kind.name + ", threshold",
                 {"detection quiet", "10 dB pink", "10 dB babble", "false wakes an hour, read text",
                  "false wakes an hour, music", "false wakes an hour, noise alone"});
    std::vector<Point> points;
    for (float t : thresholds(written, short_form)) {
        points.push_back(measure(kind, m, t, jobs));
        const bool is_written = std::abs(t - written) < 1e-4f;
        print_row(fixed(t, 2) + (is_written ? " (written)" : ""), point_cells(points.back()));
        std::fflush(stdout);
    }
    std::vector<std::pair<double, double>> curve;
    for (const auto& p : points) {
        curve.emplace_back(p.read_false_wakes, (p.quiet + p.pink) / 2.0);
    }
    write_sweep_csv(out / (kind.file + ".csv"), points);
    write_sweep_svg(out / (kind.file + ".svg"), curve);
    print_choice(kind.name, written, points);
}

// Judged on the voices it has not heard: no speaker of its takes.
ModelKind first_start_kind(const sorvik::WakewordRef& model, const std::vector<TestSet>& split) {
    Judged judged{model, {}};
    for (const auto* set : unseen_sets(split)) {
        judged.groups.push_back(&set->utterances);
    }
    return {"first-start model, unseen voices", "sweep", {judged}};
}

ModelKind enrolled_kind(const std::vector<Enrolment>& users) {
    ModelKind kind{
        "enrolled models (" + std::to_string(users.size()) + "), own voice", "sweep-enrolled", {}};
    for (const auto& u : users) {
        kind.models.push_back({u.model, {&u.own}});
    }
    return kind;
}

// ---------------------------------------------------------------- candidates

struct Candidate {
    std::string name;
    std::vector<synth::Voice> voices; // rotated over the six variants
};

std::vector<Candidate> candidates() {
    const synth::Voice standard{"espeak-ng", ""};
    return {
        {"espeak-ng default", {standard}},
        {"espeak-ng default, en-us+m7", {standard, {"espeak-ng", "en-us+m7"}}},
        {"espeak-ng default, en-us+m3, en-us+f4",
         {standard, {"espeak-ng", "en-us+m3"}, {"espeak-ng", "en-us+f4"}}},
        {"espeak-ng en-us+m7, en-us+f3", {{"espeak-ng", "en-us+m7"}, {"espeak-ng", "en-us+f3"}}},
    };
}

std::vector<synth::Variant> rotated(const std::vector<synth::Voice>& voices) {
    auto variants = synth::variants();
    for (std::size_t i = 0; i < variants.size(); ++i) {
        variants[i].voice = voices[i % voices.size()];
    }
    return variants;
}

// Each candidate's tables, its model built from the six variants in its
// voices, each phrase set split into the voices it has not heard and those
// that share a speaker with its takes.
void candidate_tables(const Material& m, unsigned jobs) {
    for (const auto& cand : candidates()) {
        const auto model = model_from_variants(rotated(cand.voices));
        detection_table("voices " + cand.name + " (held out by speaker)", model,
                        by_speaker(m.sets, speakers_of(cand.voices)), m, jobs);
        std::printf("\nfalse wakes an hour of read text: %s\n",
                    fixed(false_wakes_per_hour(model, m.read, jobs), 1).c_str());
        near_miss_table(model, m, jobs);
        std::fflush(stdout);
    }
}

// ---------------------------------------------------------------- main

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--short") {
            o.short_form = true;
        } else if (arg == "--candidates") {
            o.candidates = true;
        } else if (arg == "--jobs" && i + 1 < argc) {
            o.jobs = unsigned(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else {
            throw Error("usage: wake_accuracy [--short] [--jobs N] [--out DIR] [--candidates]");
        }
    }
    return o;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The models and the temporary takes go to the output folder, not the
// user's own program folder.
void use_output_folder(const fs::path& out) {
    fs::create_directories(out / "tmp");
    const auto abs = fs::absolute(out);
    ::setenv("XDG_DATA_HOME", abs.c_str(), 1);
    ::setenv("TMPDIR", (abs / "tmp").c_str(), 1);
}

void run(const Options& o) {
    use_output_folder(o.out);
    const Sizes& sizes = o.short_form ? SHORT : FULL;
    std::printf(
        "wake word \"%s\", %s form, %u threads; detection window: the phrase and %.1f s after\n",
        PHRASE, o.short_form ? "short" : "full", o.jobs, DETECTION_SLACK_S);
    const auto started = std::chrono::steady_clock::now();
    const Material m = make_material(sizes, o.jobs);
    std::printf(
        "material spoken in %.0f s; read text without the phrase: %.2f h in %zu paragraphs\n",
        seconds_since(started), hours(m.read), m.read.size());
    if (o.candidates) {
        candidate_tables(m, o.jobs);
        return;
    }
    const auto model = first_start_model();
    std::vector<synth::Voice> take_voices;
    for (const auto& v : synth::variants()) {
        take_voices.push_back(v.voice);
    }
    const auto split = by_speaker(m.sets, speakers_of(take_voices));
    detection_table("first-start model (threshold " + written(model) + " as written): detection",
                    model, split, m, o.jobs);
    const auto scan_started = std::chrono::steady_clock::now();
    const double false_wakes = false_wakes_per_hour(model, m.read, o.jobs);
    std::printf("\nfalse wakes an hour of read text: %s (%.2f h scanned in %.0f s)\n",
                fixed(false_wakes, 1).c_str(), hours(m.read), seconds_since(scan_started));
    near_miss_table(model, m, o.jobs);
    const auto users = enrolments(sizes, o.jobs);
    enrolment_table(users, m, o.jobs);
    operating_points(first_start_kind(model, split), m, o.out, o.short_form, o.jobs);
    operating_points(enrolled_kind(users), m, o.out, o.short_form, o.jobs);
}

} // namespace

int main(int argc, char** argv) {
    try {
        run(parse(argc, argv));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wake_accuracy: %s\n", vocora::error::one_line(e).c_str());
        return 1;
    }
}
