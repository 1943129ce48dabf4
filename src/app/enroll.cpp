#include "app/enroll.hpp"

#include "agent/factory.hpp"
#include "app/app.hpp"
#include "app/wake.hpp"
#include "core/error.hpp"
#include "platform/audio_host.hpp"
#include "providers/vad/first_of.hpp"
#include "wake/enroll.hpp"

#include <algorithm>

namespace vocora::app {

namespace {

constexpr std::size_t TAKES = 3;
constexpr std::size_t MAX_TAKE_SECONDS = 20;

} // namespace

TakeGatherer::TakeGatherer(std::unique_ptr<SpeechDetector> detector, TakeCheck check)
    : detector_(std::move(detector)), check_(std::move(check)) {}

TakeEvent TakeGatherer::absorb(const RecordedAudio& chunk) {
    if (is_empty(chunk)) {
        return {};
    }
    if (buffer_) {
        buffer_->append(chunk);
    } else {
        buffer_ = chunk;
    }
    const auto per_second = static_cast<std::size_t>(buffer_->sample_rate) *
                            std::max<std::size_t>(buffer_->channels, 1);
    if (buffer_->samples.size() / per_second >= MAX_TAKE_SECONDS) {
        buffer_.reset();
        detector_->reset();
        return {TakeEvent::Kind::TooLong, takes_.size()};
    }
    if (detector_->observe(*buffer_) != SpeechEdge::Ended) {
        return {};
    }
    auto take = std::move(*buffer_);
    buffer_.reset();
    detector_->reset();
    try {
        check_(take, takes_.size() + 1);
    } catch (const std::exception&) {
        return {TakeEvent::Kind::Rejected, takes_.size()};
    }
    takes_.push_back(std::move(take));
    const auto kind = takes_.size() == TAKES ? TakeEvent::Kind::Done : TakeEvent::Kind::Took;
    return {kind, takes_.size()};
}

std::unique_ptr<EnrollFlow> EnrollFlow::start(Devices& devices, const std::string& input) {
    std::vector<std::unique_ptr<SpeechDetector>> detectors;
    detectors.push_back(agent::factory::build_detector("silero"));
    detectors.push_back(agent::factory::build_detector("energy"));
    auto detector = std::make_unique<providers::vad::FirstOf>(std::move(detectors));
    auto mic = devices.ask_mic(input);
    TakeCheck check = [](const RecordedAudio& take, std::size_t number) {
        vocora::wake::enroll::validate_take(take, number);
    };
    return std::make_unique<EnrollFlow>(std::move(mic),
                                        TakeGatherer(std::move(detector), std::move(check)));
}

void App::start_enroll() {
    mic_.release(Borrower::Wake);
    enroll_ = env_.start_enroll(*env_.devices, settings_.preferred_input_name);
    mic_.lend(Borrower::Enroll, std::move(enroll_->asked));
    const auto& phrase = settings_.wake_phrase;
    note_ = "enrolling \u2014 say " + phrase + " 3 times";
    ui_->show();
    show_status();
    prompt_enroll("say **" + phrase + "** \u2014 take 1 of 3");
}

// The caption in the overlay, and the same words once in the progress log.
void App::prompt_enroll(const std::string& caption) {
    ui_->set_message(caption);
    std::string plain;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        if (caption.compare(i, 2, "**") == 0) {
            ++i;
        } else {
            plain += caption[i];
        }
    }
    print(plain);
}

awaitable<void> App::tick_enroll() {
    if (!enroll_) {
        co_return;
    }
    // A sound server that does not answer, or goes, ends the enrolment, not
    // the program; any other failed open still ends it.
    if (!mic_.holds(Borrower::Enroll)) {
        if (!mic_.waits(Borrower::Enroll)) {
            co_return;
        }
        bool came = false;
        try {
            came = mic_.take_plain();
        } catch (...) {
            const auto error = std::current_exception();
            if (!vocora::error::caused_by<platform::audio::NoAnswer>(error)) {
                throw;
            }
            end_enroll(error);
            co_return;
        }
        if (!came) {
            co_return;
        }
    }
    if (mic_.lost()) {
        end_enroll(std::make_exception_ptr(
            Error(mic_.device_name() + " stopped delivering audio (sound server gone?)")));
        co_return;
    }
    const auto event = enroll_->gatherer.absorb(mic_.drain(Borrower::Enroll));
    const auto& phrase = settings_.wake_phrase;
    switch (event.kind) {
    case TakeEvent::Kind::Nothing:
        break;
    case TakeEvent::Kind::Took:
        prompt_enroll("got it \u2014 say **" + phrase + "** again (" +
                      std::to_string(event.takes + 1) + " of 3)");
        break;
    case TakeEvent::Kind::Rejected:
        prompt_enroll("too quiet \u2014 say **" + phrase + "** again");
        break;
    case TakeEvent::Kind::TooLong:
        prompt_enroll("still listening \u2014 say **" + phrase + "**");
        break;
    case TakeEvent::Kind::Done:
        finish_enroll();
        break;
    }
}

void App::finish_enroll() {
    auto flow = std::move(enroll_);
    mic_.release(Borrower::Enroll);
    std::optional<std::filesystem::path> model;
    try {
        model = env_.train_wake(settings_.wake_phrase, std::move(flow->gatherer.takes()));
    } catch (...) {
        note_enroll_failure(std::current_exception());
    }
    if (model) {
        print("wake word model saved to " + model->string());
        settings_.wake_word = true;
        store_.save(settings_);
        mic_.release(Borrower::Wake);
        wake_ = env_.arm_wake(settings_);
        note_ = "wake word ready \u2014 say " + settings_.wake_phrase;
    }
    ui_->hide();
    show_settings();
}

void App::note_enroll_failure(std::exception_ptr error) {
    print_failure("wake word enrollment", error);
    note_ = "enrollment failed: " + vocora::error::outermost(error);
}

void App::end_enroll(std::exception_ptr error) {
    auto flow = std::move(enroll_);
    mic_.release(Borrower::Enroll);
    note_enroll_failure(error);
    ui_->hide();
    show_settings();
}

void App::cancel_wake_enroll(std::string_view reason) {
    if (!enroll_) {
        return;
    }
    enroll_.reset();
    mic_.release(Borrower::Enroll);
    note_ = "enrollment cancelled \u2014 " + std::string(reason);
    if (!session_) {
        ui_->hide();
    }
}

} // namespace vocora::app
