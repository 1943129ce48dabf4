// The terminal enrolment end to end: this test binary runs itself as the
// enrolment child, answers its prompts through a pipe on standard input and
// speaks each take into the `mic` sink.
#include "wake/enroll.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "support/desktop.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"
#include "support/sorvik_speech.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

// Passed to posix_spawn, so the child inherits the variables the fixture has set, CHILD_SWITCH and
// XDG_DATA_HOME among them.
extern char** environ;

using namespace vocora;
namespace fs = std::filesystem;

namespace {

// Without this variable TerminalEnrolmentChild.Run skips itself, so an ordinary run of the binary
// does not start an enrolment that waits for input.
constexpr const char* CHILD_SWITCH = "VOCORA_TEST_ENROLL_CHILD";

// The enrolment child, fed through pipes; killed and reaped when dropped.
class EnrolChild {
  public:
    EnrolChild() {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the parent's ends of the pipes. The copies
        // dup2 makes on descriptors 0 and 1 lose the flag and survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw Error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string exe = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=TerminalEnrolmentChild.Run";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent has given up its copies of the child's ends, so a read from from_child_
        // reports end of file once the child is gone.
        to_child_ = in[1];
        from_child_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw Error("spawn the enrolment child failed");
        }
    }
    ~EnrolChild() {
        ::close(to_child_);
        ::close(from_child_);
        // wait() leaves -1 here after reaping, so a process id the system may have reused is never
        // killed.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    EnrolChild(const EnrolChild&) = delete;
    EnrolChild& operator=(const EnrolChild&) = delete;

    // A failed ASSERT leaves only this function; the calling test runs on and fails at its next
    // expected line.
    void press_enter() { ASSERT_EQ(::write(to_child_, "\n", 1), 1); }

    // The child's next line of its own (the test framework's lines are
    // skipped); empty when none came within the time.
    std::string next_line(std::chrono::seconds within = std::chrono::seconds(30)) {
        // Each raw line gets the full time again. Blank lines count as framework lines, so an
        // empty result can only mean a timeout or the end of the output.
        for (;;) {
            auto line = raw_line(within);
            if (!line || !is_framework_line(*line)) {
                return line.value_or("");
            }
        }
    }

    int wait() {
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        // A death by signal is reported as the shell does it: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    static bool is_framework_line(const std::string& line) {
        return line.empty() || line[0] == '[' || line.rfind("Running main()", 0) == 0 ||
               line.rfind("Note: Google Test filter", 0) == 0;
    }

    std::optional<std::string> raw_line(std::chrono::seconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            // One read can bring several lines. The buffer is searched first and what follows the
            // newline stays for the next call.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{from_child_, POLLIN, 0};
            // The time left is checked before poll because a negative timeout would make poll wait
            // without limit.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[512];
            const auto n = ::read(from_child_, chunk, sizeof chunk);
            // At end of file an unfinished last line stays in the buffer and is not returned.
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

class TerminalEnrolment : public test::desktop::DesktopTest {
  protected:
    // The members below take their paths from this one, so it has to be declared first.
    test::TempDir home{"enrol-home"};
    test::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    test::ScopedEnv child_switch{CHILD_SWITCH, "1"};
    fs::path folder = home.path() / "vocora-zelt";
    test::TempDir audio{"enrol-audio"};
    fs::path take_wav = audio.path() / "take.wav";
    fs::path low_latency_out = audio.path() / "mic.raw";

    // Empty until SetUp, because the reader can start only after DesktopTest::SetUp has run.
    std::optional<test::desktop::Process> low_latency;

    void SetUp() override {
        DesktopTest::SetUp();
        // The null sink keeps two seconds of latency until a client asks for
        // less, and a new recorder would hear nothing of a 2-second take; a
        // reader that asks for 10 ms keeps it short.
        low_latency.emplace(
            test::desktop::Process::start({"parec", "--device=mic.monitor", "--latency-msec=10",
                                           "--raw", "--rate=8000", "--channels=1"},
                                          low_latency_out));
        // Its first bytes show the stream is running (bounded: 10 s).
        const auto running = [&] {
            std::error_code error;
            // On failure file_size returns the largest value of its type, which is also above
            // zero, so a file not yet created passes the first test and only the error code
            // rejects it.
            return fs::file_size(low_latency_out, error) > 0 && !error;
        };
        for (int i = 0; i < 1000 && !running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(running()) << "the low-latency reader never started";
        test::write_wav_16k(
            take_wav, test::concat(test::silence_16k(0.2), test::espeak_16k("hey ilvo", 170, 60)));
    }

    // Call this only after the child has printed its "recording on" line; sound played earlier
    // would be missing from the take.
    void speak_take() {
        EXPECT_EQ(test::desktop::run({"paplay", "--device=mic", take_wav.string()}), 0);
    }
};

// Has to equal the child's prompt character for character, as the tests compare whole lines.
std::string prompt(int n) {
    return "take " + std::to_string(n) + "/3: press Enter, then say \"hey ilvo\"";
}

} // namespace

TEST(TerminalEnrolmentChild, Run) {
    if (!std::getenv(CHILD_SWITCH)) {
        GTEST_SKIP() << "the terminal enrolment test runs this as its child";
    }
    try {
        wake::enroll::enroll(settings::Settings::new_file());
    } catch (const std::exception& e) {
        // The parent reads this as one line. Exiting at once with 1 makes the failure visible in
        // the status; returning would let the framework count the test as passed and exit with 0.
        std::cout << "enrolment failed: " << error::one_line(e) << std::endl;
        std::exit(1);
    }
}

// Parent and child move in lockstep: each line is read before the next Enter or take, so a lost
// line fails at that step and not later.
TEST_F(TerminalEnrolment, ThreeSpokenTakesBuildTheModel) {
    EnrolChild child;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(child.next_line(), prompt(n));
        child.press_enter();
        const auto recording = child.next_line();
        ASSERT_EQ(recording.rfind("recording on ", 0), 0u) << recording;
        ASSERT_TRUE(recording.ends_with(" for 2s...")) << recording;
        speak_take();
        ASSERT_EQ(child.next_line(), "got take " + std::to_string(n));
    }
    EXPECT_EQ(child.next_line(), "wake word model saved to " + (folder / "wakeword.swm").string());
    EXPECT_EQ(child.wait(), 0);

    // Six synthetic takes are expected beside the three spoken ones, so each synthesiser variant
    // has to succeed here.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "wakeword")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"take-1.wav", "take-2.wav", "take-3.wav", "synth-1.wav",
                                            "synth-2.wav", "synth-3.wav", "synth-4.wav",
                                            "synth-5.wav", "synth-6.wav"}));
    EXPECT_EQ(core::fsutil::read_file(folder / "wakeword.phrase"), "hey ilvo");
}

// Nothing is played into the sink, so the recorder hears digital silence and the peak is exactly
// 0.0000. The error comes straight after the first take, with no prompt for the second.
TEST_F(TerminalEnrolment, ASilentTakeEndsItBeforeAnythingIsWritten) {
    EnrolChild child;
    ASSERT_EQ(child.next_line(), prompt(1));
    child.press_enter();
    ASSERT_EQ(child.next_line().rfind("recording on ", 0), 0u);
    EXPECT_EQ(child.next_line(), "enrolment failed: take 1 too quiet (0.0000 peak rms); speak up "
                                 "or check macOS microphone permission");
    EXPECT_EQ(child.wait(), 1);
    EXPECT_FALSE(fs::exists(folder));
}
