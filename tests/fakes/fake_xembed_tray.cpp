// The XEmbed system tray of a desktop panel, as XFCE's panel holds one
// beside its StatusNotifierWatcher: owns _NET_SYSTEM_TRAY_S<screen>, says so
// to the root window, and docks every icon that asks, sized to the panel.
// Prints "tray" once it owns the selection; runs until killed.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

constexpr long REQUEST_DOCK = 0;
constexpr long EMBEDDED_NOTIFY = 0;

// A 32-bit client message about `window`, sent to `to`, with the first data
// words given.
void send_message(Display* display, Window window, Window to, const char* type,
                  std::initializer_list<long> words, long mask) {
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, type, False);
    message.xclient.format = 32;
    int i = 0;
    for (long word : words) {
        message.xclient.data.l[i++] = word;
    }
    XSendEvent(display, to, False, mask, &message);
}

void embed(Display* display, Window tray, Window icon, int slot) {
    XReparentWindow(display, icon, tray, slot * 24, 0);
    send_message(display, icon, icon, "_XEMBED",
                 {CurrentTime, EMBEDDED_NOTIFY, 0, static_cast<long>(tray), 0}, NoEventMask);
    // A panel sizes each icon to its own height.
    XResizeWindow(display, icon, 24, 24);
    XMapRaised(display, icon);
}

} // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "fake tray: no display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window tray = XCreateSimpleWindow(display, root, 0, 0, 240, 24, 0, 0, 0);
    XSelectInput(display, tray, StructureNotifyMask | SubstructureNotifyMask);
    const long horizontal = 0;
    XChangeProperty(display, tray, XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&horizontal), 1);
    XMapWindow(display, tray);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, name.c_str(), False);
    XSetSelectionOwner(display, selection, tray, CurrentTime);

    send_message(display, root, root, "MANAGER",
                 {CurrentTime, static_cast<long>(selection), static_cast<long>(tray)},
                 StructureNotifyMask);
    XSync(display, False);
    std::printf("tray\n");
    std::fflush(stdout);

    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    int docked = 0;
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode &&
            event.xclient.data.l[1] == REQUEST_DOCK) {
            embed(display, tray, static_cast<Window>(event.xclient.data.l[2]), docked++);
            XFlush(display);
        }
    }
}
