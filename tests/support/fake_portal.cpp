/*
 * Runs a private D-Bus daemon and, unless the mode is "none", a Python portal on it, as two child
 * processes that share one temporary folder. The bus must accept connections before the portal
 * starts, and the portal counts as up only once it has logged a new "ready" line. Calls are read
 * back from that log, while presses, releases and session ends are sent with dbus-send to the
 * portal's test interface. A failed start or command throws Error.
 */
#include "support/fake_portal.hpp"

#include "core/error.hpp"
#include "support/bus_config.hpp"
#include "support/eventually.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace vocora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits (bounded) until `path` exists and, when `line` is given, holds it
// at least `times` times.
bool wait_until_exists(const fs::path& path, const std::string& line = "", int times = 1) {
    // At 20 ms a try, 1000 tries give up after about 20 seconds.
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(path)) {
            if (line.empty()) {
                return true;
            }
            // Read from the top on each try, so `seen` is the total in the file, not what was
            // added since the last try.
            std::ifstream in(path);
            int seen = 0;
            for (std::string l; std::getline(in, l);) {
                seen += l == line ? 1 : 0;
            }
            if (seen >= times) {
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

} // namespace

FakePortal::FakePortal(const std::string& mode) : mode_(mode) {
    const fs::path socket = dir_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    std::ofstream(dir_.path() / "bus.conf") << private_bus_config(address_);
    start_bus();
    if (mode != "none") {
        start_portal();
    }
}

FakePortal::~FakePortal() {
    // The portal is a client of the bus, so it ends first.
    portal_.reset();
    bus_.reset();
}

void FakePortal::start_bus() {
    const fs::path socket = dir_.path() / "bus";
    // Takes away the socket of an earlier bus; on the first start there is none, and remove just
    // returns false.
    fs::remove(socket);
    // Its complaint that it may not raise its file limit is noise here.
    bus_.emplace(desktop::Process::start({"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null",
                                          "dbus-daemon", "--nofork",
                                          "--config-file=" + (dir_.path() / "bus.conf").string()}));
    if (!eventually([&] { return bus_accepts(socket); })) {
        throw Error("the fake portal's bus did not come up");
    }
}

void FakePortal::start_portal() {
    const fs::path log = dir_.path() / "calls";
    // The log outlives a restart, so the "ready" lines of earlier portals are counted first: with
    // two in the file, the new portal is up when there are 3. Waiting for just one would succeed
    // before it had started.
    int started = 0;
    {
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) {
            started += l == "ready" ? 1 : 0;
        }
    }
    const fs::path script = source_dir() / "tests/support/portal.py";
    portal_.emplace(
        desktop::Process::start({"env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "/usr/bin/python3",
                                 script.string(), mode_, log.string()}));
    if (!wait_until_exists(log, "ready", started + 1)) {
        throw Error("the fake portal did not come up");
    }
}

void FakePortal::restart_portal(const std::string& mode) {
    portal_.reset();
    // An empty mode keeps the current one; a given one also holds for later restarts, restart_bus
    // included.
    if (!mode.empty()) {
        mode_ = mode;
    }
    start_portal();
}

void FakePortal::restart_bus() {
    // The bus first: the portal's name goes with it, not before.
    bus_.reset();
    portal_.reset();
    start_bus();
    start_portal();
}

std::vector<std::string> FakePortal::calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "calls");
    for (std::string line; std::getline(in, line);) {
        if (line != "ready") {
            out.push_back(line);
        }
    }
    return out;
}

void FakePortal::control(const std::string& method, const std::vector<std::string>& args) {
    // With --print-reply dbus-send waits for the answer, so an error reply shows in its exit
    // status and becomes an Error here.
    std::vector<std::string> argv = {"dbus-send",
                                     "--bus=" + address_,
                                     "--print-reply",
                                     "--dest=org.freedesktop.portal.Desktop",
                                     "/org/freedesktop/portal/desktop",
                                     "com.vocora.test.FakePortal." + method};
    for (const auto& a : args) {
        argv.push_back("string:" + a);
    }
    if (desktop::run(argv) != 0) {
        throw Error("the fake portal's " + method + " failed");
    }
}

void FakePortal::press(const std::string& id) {
    control("Press", {id});
}

void FakePortal::release(const std::string& id) {
    control("Release", {id});
}

void FakePortal::close_session() {
    control("CloseSession", {});
}

void FakePortal::press_elsewhere(const std::string& id) {
    control("PressElsewhere", {"/org/freedesktop/portal/desktop/session/1_99/other", id});
}

} // namespace vocora::test
