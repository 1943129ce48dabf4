/*
 * Runs a private headless GNOME desktop for tests, with its own session bus, PipeWire, WirePlumber
 * and mutter with Xwayland. Construction brings the parts up in order of dependence, waits for
 * each to be usable and throws Error when one is not. Input goes over D-Bus through one remote
 * desktop session, tied to a screen cast that lives as long as the desktop. A screenshot instead
 * opens a short cast of its own and lets gst-launch pull one frame from it. Teardown ends the
 * D-Bus sessions first, then the processes, then removes the runtime folder.
 */
#include "support/gnome.hpp"

#include "core/error.hpp"
#include "support/bus_config.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vocora::test::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long each part may take to come up on a loaded machine.
constexpr auto START_LIMIT = 60s;
constexpr auto CALL_TIMEOUT_MS = 20000;

constexpr const char* RD_NAME = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* SC_NAME = "org.gnome.Mutter.ScreenCast";

// Gives an empty string when the file is missing or still empty, so callers can poll a file that
// another process has yet to write.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether the process has not exited (a child not yet reaped has).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    // The fields are split at blanks: "1234 (mutter) S ..." gives the state S. For a process that
    // is gone the file does not open, the reads fail and the answer is false.
    stat >> id >> name >> state;
    return stat && state != "Z";
}

// Either sign of use is enough, the socket or the lock file, on n or its neighbour:
// display_free(240) looks at X240 and X241.
bool display_free(int n) {
    for (int i : {n, n + 1}) {
        const auto number = std::to_string(i);
        if (fs::exists("/tmp/.X11-unix/X" + number) || fs::exists("/tmp/.X" + number + "-lock")) {
            return false;
        }
    }
    return true;
}

// Mutter takes the display and the one after it; spread by process id so
// that parallel sessions seldom try the same. Called under DisplayLock.
int free_display() {
    // An even number from 200 to 998. Process 1234 gives 1234 % 400 = 34 and so starts at 268,
    // then tries 270, 272 and so on up to 666, 200 pairs in all.
    const int base = 200 + static_cast<int>(::getpid() % 400) * 2;
    for (int n = base; n < base + 400; n += 2) {
        if (display_free(n)) {
            return n;
        }
    }
    throw Error("no free X display for Xwayland");
}

// Held from choosing a display until Xwayland has taken it: mutter moves
// on to the next display when it finds ours taken, so two sessions that
// chose at once would meet on one Xwayland.
class DisplayLock {
  public:
    DisplayLock()
        : fd_(::open("/tmp/vocora-gnome-display.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        // Blocks while another session holds the lock. The file stays behind afterwards, since
        // what counts is the lock on it and not its existence.
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
            throw Error("lock /tmp/vocora-gnome-display.lock while choosing an X display");
        }
    }
    // Closing the descriptor gives up the lock. O_CLOEXEC matters for this: a copy kept by the
    // long-lived mutter process would hold the lock after this close.
    ~DisplayLock() { ::close(fd_); }
    DisplayLock(const DisplayLock&) = delete;
    DisplayLock& operator=(const DisplayLock&) = delete;

  private:
    int fd_;
};

// Makes one blocking D-Bus call and throws Error with the method's name if it fails. A floating
// `args` is taken over by GDBus, and null stands for no arguments. The caller owns the reply and
// must unref it; its type is not checked here, so the format string used to read it has to match
// the method.
GVariant* call(GDBusConnection* bus, const char* name, const std::string& path,
               const char* interface, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path.c_str(), interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
    if (reply == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw Error(std::string(method) + ": " + message);
    }
    return reply;
}

// Uses up the reply. The "&o" format only borrows the string from it, so the path is copied before
// the unref frees it.
std::string object_path_of(GVariant* reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
}

// Ignores the reply and any error: for clean-up.
void call_quietly(GDBusConnection* bus, const char* name, const std::string& path,
                  const char* interface, const char* method) {
    // Destructors call this, so a failure must not throw. The wait is 2 s instead of
    // CALL_TIMEOUT_MS, to keep teardown short when mutter no longer answers.
    GError* error = nullptr;
    if (GVariant* r =
            g_dbus_connection_call_sync(bus, name, path.c_str(), interface, method, nullptr,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error)) {
        g_variant_unref(r);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
}

// A screen cast of the monitor and the PipeWire node mutter gives it once
// the cast has started.
struct Cast {
    // Held without a reference, so the connection has to outlive the cast.
    GDBusConnection* bus = nullptr;
    std::string session;
    std::string stream;
    // Empty until the PipeWireStreamAdded signal has been handled.
    std::optional<std::uint32_t> node;
    guint subscription = 0;
    // A remote desktop's cast is stopped with its remote desktop session.
    bool own_session = false;

    Cast() = default;
    // The object's address is the signal handler's user data, so it must stay where it was made;
    // deleting the copies rules out moves as well.
    Cast(const Cast&) = delete;
    Cast& operator=(const Cast&) = delete;
    ~Cast() {
        // Ends the subscription before the object goes, as the handler writes through a raw
        // pointer to it. The checks also cover a cast given up halfway through record_monitor,
        // when there may be a session but no subscription yet.
        if (subscription != 0) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
        }
        if (own_session && !session.empty()) {
            call_quietly(bus, SC_NAME, session, "org.gnome.Mutter.ScreenCast.Session", "Stop");
        }
    }

    // Runs only while the main context is iterated, which wait_for_node does.
    static void on_stream_added(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer self) {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        static_cast<Cast*>(self)->node = id;
    }

    // A new session (`options`, floating, as CreateSession takes them) and
    // its stream of the monitor, not started yet.
    static std::unique_ptr<Cast> record_monitor(GDBusConnection* bus, GVariant* options,
                                                bool own_session) {
        auto cast = std::make_unique<Cast>();
        cast->bus = bus;
        // The tuple takes over the floating `options`, and the call takes over the tuple, so
        // neither is unreferenced here.
        cast->session = object_path_of(call(bus, SC_NAME, "/org/gnome/Mutter/ScreenCast",
                                            "org.gnome.Mutter.ScreenCast", "CreateSession",
                                            g_variant_new_tuple(&options, 1)));
        // Set before RecordMonitor is called: should that throw, the destructor still stops the
        // session just created.
        cast->own_session = own_session;
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
        cast->stream =
            object_path_of(call(bus, SC_NAME, cast->session, "org.gnome.Mutter.ScreenCast.Session",
                                "RecordMonitor", g_variant_new("(sa{sv})", "", &none)));
        // Subscribed before anyone starts the session, because the node is announced when the
        // stream starts and a later subscription could miss it. The filter on the stream's path
        // keeps apart the casts that share this connection: a screenshot's cast runs beside the
        // input cast.
        cast->subscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
            cast->stream.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Cast::on_stream_added,
            cast.get(), nullptr);
        return cast;
    }

    void wait_for_node() {
        const bool streaming = eventually(
            [&] {
                // GDBus hands signals over through the main context, and no main loop runs here.
                // Each poll therefore handles what is pending, without blocking, before it looks
                // at `node`.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                return node.has_value();
            },
            START_LIMIT);
        if (!streaming) {
            throw Error("mutter gave the screen cast no PipeWire stream");
        }
    }
};

// What a failed frame grab's log tells: gst-launch's own messages and the
// state pipewiresrc last waited in.
std::string grab_failure(int status, const fs::path& log) {
    // `timeout` exits with 124 when it had to end the command itself.
    std::string out = status == 124 ? "no frame within the grab's time"
                                    : "gst-launch exited with " + std::to_string(status);
    std::istringstream lines(read_file(log));
    std::string line;
    std::string waited;
    while (std::getline(lines, line)) {
        // GStreamer's debug lines start with the time since launch, as in "0:00:01.5", and are
        // dropped unless they tell of a wait. Of the waits only the last is kept, cut to start at
        // "waiting for"; other lines are joined to the message with semicolons.
        if (line.find("waiting for") != std::string::npos) {
            waited = line.substr(line.find("waiting for"));
        } else if (!line.starts_with("0:")) {
            out += "; " + line;
        }
    }
    if (!waited.empty()) {
        out += "; pipewiresrc last was " + waited;
    }
    return out + " (" + log.string() + ")";
}

} // namespace

// The state of one session, filled step by step: each start function relies on fields set by those
// before it, such as bus_address for the environment and x_display for the clients. The destructor
// checks what exists, so it can also clean up after a start that stopped halfway.
struct GnomeSession::Impl {
    fs::path dir;
    fs::path runtime;
    std::string bus_address;
    std::string wayland_name;
    std::string x_display;
    std::string xauthority;
    // Kept in start order, as the destructor takes them off the back and start_compositor reads
    // mutter's process id from the last one.
    std::vector<Process> processes;
    // Remembered on their own so that a failed grab can tell whether one of these two has exited.
    pid_t pipewire = -1;
    pid_t wireplumber = -1;
    GDBusConnection* bus = nullptr;
    std::string rd_session;
    // The remote desktop's cast: pointer positions are in its pixels.
    std::unique_ptr<Cast> input_cast;

    ~Impl() {
        if (bus != nullptr) {
            // Dropped while the connection is still held, since the cast's destructor unsubscribes
            // on it. Left to the members' own destruction, this would come after the unref below.
            input_cast.reset();
            if (!rd_session.empty()) {
                call_quietly(bus, RD_NAME, rd_session, "org.gnome.Mutter.RemoteDesktop.Session",
                             "Stop");
            }
            g_object_unref(bus);
        }
        // The compositor first, the bus last.
        while (!processes.empty()) {
            processes.pop_back();
        }
        // The overload with an error code reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(runtime, ec);
    }

    // `env` with the session's variables, then argv; its output in the log.
    Process start(const std::string& log, std::vector<std::string> argv,
                  const std::vector<std::string>& extra = {}) {
        // The two -u options drop the displays of the desktop the tests were started from, so that
        // a tool started here cannot open a window there by mistake.
        std::vector<std::string> full{"env",
                                      "-u",
                                      "DISPLAY",
                                      "-u",
                                      "WAYLAND_DISPLAY",
                                      "XDG_RUNTIME_DIR=" + runtime.string(),
                                      "HOME=" + (dir / "home").string()};
        if (!bus_address.empty()) {
            full.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
        }
        // env reads leading NAME=value words as variables and takes the first other word as the
        // command, so `extra` has to come before argv. A name given twice takes its later value,
        // which lets `extra` override the ones above.
        full.insert(full.end(), extra.begin(), extra.end());
        full.insert(full.end(), argv.begin(), argv.end());
        // Their standard error is in the log too.
        std::vector<std::string> shell{"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        // After `sh -c script`, the next word becomes $0 and the rest $@, so the shell runs `env
        // -u DISPLAY ...`. The shell execs env and env execs the tool, which keeps one process id
        // throughout. The lock check in start_compositor and the running() checks depend on that
        // id being the tool's own.
        shell.insert(shell.end(), full.begin(), full.end());
        return Process::start(shell, dir / log);
    }

    void start_bus() {
        const auto config = dir / "bus.conf";
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete on disk before the daemon reads it.
        std::ofstream(config) << private_bus_config("unix:tmpdir=/tmp");
        // The daemon picks its own socket under /tmp and prints the address to standard output,
        // which is the file polled below. With --nofork it stays the process started here instead
        // of leaving a background copy.
        processes.push_back(Process::start(
            {"dbus-daemon", "--config-file=" + config.string(), "--print-address=1", "--nofork"},
            dir / "bus.address"));
        if (!eventually([&] { return !first_line(dir / "bus.address").empty(); }, START_LIMIT)) {
            throw Error("the session bus did not come up");
        }
        bus_address = first_line(dir / "bus.address");
    }

    // PipeWire, then WirePlumber, which links the grabs' streams to mutter's:
    // started before PipeWire listens it exits at once ("Failed to connect
    // to PipeWire"), and every later grab waits for a link that never comes.
    void start_pipewire() {
        processes.push_back(start("pipewire.log", {"pipewire"}));
        pipewire = processes.back().pid();
        // The socket in the runtime folder is the sign that PipeWire can be connected to.
        if (!eventually([&] { return fs::exists(runtime / "pipewire-0"); }, START_LIMIT)) {
            throw Error("PipeWire did not come up (see " + (dir / "pipewire.log").string() + ")");
        }
        processes.push_back(start("wireplumber.log", {"wireplumber"}));
        wireplumber = processes.back().pid();
        bool exited = false;
        const bool up = eventually(
            [&] {
                // An early exit ends the wait at once instead of after the full limit; `exited`
                // then tells this `true` from a real success.
                exited = !running(wireplumber);
                if (exited) {
                    return true;
                }
                // Being alive is not enough: WirePlumber counts as up when a fresh dump of
                // PipeWire's objects lists it as a client. The inner timeout keeps one hanging
                // dump from using up the whole limit.
                start("pw-dump.json", {"timeout", "20", "pw-dump"}).wait();
                return read_file(dir / "pw-dump.json")
                           .find("\"application.name\": \"WirePlumber\"") != std::string::npos;
            },
            START_LIMIT);
        if (exited || !up) {
            throw Error("WirePlumber did not come up on PipeWire (see " +
                        (dir / "wireplumber.log").string() + ")");
        }
    }

    void start_compositor() {
        // Held until the function returns, after the display's owner has been checked. The next
        // session to get the lock then sees this display as taken.
        DisplayLock lock;
        const int display = free_display();
        // The socket lies in this session's own runtime folder, so two sessions in one process can
        // share the name.
        wayland_name = "vocora-gnome-" + std::to_string(::getpid());
        processes.push_back(start("mutter.log",
                                  {"mutter", "--wayland", "--headless", "--virtual-monitor",
                                   "1280x800", "--wayland-display", wayland_name},
                                  {"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland",
                                   "VOCORA_XWAYLAND_DISPLAY=" + std::to_string(display),
                                   "LD_PRELOAD=" VOCORA_MUTTER_DISPLAY_LIB}));
        x_display = ":";
        x_display += std::to_string(display);
        const auto x_socket = "/tmp/.X11-unix/X" + std::to_string(display);
        const bool up = eventually(
            [&] {
                // The end of the authority file's name is not known beforehand, so the file is
                // found by its prefix. Mutter counts as up when this file, the Wayland socket and
                // the X socket are all there.
                for (const auto& entry : fs::directory_iterator(runtime)) {
                    if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) {
                        xauthority = entry.path().string();
                    }
                }
                return !xauthority.empty() && fs::exists(runtime / wayland_name) &&
                       fs::exists(x_socket);
            },
            START_LIMIT);
        if (!up) {
            throw Error("mutter did not come up with Xwayland on " + x_display + " (see " +
                        (dir / "mutter.log").string() + ")");
        }
        // The lock file names mutter itself (env and the shell exec it) when
        // the display is the one we chose.
        const auto owner = first_line("/tmp/.X" + std::to_string(display) + "-lock");
        // The lock file holds the process id as padded decimal text, and atoi skips the leading
        // blanks. An empty or missing file gives 0, which is no child's id, and so ends in the
        // error too.
        if (std::atoi(owner.c_str()) != processes.back().pid()) {
            throw Error("mutter's Xwayland is not on " + x_display + ", whose lock names process " +
                        owner + " (see " + (dir / "mutter.log").string() + ")");
        }
    }

    void connect() {
        GError* error = nullptr;
        // Connects by address because the session's bus is set in the children's environment, not
        // in this process's. The MESSAGE_BUS_CONNECTION flag makes GDBus send the Hello that a bus
        // daemon wants before other calls.
        bus = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus == nullptr) {
            const std::string message = error->message;
            g_error_free(error);
            throw Error("connect to the session bus: " + message);
        }
        const bool named = eventually(
            [&] {
                // The question goes to the bus daemon, which answers false while the name has no
                // owner. A call to the name itself would fail during that time, and call() would
                // throw out of the polling.
                GVariant* reply =
                    call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", SC_NAME));
                gboolean has = FALSE;
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
                return has == TRUE;
            },
            START_LIMIT);
        if (!named) {
            throw Error("mutter's screen cast did not come up");
        }
    }

    // A remote desktop session with a screen cast of the monitor: the
    // pointer's absolute moves are in the stream's pixels.
    void start_remote_desktop() {
        rd_session =
            object_path_of(call(bus, RD_NAME, "/org/gnome/Mutter/RemoteDesktop",
                                "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr));
        // The cast is tied to the remote desktop by this id. Properties.Get wraps the value in a
        // variant; "(v)" unwraps it into a new reference, which is released separately from the
        // reply further down.
        GVariant* id_reply =
            call(bus, RD_NAME, rd_session, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"));
        GVariant* id = nullptr;
        g_variant_get(id_reply, "(v)", &id);
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", id);
        input_cast = Cast::record_monitor(bus, g_variant_builder_end(&options), false);
        g_variant_unref(id);
        g_variant_unref(id_reply);
        // Starting the remote desktop starts its cast as well, so there is no Start on the cast as
        // there is in grab(). It has to follow record_monitor, which sets up the signal
        // subscription that wait_for_node needs.
        g_variant_unref(call(bus, RD_NAME, rd_session, "org.gnome.Mutter.RemoteDesktop.Session",
                             "Start", nullptr));
        input_cast->wait_for_node();
        // A new session loses its first key press.
        key(42, true);
        // Released as well, so that the key is not left held down when the tests begin.
        key(42, false);
    }

    // A frame of a new cast of the monitor into `png`; what failed, if it did.
    std::optional<std::string> grab(const fs::path& png, int attempt) {
        // Declared outside the try block so that it lives until the function returns: destroying
        // it stops the stream that gst-launch is still reading.
        std::unique_ptr<Cast> cast;
        try {
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
            cast = Cast::record_monitor(bus, g_variant_builder_end(&none), true);
            g_variant_unref(call(bus, SC_NAME, cast->session, "org.gnome.Mutter.ScreenCast.Session",
                                 "Start", nullptr));
            cast->wait_for_node();
        } catch (const Error& e) {
            // Returned as text and not thrown, so that screenshot() can note it and try again.
            return std::string("start a screen cast: ") + e.what();
        }
        const auto log = dir / ("grab-" + std::to_string(attempt) + ".log");
        // The format the headless mutter offers, in memory it shares, so
        // nothing is left to negotiate but the size. pipewiresrc gives up
        // negotiating after 30 s; `timeout` bounds the wait for a frame.
        auto gst = start(log.filename().string(),
                         {"timeout", "60", "gst-launch-1.0", "-q", "pipewiresrc",
                          "path=" + std::to_string(*cast->node), "num-buffers=1", "!",
                          "video/x-raw,format=BGRx", "!", "videoconvert", "!", "pngenc", "!",
                          "filesink", "location=" + png.string()},
                         {"GST_DEBUG=pipewiresrc:5", "GST_DEBUG_NO_COLOR=1"});
        const int status = gst.wait();
        // A zero exit status alone is not taken as success; the file has to exist and hold
        // something as well.
        if (status == 0 && fs::exists(png) && fs::file_size(png) > 0) {
            return std::nullopt;
        }
        std::string gone;
        // Nothing restarts these two, so if one has exited, later tries will lack it too. The
        // message then points to that daemon's log.
        for (const auto& [pid, what] :
             {std::pair{pipewire, "pipewire"}, {wireplumber, "wireplumber"}}) {
            if (!running(pid)) {
                gone += std::string("; ") + what + " has exited (see " +
                        (dir / (std::string(what) + ".log")).string() + ")";
            }
        }
        return "grab a frame of " + cast->stream + " (PipeWire node " +
               std::to_string(*cast->node) + "): " + grab_failure(status, log) + gone;
    }

    // Waits for mutter's reply before returning, so input events are handed over one at a time in
    // the order of the calls. An error reply throws.
    void session_call(const char* method, GVariant* args) {
        g_variant_unref(
            call(bus, RD_NAME, rd_session, "org.gnome.Mutter.RemoteDesktop.Session", method, args));
    }

    void key(std::uint32_t code, bool pressed) {
        session_call("NotifyKeyboardKeycode", g_variant_new("(ub)", code, pressed));
    }
};

GnomeSession::GnomeSession(const fs::path& dir) : impl_(std::make_unique<Impl>()) {
    impl_->dir = dir;
    // Makes `dir` as well, where the logs go. HOME points to the folder inside it, which keeps the
    // tools away from the user's own settings.
    fs::create_directories(dir / "home");
    // Socket paths must stay short.
    char runtime[] = "/tmp/vocora-gnome.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // is copied into Impl only afterwards. The folder it makes is open to its owner alone.
    if (::mkdtemp(runtime) == nullptr) {
        throw Error("make a runtime folder for the GNOME session");
    }
    impl_->runtime = runtime;
    // When one of these steps throws, impl_ is already a complete member, so its destructor runs
    // and cleans up after the earlier steps although ~GnomeSession does not run.
    impl_->start_bus();
    impl_->start_pipewire();
    impl_->start_compositor();
    impl_->connect();
    impl_->start_remote_desktop();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
GnomeSession::~GnomeSession() = default;

std::vector<std::pair<std::string, std::string>> GnomeSession::x_env() const {
    return {{"DISPLAY", impl_->x_display}, {"XAUTHORITY", impl_->xauthority}};
}

// Includes the bus address so that clients talk to this session's bus and not to the one of the
// desktop around the tests. NO_AT_BRIDGE keeps GTK's accessibility bridge from loading.
std::vector<std::pair<std::string, std::string>> GnomeSession::wayland_env() const {
    return {{"WAYLAND_DISPLAY", impl_->wayland_name},
            {"XDG_RUNTIME_DIR", impl_->runtime.string()},
            {"DBUS_SESSION_BUS_ADDRESS", impl_->bus_address},
            {"XDG_SESSION_TYPE", "wayland"},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"NO_AT_BRIDGE", "1"}};
}

// The position is in pixels of the input cast's stream, which the call names. With the 1280x800
// monitor, x runs from 0 to 1279 and y from 0 to 799.
void GnomeSession::pointer_to(double x, double y) {
    impl_->session_call("NotifyPointerMotionAbsolute",
                        g_variant_new("(sdd)", impl_->input_cast->stream.c_str(), x, y));
}

void GnomeSession::button(bool pressed) {
    // BTN_LEFT
    impl_->session_call("NotifyPointerButton", g_variant_new("(ib)", 272, pressed));
}

void GnomeSession::click_at(double x, double y) {
    pointer_to(x, y);
    button(true);
    button(false);
}

Screenshot GnomeSession::screenshot(const std::string& name) {
    const auto png = output_dir() / (name + ".png");
    // Each grab is the first frame of a cast of its own, so a stream that
    // once failed to negotiate (every later try on it failed the same way)
    // is never tried again.
    std::string failures;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Removes what an earlier try or run left, which could otherwise pass for this try's
        // frame. A missing file is no error.
        fs::remove(png);
        const auto failure = impl_->grab(png, attempt);
        if (!failure) {
            return read_screenshot(png);
        }
        // Each try's reason is kept, as the first failure may differ from the last.
        failures += "\n  try " + std::to_string(attempt) + ": " + *failure;
    }
    throw Error("screen grab " + name + " failed:" + failures);
}

bool wait_until_it_hears(GnomeSession& session, const kde::WaylandWindow& window,
                         std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            // Clicks again on each round, since a click sent before the window takes input is
            // lost. The point is the monitor's last pixel, 1280 - 1 and 800 - 1, so the window has
            // to reach that corner. More than one click may arrive before this returns true; false
            // means that none was reported within the limit.
            session.click_at(1279, 799);
            return window.wait_for("click 1279 799", 500ms);
        },
        limit);
}

} // namespace vocora::test::desktop
