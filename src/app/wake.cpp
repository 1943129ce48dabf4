#include "app/wake.hpp"

#include "app/app.hpp"
#include "app/enroll.hpp"
#include "core/dsp.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"
#include "wake/detector.hpp"
#include "wake/enroll.hpp"
#include "wake/synth.hpp"

#include <fcntl.h>
#include <sorvik/config.hpp>
#include <sorvik/detector.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>

namespace vocora::app {
namespace wake {

namespace fs = std::filesystem;

namespace {

class EngineDetector : public Detector {
  public:
    explicit EngineDetector(sorvik::Sorvik engine) : detector_(std::move(engine)) {}
    void restart() override {
        detector_.engine.reset();
        detector_.clear_stream();
    }
    std::optional<float> observe(const RecordedAudio& chunk) override {
        return detector_.observe(chunk);
    }

  private:
    vocora::wake::WakeWordDetector detector_;
};

// A marker that cannot be read as a file (a FIFO, a device, one too long)
// counts as a failed read: the model is not current.
bool model_is_current(const fs::path& model, const std::string& phrase) {
    std::error_code error;
    if (!fs::exists(model, error)) {
        return false;
    }
    try {
        const auto marker = core::fsutil::read_file(vocora::wake::phrase_marker_path());
        return core::text::trim(marker) == phrase;
    } catch (const std::exception&) {
        return false;
    }
}

void build_with_fresh_synthetic(const std::string& phrase,
                                const std::vector<RecordedAudio>& recorded) {
    const auto takes = vocora::wake::synth::synthetic_takes(phrase);
    vocora::wake::enroll::write_model(phrase, recorded, takes);
    std::cout << "generated synthetic wake templates for \"" << phrase << "\"" << std::endl;
}

void ensure_model(const fs::path& model, const std::string& phrase) {
    if (!model_is_current(model, phrase)) {
        build_with_fresh_synthetic(phrase, {});
    }
}

std::optional<RecordedAudio> read_take(const fs::path& path) {
    try {
        const auto bytes = core::fsutil::read_file(path);
        auto take = dsp::decode_wav(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (take.samples.empty() || take.sample_rate == 0) {
            return std::nullopt;
        }
        return take;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Where a take of the last build sorts, as write_model named it: "take-N.wav"
// (recorded, kind 0) before "synth-N.wav" (synthetic, kind 1), each by N.
std::optional<std::pair<int, unsigned long>> take_order(const std::string& name) {
    const std::string_view kinds[] = {"take-", "synth-"};
    for (int kind = 0; kind < 2; ++kind) {
        const auto head = kinds[kind];
        if (!name.starts_with(head) || !name.ends_with(".wav")) {
            continue;
        }
        const char* first = name.data() + head.size();
        const char* last = name.data() + name.size() - 4;
        unsigned long n = 0;
        const auto [end, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && end == last) {
            return std::pair(kind, n);
        }
    }
    return std::nullopt;
}

// The readable takes of the last build: the recorded ones, then the synthetic.
std::pair<std::vector<RecordedAudio>, std::vector<RecordedAudio>> kept_takes() {
    std::map<std::pair<int, unsigned long>, RecordedAudio> found;
    std::error_code error;
    const auto folder = settings::config_dir() / "wakeword";
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto order = take_order(it->path().filename().string());
        auto take = order ? read_take(it->path()) : std::nullopt;
        if (take) {
            found.emplace(*order, std::move(*take));
        }
    }
    std::pair<std::vector<RecordedAudio>, std::vector<RecordedAudio>> takes;
    for (auto& [order, take] : found) {
        (order.first == 0 ? takes.first : takes.second).push_back(std::move(take));
    }
    return takes;
}

// Builds the model again from the kept takes; fresh synthetic ones stand in
// when too few of the last build's are left to read.
void rebuild_model(const std::string& phrase) {
    const auto [recorded, synthetic] = kept_takes();
    if (synthetic.size() < vocora::wake::synth::MIN_TAKES) {
        build_with_fresh_synthetic(phrase, recorded);
    } else {
        vocora::wake::enroll::write_model(phrase, recorded, synthetic);
    }
}

void load_model(sorvik::Sorvik& engine, const fs::path& model, const std::string& phrase) {
    with_context("load wake word model " + model.string(),
                 [&] { engine.add_wakeword_from_file(phrase, model.string()); });
}

// Reads the model's bytes as the engine will. A read that fails for a
// reason other than what the file holds (no permission, an I/O error, too
// many open files) is this start's error: moving the file aside would not
// help, and every start would leave another copy. What is no regular file
// or too long is the loader's to refuse.
void check_readable(const fs::path& model) {
    const auto failed = [&](int error) {
        with_context("load wake word model " + model.string(),
                     [&] { throw Error(std::generic_category().message(error)); });
    };
    const int fd = ::open(model.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failed(errno);
    }
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? 0 : errno;
    if (error == 0 && S_ISREG(info.st_mode)) {
        char buffer[65536];
        for (off_t left = info.st_size; left > 0;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                error = got < 0 ? errno : 0;
                break;
            }
            left -= got;
        }
    }
    ::close(fd);
    if (error != 0) {
        failed(error);
    }
}

// A model cut short or no model at all is kept for the user to look at and
// built again, so the start goes on.
void load_or_rebuild(sorvik::Sorvik& engine, const fs::path& model, const std::string& phrase) {
    try {
        load_model(engine, model, phrase);
        return;
    } catch (const std::exception& e) {
        check_readable(model);
        const auto aside = core::fsutil::keep_unreadable(model);
        std::cerr << core::text::terminal_safe("Vocora wake word model could not be read (" +
                                               error::innermost(e) + "); kept it as " +
                                               aside.string())
                  << std::endl;
    }
    rebuild_model(phrase);
    load_model(engine, model, phrase);
}

} // namespace

std::unique_ptr<WakeState> arm(const settings::Settings& settings) {
    if (!settings.wake_word) {
        return nullptr;
    }
    const auto model = settings::config_dir() / "wakeword.swm";
    ensure_model(model, settings.wake_phrase);
    std::error_code error;
    if (!fs::exists(model, error)) {
        throw Error("no wake word model at " + model.string() +
                    " (ensure_model generates one first)");
    }
    auto engine = with_context("create sorvik detector",
                               [] { return sorvik::Sorvik::create(sorvik::EngineConfig{}); });
    if (!core::text::is_valid_utf8(model.string())) {
        throw Error("wake word model path is not utf-8");
    }
    load_or_rebuild(engine, model, settings.wake_phrase);
    return std::make_unique<WakeState>(std::make_unique<EngineDetector>(std::move(engine)));
}

bool consume_trigger(const fs::path& path, std::ostream& err) {
    std::error_code error;
    if (const auto status = fs::status(path, error); error || !fs::exists(status)) {
        return false;
    }
    if (!fs::remove(path, error) && error) {
        err << "Vocora trigger file cleanup failed: " << error.message() << std::endl;
    }
    return true;
}

TriggerWatch::TriggerWatch(std::filesystem::path file)
    : file_(std::move(file)), name_(file_.filename().string()) {}

TriggerWatch::~TriggerWatch() {
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

void TriggerWatch::reopen() {
    const int fresh = ::open(file_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ >= 0) {
        ::close(folder_);
    }
    folder_ = fresh;
}

bool TriggerWatch::consume(std::ostream& err) {
    if (looks_++ % REOPEN_EVERY == 0) {
        reopen();
    }
    struct stat info {};
    const bool there = folder_ >= 0 ? ::fstatat(folder_, name_.c_str(), &info, 0) == 0
                                    : ::stat(file_.c_str(), &info) == 0;
    if (!there) {
        stuck_.reset();
        return false;
    }
    // The one that could not be removed was taken already. Its type tells a
    // file made where a folder was removed from it, though it took its inode.
    const Identity identity{info.st_dev, info.st_ino, info.st_mode & S_IFMT};
    if (stuck_ == identity) {
        return false;
    }
    std::error_code error;
    if (!fs::remove(file_, error) && error) {
        err << "Vocora trigger file cleanup failed: " << error.message() << " ("
            << core::text::terminal_safe(file_.string()) << "); it stays taken until it is removed"
            << std::endl;
        stuck_ = identity;
    }
    return true;
}

} // namespace wake

void WakeListener::arm(std::unique_ptr<wake::WakeState> state) {
    release_mic();
    state_ = std::move(state);
}

void WakeListener::release_mic() {
    app_.mic_.release(Borrower::Wake);
}

awaitable<void> WakeListener::watch() {
    auto& mic = app_.mic_;
    if (app_.conversation_.open() || app_.enroll_.running() || !state_) {
        co_return;
    }
    if (!mic.holds(Borrower::Wake) && !mic.waits(Borrower::Wake) && !mic.gone()) {
        mic.ask(Borrower::Wake, app_.settings_.preferred_input_name);
    }
    const MicKept kept = app_.keep_mic(Borrower::Wake);
    if (kept == MicKept::Waiting || !mic.holds(Borrower::Wake)) {
        co_return;
    }
    if (kept == MicKept::Reopened) {
        state_->detector().restart();
        app_.print("wake word listening on " + mic.device_name());
    }
    const auto score = state_->detector().observe(mic.drain(Borrower::Wake));
    if (!score) {
        co_return;
    }
    std::ostringstream line;
    line << "wake word detected: " << app_.settings_.wake_phrase << " (score " << std::fixed
         << std::setprecision(2) << *score << ")";
    app_.print(line.str());
    release_mic();
    co_await app_.apply(VoiceEvent::Toggle);
}

} // namespace vocora::app
