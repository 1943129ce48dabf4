// Asks of a sound server that takes the connection and never says a word
// (a wedged server): each fails within its bound, naming the server, and
// the asker is never held.
#include "core/error.hpp"
#include "platform/mic.hpp"
#include "platform/playback.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vocora::platform {
namespace {

using namespace std::chrono_literals;

// Listens on a Unix socket, accepts every connection and keeps it open
// without reading or writing.
class SilentServer {
  public:
    explicit SilentServer(const std::filesystem::path& path) : path_(path.string()) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 16) != 0) {
            throw Error("listen on " + path_ + ": " + std::strerror(errno));
        }
        accepting_ = std::thread([this] {
            while (true) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    return;
                }
                held_.push_back(fd);
            }
        });
    }
    ~SilentServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        accepting_.join();
        ::close(listener_);
        for (int fd : held_) {
            ::close(fd);
        }
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    const std::string& path() const { return path_; }
    std::string address() const { return "unix:" + path_; }

  private:
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<int> held_;
    std::thread accepting_;
};

// Starts the ask; gives the check that it has failed with the server's
// silence (false while it is still unanswered).
template <typename T>
std::function<bool()> failure_of(audio::Answer<T> answer, std::string* error) {
    return [answer, error]() mutable {
        if (!answer.ready()) {
            return false;
        }
        try {
            answer.take();
            *error = "answered";
        } catch (...) {
            *error = vocora::error::one_line(std::current_exception());
        }
        return true;
    };
}

TEST(SoundServerThatNeverAnswers, EveryAskFailsNamingTheServerAndNoneHoldsTheAsker) {
    test::TempDir dir{"silent"};
    SilentServer server(dir.path() / "native");
    test::ScopedEnv pulse("PULSE_SERVER", server.address());
    const Player player("");
    std::string mic_error;
    std::string playback_error;
    auto mic = failure_of(MicRecorder::ask(""), &mic_error);
    auto playback = failure_of(player.ask_start(playback::tone(440.0F, 1680)), &playback_error);
    // Answered on the layer's own thread: nothing can have come back yet.
    EXPECT_FALSE(mic());
    ASSERT_TRUE(test::eventually([&] { return mic() && playback(); }, 60s));
    for (const auto* error : {&mic_error, &playback_error}) {
        EXPECT_NE(error->find("the sound server does not answer ("), std::string::npos) << *error;
        EXPECT_NE(error->find(server.path()), std::string::npos) << *error;
    }
}

} // namespace
} // namespace vocora::platform
