/*
 * Collects three usable recordings of the wake phrase from the shared microphone line and trains a
 * wake model on them. Each tick drains the line into the gatherer, and the event that comes back
 * picks the next prompt or, after the last take, starts the training. A running flow is what marks
 * an enrolment as active; finishing, failing and cancelling all drop it and give the microphone
 * back.
 */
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

// The prompts below spell out this 3 in their text, so a change here needs a change there too.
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
    // Samples of all channels count together: at 48000 Hz stereo a second is 96000 samples, so the
    // limit is reached at 1920000. The buffer runs from the last reset, so silence before the
    // phrase counts towards it.
    const auto per_second = static_cast<std::size_t>(buffer_->sample_rate) *
                            std::max<std::size_t>(buffer_->channels, 1);
    if (buffer_->samples.size() / per_second >= MAX_TAKE_SECONDS) {
        // Only the current attempt is dropped; takes already accepted stay.
        buffer_.reset();
        detector_->reset();
        return {TakeEvent::Kind::TooLong, takes_.size()};
    }
    // The detector sees the whole attempt so far, not just the new chunk, which is why buffer and
    // detector are reset together.
    if (detector_->observe(*buffer_) != SpeechEdge::Ended) {
        return {};
    }
    auto take = std::move(*buffer_);
    // A moved-from optional still holds a value, so without this reset the next chunk would be
    // appended to it.
    buffer_.reset();
    detector_->reset();
    try {
        // A rejected take is not stored, so the next attempt is checked under the same number.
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

void Enrolment::start() {
    app_.wake_.release_mic();
    flow_ = app_.env_.start_enroll(*app_.env_.devices, app_.settings_.preferred_input_name);
    // Leaves the flow's own request null; from here on tick follows the microphone through the
    // line.
    app_.mic_.lend(Borrower::Enroll, std::move(flow_->asked));
    const auto& phrase = app_.settings_.wake_phrase;
    app_.note_ = "enrolling \u2014 say " + phrase + " 3 times";
    app_.ui_->show();
    app_.show_status();
    prompt("say **" + phrase + "** \u2014 take 1 of 3");
}

// The caption in the overlay, and the same words once in the progress log.
void Enrolment::prompt(const std::string& caption) {
    app_.ui_->set_message(caption);
    std::string plain;
    // Drops each pair of asterisks and keeps a single one: "say **hey** again" is logged as "say
    // hey again".
    for (std::size_t i = 0; i < caption.size(); ++i) {
        if (caption.compare(i, 2, "**") == 0) {
            ++i;
        } else {
            plain += caption[i];
        }
    }
    app_.print(plain);
}

awaitable<void> Enrolment::tick() {
    if (!flow_) {
        co_return;
    }
    // A sound server that does not answer, or goes, ends the enrolment, not
    // the program; any other failed open still ends it.
    if (!app_.mic_.holds(Borrower::Enroll)) {
        // Neither held nor asked for under this borrower, so there is nothing to wait for in this
        // pass.
        if (!app_.mic_.waits(Borrower::Enroll)) {
            co_return;
        }
        bool came = false;
        try {
            // The plain variant throws when the server does not answer, where take would go into
            // the back-off and keep asking.
            came = app_.mic_.take_plain();
        } catch (...) {
            const auto error = std::current_exception();
            if (!vocora::error::caused_by<platform::audio::NoAnswer>(error)) {
                throw;
            }
            end(error);
            co_return;
        }
        if (!came) {
            co_return;
        }
    }
    if (app_.mic_.lost()) {
        end(std::make_exception_ptr(
            Error(app_.mic_.device_name() + " stopped delivering audio (sound server gone?)")));
        co_return;
    }
    const auto event = flow_->gatherer.absorb(app_.mic_.drain(Borrower::Enroll));
    const auto& phrase = app_.settings_.wake_phrase;
    switch (event.kind) {
    case TakeEvent::Kind::Nothing:
        break;
    case TakeEvent::Kind::Took:
        // The event counts accepted takes, so after the first one the prompt asks for 2 of 3.
        prompt("got it \u2014 say **" + phrase + "** again (" + std::to_string(event.takes + 1) +
               " of 3)");
        break;
    case TakeEvent::Kind::Rejected:
        prompt("too quiet \u2014 say **" + phrase + "** again");
        break;
    case TakeEvent::Kind::TooLong:
        prompt("still listening \u2014 say **" + phrase + "**");
        break;
    case TakeEvent::Kind::Done:
        finish();
        break;
    }
}

void Enrolment::finish() {
    // Makes running() false at once while the takes live on in the local flow until training has
    // used them.
    auto flow = std::move(flow_);
    app_.mic_.release(Borrower::Enroll);
    std::optional<std::filesystem::path> model;
    try {
        model = app_.env_.train_wake(app_.settings_.wake_phrase, std::move(flow->gatherer.takes()));
    } catch (...) {
        // The model stays empty, so the settings and the armed listener are left alone.
        note_failure(std::current_exception());
    }
    if (model) {
        app_.print("wake word model saved to " + model->string());
        // Set before saving and arming, as both are given these settings.
        app_.settings_.wake_word = true;
        app_.store_.save(app_.settings_);
        app_.wake_.arm(app_.env_.arm_wake(app_.settings_));
        app_.note_ = "wake word ready \u2014 say " + app_.settings_.wake_phrase;
    }
    app_.ui_->hide();
    app_.show_settings();
}

void Enrolment::note_failure(std::exception_ptr error) {
    app_.print_failure("wake word enrollment", error);
    app_.note_ = "enrollment failed: " + vocora::error::outermost(error);
}

void Enrolment::end(std::exception_ptr error) {
    auto flow = std::move(flow_);
    app_.mic_.release(Borrower::Enroll);
    note_failure(error);
    app_.ui_->hide();
    app_.show_settings();
}

void Enrolment::cancel(std::string_view reason) {
    // Lets a starting conversation call this without checking for a flow first.
    if (!flow_) {
        return;
    }
    flow_.reset();
    app_.mic_.release(Borrower::Enroll);
    app_.note_ = "enrollment cancelled \u2014 " + std::string(reason);
    // An open conversation still needs the overlay.
    if (!app_.conversation_.open()) {
        app_.ui_->hide();
    }
}

} // namespace vocora::app
