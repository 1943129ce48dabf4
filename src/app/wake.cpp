#include "app/wake.hpp"

#include "app/app.hpp"
#include "app/enroll.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "providers/wake/enroll.hpp"
#include "providers/wake/mod.hpp"
#include "providers/wake/synth.hpp"
#include "settings/settings.hpp"

#include <fcntl.h>
#include <sorvik/config.hpp>
#include <sorvik/detector.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace vocora::app {
namespace wake {

namespace fs = std::filesystem;

void WakeState::release_mic() {
    if (mic_) {
        mic_->stop();
        mic_.reset();
    }
}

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
    providers::wake::WakeWordDetector detector_;
};

bool model_is_current(const fs::path& model, const std::string& phrase) {
    std::error_code error;
    if (!fs::exists(model, error)) {
        return false;
    }
    std::ifstream marker(providers::wake::phrase_marker_path(), std::ios::binary);
    std::ostringstream text;
    text << marker.rdbuf();
    return marker.is_open() && core::text::trim(text.str()) == phrase;
}

void ensure_model(const fs::path& model, const std::string& phrase) {
    if (model_is_current(model, phrase)) {
        return;
    }
    const auto takes = providers::wake::synth::synthetic_takes(phrase);
    providers::wake::enroll::write_model(phrase, {}, takes);
    std::cout << "generated synthetic wake templates for \"" << phrase << "\"" << std::endl;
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
    with_context("load wake word model " + model.string(),
                 [&] { engine.add_wakeword_from_file(settings.wake_phrase, model.string()); });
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
    if (folder_ >= 0 && ::fstatat(folder_, name_.c_str(), &info, 0) != 0) {
        return false;
    }
    return consume_trigger(file_, err);
}

} // namespace wake

awaitable<void> App::watch_wake() {
    if (session_ || enroll_ || !wake_) {
        co_return;
    }
    if (!wake_->mic() && !mic_asked_ && !mic_revival_.gone()) {
        ask_mic("");
    }
    const MicKept kept = keep_mic(wake_->mic_slot());
    if (kept == MicKept::Waiting || !wake_->mic()) {
        co_return;
    }
    if (kept == MicKept::Reopened) {
        wake_->detector().restart();
        print("wake word listening on " + wake_->mic()->device_name());
    }
    const auto score = wake_->detector().observe(wake_->mic()->drain());
    if (!score) {
        co_return;
    }
    std::ostringstream line;
    line << "wake word detected: " << settings_.wake_phrase << " (score " << std::fixed
         << std::setprecision(2) << *score << ")";
    print(line.str());
    wake_->release_mic();
    co_await apply(VoiceEvent::Toggle);
}

} // namespace vocora::app
