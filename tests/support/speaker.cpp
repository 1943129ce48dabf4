/*
 * Records the speaker sink's monitor through parec and a named pipe, and finds stretches of sound
 * in what came. A reader thread appends samples to samples_ and notes in blocks_ how many there
 * were when each read arrived; both only grow, and mutex_ guards them. The queries scan that
 * record from the start at each call, so sample indices handed out earlier stay valid.
 */
#include "support/speaker.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vocora::test::desktop {

using namespace std::chrono_literals;

SpeakerMonitor::SpeakerMonitor(std::chrono::milliseconds latency) {
    const auto fifo = dir_.path() / "speaker.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throw Error("make a pipe for the speaker monitor: " + std::string(std::strerror(errno)));
    }
    // Read and write: the open does not wait for parec, and the pipe never
    // reads as ended before parec has opened it.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        throw Error("open the speaker monitor's pipe: " + std::string(std::strerror(errno)));
    }
    parec_.emplace(Process::start({"parec", "--device=speaker.monitor", "--raw", "--format=s16le",
                                   "--rate=" + std::to_string(RATE), "--channels=1",
                                   "--latency-msec=" + std::to_string(latency.count())},
                                  fifo));
    reader_ = std::thread([this] { read_loop(); });
    // Running out of time is not an error here: the constructor returns normally, with no samples
    // yet.
    const auto give_up = Clock::now() + 5s;
    while (Clock::now() < give_up) {
        {
            std::lock_guard lock(mutex_);
            if (!samples_.empty()) {
                return;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

SpeakerMonitor::~SpeakerMonitor() {
    // The pipe is open for writing here too, so parec's end does not show as end of file; stop_ is
    // what ends the reader. It must be joined before fd_ is closed, since it polls that
    // descriptor.
    parec_.reset();
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SpeakerMonitor::read_loop() {
    char buffer[8192];
    std::size_t held = 0; // an odd byte left from the last read
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ even when no sound arrives.
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        // Reads in behind the held byte, so a sample split between two reads is joined again. Five
        // bytes give two samples, and the fifth moves to buffer[0].
        const ssize_t n = ::read(fd_, buffer + held, sizeof(buffer) - held);
        if (n <= 0) {
            continue;
        }
        // Taken before the lock, so waiting for a query to finish does not make the block look
        // later.
        const auto arrived = Clock::now();
        const std::size_t bytes = held + static_cast<std::size_t>(n);
        const std::size_t count = bytes / 2;
        std::lock_guard lock(mutex_);
        const std::size_t start = samples_.size();
        samples_.resize(start + count);
        std::memcpy(samples_.data() + start, buffer, count * 2);
        blocks_.push_back({samples_.size(), arrived});
        held = bytes % 2;
        if (held != 0) {
            buffer[0] = buffer[bytes - 1];
        }
    }
}

std::vector<SpeakerMonitor::Stretch>
SpeakerMonitor::stretches(int level, std::chrono::milliseconds quiet) const {
    std::lock_guard lock(mutex_);
    // At 24000 Hz, 20 ms is 480 samples.
    const std::size_t quiet_samples = static_cast<std::size_t>(quiet.count()) * RATE / 1000;
    std::vector<Stretch> out;
    std::optional<Stretch> open;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        if (std::abs(samples_[i]) > level) {
            if (!open) {
                open = Stretch{i, i};
            }
            // Only loud samples move `last`, so the quiet tail is not part of the stretch. With
            // 480 quiet samples asked for, a last loud sample at 1000 closes the stretch at 1480.
            open->last = i;
        } else if (open && i - open->last >= quiet_samples) {
            out.push_back(*open);
            open.reset();
        }
    }
    // A stretch still open here is left out, as too little quiet has followed it yet.
    return out;
}

std::vector<std::int16_t> SpeakerMonitor::heard(const Stretch& stretch) const {
    std::lock_guard lock(mutex_);
    // `last` is inclusive, hence the + 1. The stretch must come from this monitor's own
    // stretches().
    return {samples_.begin() + static_cast<std::ptrdiff_t>(stretch.first),
            samples_.begin() + static_cast<std::ptrdiff_t>(stretch.last + 1)};
}

std::vector<SpeakerMonitor::End> SpeakerMonitor::ends(int level,
                                                      std::chrono::milliseconds quiet) const {
    // stretches() takes the mutex itself and it is not recursive, so this call must come before
    // the lock. Samples added in between do no harm to the indices found.
    const auto found = stretches(level, quiet);
    std::lock_guard lock(mutex_);
    std::vector<End> out;
    for (const auto& stretch : found) {
        // The first block whose end passes the sample holds it.
        const auto block =
            std::upper_bound(blocks_.begin(), blocks_.end(), stretch.last,
                             [](std::size_t s, const Block& b) { return s < b.end; });
        out.push_back({stretch.last, block->arrived});
    }
    return out;
}

std::vector<SpeakerMonitor::End>
SpeakerMonitor::wait_for_ends(std::size_t count, int level, std::chrono::milliseconds quiet,
                              std::chrono::milliseconds limit) const {
    const auto give_up = Clock::now() + limit;
    auto found = ends(level, quiet);
    while (found.size() < count && Clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
        found = ends(level, quiet);
    }
    // After the limit this may hold fewer than `count`, so callers check the size; it may also
    // hold more.
    return found;
}

double SpeakerMonitor::reader_cpu_seconds() const {
    clockid_t clock{};
    timespec used{};
    // native_handle() is not const, hence the cast. A clock that cannot be read gives 0.
    if (pthread_getcpuclockid(const_cast<std::thread&>(reader_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0) {
        return 0;
    }
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

} // namespace vocora::test::desktop
