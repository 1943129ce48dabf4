/*
 * Runs a private desktop session for tests: a message bus, a copy of KWin on a virtual screen and
 * a fake input client, held together by one session object. Starting goes in a fixed order,
 * because KWin needs the bus and the input client needs KWin's Wayland socket; teardown runs the
 * other way. Keys and pointer moves wait for KWin's answer before they return, so a test can act
 * and then look. Screenshots come back as raw pixels through a pipe and become RGB data and a PNG.
 * The window helper runs a script in its own process and learns what it received by reading its
 * log file again and again.
 */
#include "support/kde.hpp"

#include "core/error.hpp"
#include "fake-input-client-protocol.h"
#include "support/bus_config.hpp"
#include "support/frames.hpp"
#include "support/paths.hpp"
#include "support/x_display.hpp"
#include "ui/frame.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace vocora::test::kde {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counts separately for the bus and for KWin, so a failing start can take about 40 s.
constexpr auto START_LIMIT = 20s;
constexpr const char* KWIN = "/usr/bin/kwin_wayland";
// Both the value of WAYLAND_DISPLAY and the file name of the socket in the runtime folder, which
// `start` looks for to tell that KWin is listening.
constexpr const char* WAYLAND_NAME = "vocora-kde";

// A child that has exited but has not been reaped still has its /proc entry, with state Z, so a
// check for the entry alone would take a crashed KWin for a running one. Once the entry is gone
// the reads fail, which also gives false.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    return stat >> pid_field >> name >> state && state != "Z";
}

// Polls every 20 ms. The condition is tested before the clock, so it runs at least once even with
// a limit of zero, and a condition that is itself slow can overrun the limit.
template <typename Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// Frees the error as well as reading it, so the caller's pointer is dead afterwards and must not
// be passed twice. A null error gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// A connection of its own, not GLib's shared session bus, which would follow this process's
// environment. The message-bus flag makes GDBus say Hello to the daemon, without which the daemon
// would not route calls. Throws on failure, so the result is not null.
BusPtr connect_bus(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        throw Error("connect to the session bus " + address + ": " + take_error(error));
    }
    return BusPtr(bus);
}

// A failed call or one that takes over 2 s counts as "no owner": the reply is then null and
// `owned` keeps FALSE. That suits polling, where the next look asks again.
bool has_owner(GDBusConnection* bus, const char* name) {
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply.get(), "(b)", &owned);
    }
    return owned;
}

// Opening a connection proves that an X server completes the handshake, which a socket that merely
// exists does not.
bool x_display_answers(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) {
        return false;
    }
    XCloseDisplay(d);
    return true;
}

// A client of KWin's org_kde_kwin_fake_input, which KWin lets any client
// bind under KWIN_WAYLAND_NO_PERMISSION_CHECKS.
class FakeInput {
  public:
    // Connects by the socket's path, so this process's own XDG_RUNTIME_DIR and WAYLAND_DISPLAY
    // play no part. Once built, the object has a bound input interface; if KWin does not offer it,
    // the constructor throws.
    explicit FakeInput(const fs::path& socket) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed struct then supplies the
        // terminator.
        std::strncpy(sun.sun_path, socket.c_str(), sizeof sun.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            throw Error("connect to " + socket.string() + ": " + std::strerror(errno));
        }
        // The display takes over the descriptor, so it is not closed here from this point on.
        display_ = wl_display_connect_to_fd(fd);
        if (display_ == nullptr) {
            throw Error("wayland connection to " + socket.string() + " failed");
        }
        wl_registry* registry = wl_display_get_registry(display_);
        wl_registry_add_listener(registry, &REGISTRY, this);
        // Globals are announced through `global` while this roundtrip runs, so `input_` is set
        // when it returns or the interface is not there.
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        if (input_ == nullptr) {
            throw Error("KWin offers no org_kde_kwin_fake_input");
        }
        org_kde_kwin_fake_input_authenticate(input_, "Vocora tests", "desktop tests");
        sync();
    }
    // The proxy belongs to the connection and has to go before the display is disconnected.
    ~FakeInput() {
        if (input_ != nullptr) {
            org_kde_kwin_fake_input_destroy(input_);
        }
        wl_display_disconnect(display_);
    }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    // Takes the evdev code as it is, without the offset of 8 that X key codes carry: Space is 57
    // here, not 65.
    void key(int code, bool pressed) {
        org_kde_kwin_fake_input_keyboard_key(input_, static_cast<std::uint32_t>(code),
                                             pressed ? 1 : 0);
        sync();
    }
    // Wayland's fixed-point numbers have 8 fraction bits, so positions are kept to 1/256 of a
    // pixel: 12.5 is sent as 3200.
    void pointer_to(double x, double y) {
        org_kde_kwin_fake_input_pointer_motion_absolute(input_, wl_fixed_from_double(x),
                                                        wl_fixed_from_double(y));
        sync();
    }
    void button(bool pressed) {
        org_kde_kwin_fake_input_button(input_, 272, pressed ? 1 : 0);
        sync();
    }

  private:
    // Returns once KWin has handled everything sent so far.
    void sync() {
        if (wl_display_roundtrip(display_) < 0) {
            throw Error("the wayland connection to KWin failed");
        }
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<FakeInput*>(data);
        // Binding above the offered version is a protocol error, so the lower of the two is taken:
        // an offer of 5 binds 4, an offer of 3 binds 3.
        if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
            // keyboard_key came in version 4.
            self->input_ = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
                registry, name, &org_kde_kwin_fake_input_interface, std::min(version, 4u)));
        }
    }
    // Nothing to do, but libwayland calls through the listener's slots, so this one must not be
    // null.
    static void global_remove(void*, wl_registry*, std::uint32_t) {}
    // Static because libwayland keeps the pointer to the listener instead of copying it.
    static constexpr wl_registry_listener REGISTRY = {&FakeInput::global,
                                                      &FakeInput::global_remove};

    wl_display* display_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
};

std::string env_line(const std::string& key, const std::string& value) {
    return key + "=" + value;
}

} // namespace

// Owns the parts that `start` brings up one by one. Any of them may still be unset when a start
// fails half-way, and the destructor copes with that.
struct Session::Impl {
    // Xwayland's: KWin would otherwise take the first free display.
    desktop::XDisplay x;
    fs::path runtime;
    std::optional<desktop::Process> bus;
    std::optional<desktop::Process> kwin;
    std::unique_ptr<FakeInput> input;

    // The order matters: the input client disconnects while KWin still runs, KWin goes before the
    // bus it uses, and the folder with their sockets goes last. An empty `runtime` means the
    // folder was not made yet. The error code keeps a failed removal from throwing out of a
    // destructor.
    ~Impl() {
        input.reset();
        kwin.reset();
        bus.reset();
        x.release();
        if (!runtime.empty()) {
            std::error_code ignored;
            fs::remove_all(runtime, ignored);
        }
    }
};

Session::Session(fs::path dir) : dir_(std::move(dir)), impl_(std::make_unique<Impl>()) {}

// Defined here because `unique_ptr` needs the complete `Impl` to destroy it.
Session::~Session() = default;

// Brings the parts up in order and returns only once KWin answers on Wayland, on the bus and on X.
// What this machine lacks is reported as Unavailable, failed system calls as Error.
std::unique_ptr<Session> Session::start(const fs::path& dir) {
    if (!fs::exists(KWIN)) {
        throw Unavailable(std::string(KWIN) + " is not installed (scripts/setup installs it)");
    }
    fs::create_directories(dir / "home");
    // The constructor is private, out of reach of `make_unique`. Owning the session from here on
    // means that a throw further down tears down whatever has started.
    std::unique_ptr<Session> s(new Session(dir));
    Impl& impl = *s->impl_;

    // The Wayland and bus sockets must stay under the 108-byte limit.
    char runtime[] = "/tmp/vocora-kde.XXXXXX";
    if (::mkdtemp(runtime) == nullptr) {
        throw Error(std::string("make a runtime folder: ") + std::strerror(errno));
    }
    impl.runtime = runtime;
    if (auto x = desktop::XDisplay::reserve()) {
        impl.x = *x;
    } else {
        throw Unavailable("no free X display number for Xwayland");
    }
    const std::string x_display = impl.x.name();
    const std::string bus_address = "unix:path=" + (impl.runtime / "bus").string();
    // Serves twice: clients get it through `environment` and `enter`, and the bus and KWin are
    // started with it below.
    s->env_ = {
        {"WAYLAND_DISPLAY", WAYLAND_NAME},         {"DISPLAY", x_display},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address}, {"XDG_RUNTIME_DIR", impl.runtime.string()},
        {"XDG_SESSION_TYPE", "wayland"},           {"XDG_CURRENT_DESKTOP", "KDE"}};

    // The session's own processes (and what the bus starts: the portals)
    // see only this environment.
    std::vector<std::string> env = {"env",
                                    "-i",
                                    env_line("HOME", (dir / "home").string()),
                                    env_line("PATH", "/usr/bin:/bin"),
                                    "LANG=C.UTF-8",
                                    "QT_QPA_PLATFORM=wayland",
                                    "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1",
                                    "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"};
    for (const auto& [key, value] : s->env_) {
        env.push_back(env_line(key, value));
    }
    // `env -i` clears what this process would pass on. The shell is there to fold stderr into
    // stdout for the log: the program's name becomes $0 and its arguments $@, so {"dbus-daemon",
    // "--session"} needs no quoting. `exec` replaces the shell, so the process id stays that of
    // the program, which the check on KWin relies on.
    auto logged = [&](std::vector<std::string> argv, const std::string& log) {
        std::vector<std::string> full = env;
        full.insert(full.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
        full.insert(full.end(), argv.begin(), argv.end());
        return desktop::Process::start(full, dir / log);
    };

    // With --nofork the daemon stays in the foreground, so the handle kept here is the daemon's
    // own and dropping it ends the right process.
    impl.bus.emplace(
        logged({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address}, "bus.log"));
    if (!wait_until([&] { return bus_accepts(impl.runtime / "bus"); }, START_LIMIT)) {
        throw Unavailable("the session bus did not come up (see " + (dir / "bus.log").string() +
                          ")");
    }

    // A copy runs where the file capability of the installed binary does
    // not ("Operation not permitted").
    const fs::path kwin = dir / "kwin_wayland";
    // Overwriting lets the same `dir` serve a second session.
    fs::copy_file(KWIN, kwin, fs::copy_options::overwrite_existing);
    impl.kwin.emplace(logged({kwin.string(), "--virtual", "--xwayland", "--socket", WAYLAND_NAME,
                              "--width", std::to_string(WIDTH), "--height", std::to_string(HEIGHT),
                              "--xwayland-fd", std::to_string(impl.x.abstract_fd), "--xwayland-fd",
                              std::to_string(impl.x.path_fd), "--xwayland-display", x_display},
                             "kwin.log"));
    // KWin has inherited the listening sockets by now. A copy left open here would keep accepting
    // connections into its queue even after KWin had died.
    impl.x.close_fds();

    BusPtr bus = connect_bus(bus_address);
    const pid_t kwin_pid = impl.kwin->pid();
    // Stops at once when KWin dies instead of sitting out the limit. `up` is therefore true for a
    // dead KWin too, which is why `alive` is asked again afterwards.
    const bool up = wait_until(
        [&] {
            return !alive(kwin_pid) ||
                   (fs::exists(impl.runtime / WAYLAND_NAME) &&
                    has_owner(bus.get(), "org.kde.kglobalaccel") && x_display_answers(x_display));
        },
        START_LIMIT);
    if (!up || !alive(kwin_pid)) {
        throw Unavailable("kwin_wayland did not come up (see " + (dir / "kwin.log").string() + ")");
    }
    impl.input = std::make_unique<FakeInput>(impl.runtime / WAYLAND_NAME);
    return s;
}

// The variables last as long as the returned vector, so the caller has to keep it in a variable; a
// discarded result undoes them at once.
std::vector<std::unique_ptr<ScopedEnv>> Session::enter() const {
    std::vector<std::unique_ptr<ScopedEnv>> out;
    for (const auto& [key, value] : env_) {
        out.push_back(std::make_unique<ScopedEnv>(key, value));
    }
    return out;
}

void Session::key(int code, bool pressed) {
    impl_->input->key(code, pressed);
}

// {56, 57} gives 56 down, 57 down, 57 up, 56 up: the modifier is still held when the other key is
// let go.
void Session::chord(const std::vector<int>& codes) {
    for (int code : codes) {
        key(code, true);
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
        key(*it, false);
    }
}

void Session::pointer_to(double x, double y) {
    impl_->input->pointer_to(x, y);
}

void Session::button(bool pressed) {
    impl_->input->button(pressed);
}

// Each step returns after KWin has handled it, so the press lands at the new position.
void Session::click(double x, double y) {
    pointer_to(x, y);
    button(true);
    button(false);
}

namespace {

// The lookup leaves `value` alone when the key is missing or has another type, so both cases give
// 0. For the width, the caller's size check turns that into an error.
std::uint32_t uint_entry(GVariant* dict, const char* key) {
    guint32 value = 0;
    g_variant_lookup(dict, key, "u", &value);
    return value;
}

} // namespace

// KWin gets the write end of a pipe and sends the pixels through it, while the D-Bus reply brings
// their layout. Both have to be in before the picture can be put together.
desktop::Screenshot Session::screenshot(const std::string& name) {
    std::string address;
    for (const auto& [key, value] : env_) {
        if (key == "DBUS_SESSION_BUS_ADDRESS") {
            address = value;
        }
    }
    BusPtr bus = connect_bus(address);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw Error(std::string("pipe: ") + std::strerror(errno));
    }
    // KWin writes the pixels from a thread of its own; read them as they come.
    std::string data;
    // A frame of 1280 × 800 at 4 bytes is 4,096,000 bytes, far more than a pipe holds, so it must
    // be drained while KWin writes. `data` belongs to this thread until the join.
    std::thread reader([&data, fd = fds[0]] {
        char chunk[65536];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
            data.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    GUnixFDList* fd_list = g_unix_fd_list_new_from_array(&fds[1], 1); // takes the write end
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
    GError* error = nullptr;
    // The 0 for "h" is an index into `fd_list`, not a descriptor. The timeout is 20 s.
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
        "CaptureWorkspace", g_variant_new("(a{sv}h)", &options, 0), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, 20000, fd_list, nullptr, nullptr, &error));
    // Closes this process's write end. It must come before the join: while a write end is open the
    // reader sees no end of file, and the join would wait forever.
    g_object_unref(fd_list);
    reader.join();
    // Looked at after the join because leaving the function with a joinable thread would terminate
    // the program.
    if (!reply) {
        throw Error("KWin screenshot: " + take_error(error));
    }
    VariantPtr results(g_variant_get_child_value(reply.get(), 0));
    const std::uint32_t width = uint_entry(results.get(), "width");
    const std::uint32_t height = uint_entry(results.get(), "height");
    const std::uint32_t stride = uint_entry(results.get(), "stride");
    // Rows may be padded, so the stride may exceed 4 bytes a pixel but not fall below it. At 1280
    // × 800 without padding that asks for a stride of 5120 and 4,096,000 bytes; a broken transfer
    // fails here and not in the loop.
    if (width == 0 || stride < width * 4 || data.size() < std::size_t(stride) * height) {
        throw Error("KWin screenshot has an unexpected size");
    }
    // QImage's 32-bit formats: B, G, R, A in memory on a little-endian machine.
    desktop::Screenshot shot;
    shot.width = width;
    shot.height = height;
    shot.rgb.resize(std::size_t(width) * height * 3);
    ui::UiFrame frame(width, height, 0);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The source steps by stride, the two targets are packed. With a stride of 5184, pixel
            // (2, 1) is read at 5192 and written at 3846 in `rgb` and 5128 in `rgba`.
            const auto* p = reinterpret_cast<const std::uint8_t*>(data.data()) +
                            std::size_t(y) * stride + std::size_t(x) * 4;
            std::uint8_t* rgb = &shot.rgb[(std::size_t(y) * width + x) * 3];
            std::uint8_t* rgba = &frame.pixels[(std::size_t(y) * width + x) * 4];
            rgb[0] = rgba[0] = p[2];
            rgb[1] = rgba[1] = p[1];
            rgb[2] = rgba[2] = p[0];
            // The picture is made opaque, whatever KWin sent as alpha.
            rgba[3] = 255;
        }
    }
    shot.png = write_png(frame, name);
    return shot;
}

WaylandWindow::WaylandWindow(const Session& session, const std::string& title)
    : WaylandWindow(session.environment(), session.dir(), title) {}

// The title also names the log file, so two windows in one `dir` need different titles.
WaylandWindow::WaylandWindow(const std::vector<std::pair<std::string, std::string>>& environment,
                             const fs::path& dir, const std::string& title)
    : log_(dir / (title + ".events")) {
    // Lines left from an earlier window would satisfy `wait_for` at once, so the old log goes
    // before the process starts.
    fs::remove(log_);
    // Without -i, `env` adds these variables to the inherited ones instead of replacing them.
    std::vector<std::string> argv = {"env"};
    for (const auto& [key, value] : environment) {
        argv.push_back(key + "=" + value);
    }
    const fs::path script = source_dir() / "tests/support/wayland_window.py";
    argv.insert(argv.end(), {"/usr/bin/python3", script.string(), log_.string(), title});
    process_.emplace(desktop::Process::start(argv));
}

WaylandWindow::~WaylandWindow() = default;

// Reads the whole log anew on each call. A log that does not exist yet gives an empty list, so
// this may be called before the window is up.
std::vector<std::string> WaylandWindow::events() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Compares whole lines: "click 10 20" is not met by "click 10 200". Lines logged before the call
// count too, so waiting for a second identical click returns at once.
bool WaylandWindow::wait_for(const std::string& line, std::chrono::milliseconds limit) const {
    return wait_until(
        [&] {
            const auto lines = events();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        limit);
}

// Each wait has the full limit, so this can take twice as long: 40 s with the default.
bool WaylandWindow::wait_until_shown(std::chrono::milliseconds limit) const {
    return wait_for("shown", limit) && wait_for("focus", limit);
}

} // namespace vocora::test::kde
