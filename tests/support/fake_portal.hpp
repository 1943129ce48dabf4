#pragma once

#include "support/desktop.hpp"
#include "support/paths.hpp"

#include <optional>
#include <string>
#include <vector>

// The desktop's GlobalShortcuts portal as portal.py plays it, on a private
// session bus started with no service folders, so the real portal is never
// started in its place.
namespace vocora::test {

class FakePortal {
  public:
    // `mode` as portal.py takes it: new, bound, plasma527, krunner, stored,
    // declined, failing, bindfail, conflict, nointerface; none starts the bus
    // alone.
    explicit FakePortal(const std::string& mode);
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // The calls it has received, one line each (portal.py's log).
    std::vector<std::string> calls() const;

    // Activated / Deactivated for our session's shortcut `id`.
    void press(const std::string& id);
    void release(const std::string& id);
    // Activated for another session's shortcut, which must not count.
    void press_elsewhere(const std::string& id);
    // The session's Closed, as a desktop ends a session of its own accord.
    void close_session();

    // The portal leaves the bus and a new one takes its name, of the same
    // mode unless one is given; or the bus itself ends and comes back at the
    // same address.
    void restart_portal(const std::string& mode = "");
    void restart_bus();

  private:
    void start_bus();
    void start_portal();
    void control(const std::string& method, const std::vector<std::string>& args);

    std::string mode_;

    TempDir dir_{"fake-portal"};
    std::string address_;
    std::optional<desktop::Process> bus_;
    std::optional<desktop::Process> portal_;
};

} // namespace vocora::test
