/*
 * Listens on a reserved X display and relays each connection to the socket of a real X server. One
 * acceptor thread polls the two listening sockets and starts a relay thread for each client, which
 * copies requests forward while a helper thread copies replies back. The first connection is
 * relayed unread; later ones are split into requests so that the relay can stop at a CreateWindow.
 * Blocked threads are woken by shutting their sockets down, and the kept descriptors are closed
 * only after the threads have been joined.
 */
#include "support/x_proxy.hpp"

#include "core/error.hpp"
#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vocora::test::desktop {
namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false return instead of a SIGPIPE that would end the test program.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies what `from` sends to `to` until either end closes.
void pump(int from, int to) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0 || !write_all(to, buffer, static_cast<std::size_t>(n))) {
            return;
        }
    }
}

} // namespace

struct CuttingXProxy::Impl {
    XDisplay display;
    // Written once, by the destructor, to wake the acceptor out of a poll that has no time-out.
    int stop = ::eventfd(0, EFD_CLOEXEC);
    std::string server_path;
    int connections = 0; // the acceptor's own
    // Atomic because relay threads raise it while the test's thread reads it through cut().
    std::atomic<int> cut{0};
    std::mutex mutex;
    std::vector<int> sockets; // guarded by mutex
    // Needs no lock: the acceptor alone adds to it, and the destructor reads it after joining the
    // acceptor.
    std::vector<std::thread> clients;
    std::thread acceptor;

    int connect_server() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds, so the zeroed struct always leaves a
        // closing zero.
        std::strncpy(address.sun_path, server_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Hands the descriptor to the destructor, which shuts it down and closes it; relay() itself
    // only shuts sockets down.
    void keep(int fd) {
        std::lock_guard guard(mutex);
        sockets.push_back(fd);
    }

    // Both directions, until either end closes or, when `cut_at_window`,
    // up to the client's first CreateWindow, which is dropped; replies and
    // events go back whole meanwhile.
    void relay(int client, int server, bool cut_at_window) {
        std::thread back([=] {
            pump(server, client);
            ::shutdown(client, SHUT_RDWR);
        });
        if (cut_at_window) {
            forward_until_create_window(client, server);
            // Counted before the shutdowns below, so when a CreateWindow ends the relay the number
            // is up before the client can notice.
            ++cut;
        } else {
            pump(client, server);
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        // Cannot hang on a silent server: the shutdown of `server` just above ends the recv in the
        // helper's pump().
        back.join();
    }

    static void forward_until_create_window(int client, int server) {
        constexpr unsigned char CREATE_WINDOW = 1;
        std::vector<char> in;
        const auto more = [&] {
            char buffer[16384];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            in.insert(in.end(), buffer, buffer + n);
            return true;
        };
        // Reads until `in` holds at least `size` bytes. One recv may bring several requests, so
        // there may be more, and the surplus stays in `in` for the next round.
        const auto need = [&](std::size_t size) {
            while (in.size() < size) {
                if (!more()) {
                    return false;
                }
            }
            return true;
        };
        // The setup request: byte order, then the lengths of the
        // authorisation's name and data, each padded to 4 bytes.
        if (!need(12)) {
            return;
        }
        const bool little = in[0] == 'l';
        // Reads two bytes in the client's byte order: 14 00 (hex) from a little-endian client and
        // 00 14 from a big-endian one both give 20.
        const auto card16 = [&](std::size_t at) {
            const auto lo = static_cast<unsigned char>(in[at + (little ? 0 : 1)]);
            const auto hi = static_cast<unsigned char>(in[at + (little ? 1 : 0)]);
            return static_cast<std::size_t>(lo) | static_cast<std::size_t>(hi) << 8;
        };
        const auto card32 = [&](std::size_t at) {
            return little ? card16(at) | card16(at + 2) << 16 : card16(at) << 16 | card16(at + 2);
        };
        const auto padded = [](std::size_t n) { return (n + 3) / 4 * 4; };
        // With a name of 18 bytes and 16 bytes of data the setup request is 12 + 20 + 16 = 48
        // bytes long.
        std::size_t length = 12 + padded(card16(6)) + padded(card16(8));
        for (;;) {
            // The first round sends the setup request, each later one the request whose length was
            // worked out at the end of the loop.
            if (!need(length) || !write_all(server, in.data(), length)) {
                return;
            }
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(length));
            // A request: its opcode, then its length in 4-byte units, or 0
            // and a 32-bit length after it (BIG-REQUESTS).
            if (!need(4)) {
                return;
            }
            // Nothing of this request has been sent yet, so the server has received whole requests
            // only.
            if (static_cast<unsigned char>(in[0]) == CREATE_WINDOW) {
                return;
            }
            // The length counts the 4-byte header as well: a value of 5 means 20 bytes in all.
            length = card16(2) * 4;
            if (length == 0) {
                if (!need(8)) {
                    return;
                }
                length = card32(4) * 4;
            }
        }
    }

    void accept_loop() {
        pollfd fds[] = {
            {display.abstract_fd, POLLIN, 0}, {display.path_fd, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Looked at before the listening sockets, so no client is taken once the destructor
            // has asked for the end.
            if (fds[2].revents != 0) {
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].revents != 0) {
                    take(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
                }
            }
        }
    }

    void take(int client) {
        if (client < 0) {
            return;
        }
        keep(client);
        const int server = connect_server();
        if (server < 0) {
            ::shutdown(client, SHUT_RDWR);
            return;
        }
        keep(server);
        // Only a connection that reached the server is counted, so a failed attempt does not use
        // up the place of the first client.
        const bool later = connections++ > 0;
        clients.emplace_back([=, this] { relay(client, server, later); });
    }
};

CuttingXProxy::CuttingXProxy(const std::string& server) : impl_(std::make_unique<Impl>()) {
    impl_->server_path = "/tmp/.X11-unix/X";
    // Skips the colon: ":0" gives "/tmp/.X11-unix/X0".
    impl_->server_path.append(server, 1);
    auto display = XDisplay::reserve();
    if (!display) {
        throw Error("no free X display for a proxy");
    }
    // Both copies name the same descriptors, and only the one in `impl_` is released, by the
    // destructor.
    impl_->display = *display;
    // The program under test is not to hold them.
    for (int fd : {display->abstract_fd, display->path_fd}) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Started last, because the thread reads the display and the server path without a lock.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The order matters. The acceptor ends first, as it alone adds sockets and threads; then the
// shutdowns wake the relays, which are joined. Closing a descriptor before that could let its
// number be reused while a relay still reads from it.
CuttingXProxy::~CuttingXProxy() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->stop, &one, sizeof one);
    impl_->acceptor.join();
    impl_->display.release();
    ::close(impl_->stop);
    {
        std::lock_guard guard(impl_->mutex);
        for (int fd : impl_->sockets) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& client : impl_->clients) {
        client.join();
    }
    for (int fd : impl_->sockets) {
        ::close(fd);
    }
}

std::string CuttingXProxy::display() const {
    return impl_->display.name();
}

int CuttingXProxy::cut() const {
    return impl_->cut.load();
}

} // namespace vocora::test::desktop
