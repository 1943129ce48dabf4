#pragma once

#include "app/devices.hpp"
#include "core/ports.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocora::app {

// Checks one take (its number counts from 1); throws when it is unusable.
using TakeCheck = std::function<void(const RecordedAudio& take, std::size_t number)>;

struct TakeEvent {
    enum class Kind { Nothing, Took, Rejected, TooLong, Done };
    Kind kind = Kind::Nothing;
    std::size_t takes = 0;
};

// Gathers the three takes of the wake phrase from drained microphone chunks.
class TakeGatherer {
  public:
    TakeGatherer(std::unique_ptr<SpeechDetector> detector, TakeCheck check);

    // Throws the errors of appending and of the detector.
    TakeEvent absorb(const RecordedAudio& chunk);

    std::vector<RecordedAudio>& takes() { return takes_; }

  private:
    std::vector<RecordedAudio> takes_;
    std::optional<RecordedAudio> buffer_;
    std::unique_ptr<SpeechDetector> detector_;
    TakeCheck check_;
};

// A wake-word enrolment running inside the assistant. Its microphone, open
// or asked for, goes to the loop's `MicLine` as the enrolment starts.
class EnrollFlow {
  public:
    EnrollFlow(std::unique_ptr<Microphone> mic, TakeGatherer gatherer)
        : asked(opened_mic(std::move(mic))), gatherer(std::move(gatherer)) {}
    EnrollFlow(std::unique_ptr<MicRequest> asked, TakeGatherer gatherer)
        : asked(std::move(asked)), gatherer(std::move(gatherer)) {}

    // The enrolment detector (neural first, then energy) on a microphone
    // asked for.
    static std::unique_ptr<EnrollFlow> start(Devices& devices, const std::string& input);

    // Null once handed to the loop's microphone.
    std::unique_ptr<MicRequest> asked;
    TakeGatherer gatherer;
};

class App;

// The enrolment as the loop runs it: at most one flow, borrowing the loop's
// microphone while it gathers takes.
class Enrolment {
  public:
    explicit Enrolment(App& app) : app_(app) {}

    bool running() const { return flow_ != nullptr; }
    // Starts a flow, dropping one that was running.
    void start();
    // One step of a running flow.
    boost::asio::awaitable<void> tick();
    // Ends a running flow with the note "enrollment cancelled — " and `reason`.
    void cancel(std::string_view reason);

  private:
    void prompt(const std::string& caption);
    void finish();
    // Ends a running enrolment with its failure note.
    void end(std::exception_ptr error);
    void note_failure(std::exception_ptr error);

    App& app_;
    std::unique_ptr<EnrollFlow> flow_;
};

} // namespace vocora::app
