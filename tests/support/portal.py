#!/usr/bin/python3
"""A stand-in for the desktop's GlobalShortcuts portal, on the session bus of
DBUS_SESSION_BUS_ADDRESS (a private bus of the test).

  portal.py MODE LOG

MODE is how the desktop behaves:
  new         binds what BindShortcuts asks for (Plasma 6.1+, GNOME 48+)
  bound       the three shortcuts are bound from an earlier run
  plasma527   binds only the shortcuts CreateSession brought along, has no
              Registry, and KDE's KGlobalAccel shows the keys
  declined    the user declines BindShortcuts (response 1)
  failing     CreateSession fails (response 2)
  bindfail    BindShortcuts fails (response 2)
  conflict    Spectacle holds Alt+M: bound to nothing, though the reply still
              names the trigger; only KGlobalAccel shows the empty key and names
              the holder
  krunner     Plasma 5.27's defaults: as plasma527, but KRunner holds Alt+Space,
              so KDE stores "Start or stop a conversation" without a key
  stored      as plasma527, with "Start or stop a conversation" stored without
              a key by an earlier start while its key was taken; nothing holds
              it now
  unbound     as new, but the reply names no trigger for Alt+M, which another
              program holds (a desktop without KGlobalAccel)
  nointerface a portal without GlobalShortcuts

LOG gets one line per call ("CreateSession toggle-conversation=ALT+space ...",
"ListShortcuts", "BindShortcuts ...", "Register com.vocora.zelt",
"shortcutKeys COMPONENT ID", "setShortcut COMPONENT ID KEY" with KEY in hex)
and "ready" once the names are owned. The test presses and lets go of a
shortcut with com.vocora.test.FakePortal.Press(id) and Release(id), which
send Activated and Deactivated, and ends the session with CloseSession(),
which sends the session's Closed.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REGISTRY = "org.freedesktop.host.portal.Registry"
CONTROL = "com.vocora.test.FakePortal"
KGLOBALACCEL = "org.kde.KGlobalAccel"
KDE_MODES = ("plasma527", "conflict", "krunner", "stored")

# Qt's modifier bits and key codes, as KGlobalAccel names keys.
QT_BITS = {"SHIFT": 0x02000000, "CTRL": 0x04000000, "ALT": 0x08000000, "LOGO": 0x10000000,
           "space": 0x20, "m": 0x4D, "h": 0x48}
# Who holds which key in each mode: KGlobalAccel's action id.
HELD = {
    "conflict": {0x0800004D: ["org.kde.spectacle.desktop", "RectangularRegionScreenShot",
                              "Spectacle", "Capture Rectangular Region"]},
    "krunner": {0x08000020: ["org.kde.krunner.desktop", "_launch", "KRunner", "KRunner"]},
}
# The shortcuts stored without a key from an earlier start.
STORED_EMPTY = {"stored": {"toggle-conversation"}}

mode, log_path = sys.argv[1], sys.argv[2]
kglobalaccel = None


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


def shortcut_list(shortcuts):
    return " ".join(f"{sid}={opts.get('preferred_trigger', '')}" for sid, opts in shortcuts)


def trigger_text(trigger):
    """ "CTRL+ALT+space" as a desktop shows it: "Ctrl+Alt+Space"."""
    return "+".join(part[:1].upper() + part[1:].lower() for part in trigger.split("+"))


def reply_trigger(sid, opts):
    if mode == "unbound" and sid == "toggle-mute":
        return ""
    return trigger_text(opts.get("preferred_trigger", ""))


def reply_list(shortcuts):
    return dbus.Array(
        [
            (sid, {"description": opts.get("description", ""),
                   "trigger_description": reply_trigger(sid, opts)})
            for sid, opts in shortcuts
        ],
        signature="(sa{sv})",
    )


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    def answer(self, code, results):
        # After the method's reply, as a real portal answers.
        def send():
            self.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            self.remove_from_connection()
            return False

        GLib.timeout_add(20, send)


class Session(dbus.service.Object):
    @dbus.service.method(SESSION)
    def Close(self):
        log("Close")
        self.remove_from_connection()

    @dbus.service.signal(SESSION)
    def Closed(self):
        pass


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.session = None
        self.bound = []
        if mode == "bound":
            self.bound = [
                ("toggle-conversation", {"description": "Start or stop a conversation",
                                         "preferred_trigger": "ALT+space"}),
                ("toggle-mute", {"description": "Mute or unmute the microphone",
                                 "preferred_trigger": "ALT+m"}),
                ("hold-to-talk", {"description": "Hold to talk", "preferred_trigger": "ALT+h"}),
            ]

    def request(self, sender, options):
        token = str(options.get("handle_token", "t"))
        return Request(self.bus, f"{PATH}/request/{sender_part(sender)}/{token}")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if interface != SHORTCUTS or mode == "nointerface":
            raise dbus.exceptions.DBusException(
                f"No such interface “{interface}”", name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.UInt32(1)

    @dbus.service.method(REGISTRY, in_signature="sa{sv}")
    def Register(self, app_id, options):
        if mode in ("plasma527", "krunner", "stored"):
            raise dbus.exceptions.DBusException(
                "No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")
        log(f"Register {app_id}")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        if mode == "nointerface":
            raise dbus.exceptions.DBusException("No such interface",
                                                name="org.freedesktop.DBus.Error.UnknownMethod")
        brought = [(str(s), dict(o)) for s, o in options.get("shortcuts", [])]
        log(f"CreateSession token={options.get('session_handle_token', '')} "
            + shortcut_list(brought))
        request = self.request(sender, options)
        if mode == "failing":
            request.answer(2, {})
            return request
        handle = f"{PATH}/session/{sender_part(sender)}/{options['session_handle_token']}"
        self.session = Session(self.bus, handle)
        self.session_path = handle
        results = {"session_handle": handle}
        if mode in ("plasma527", "krunner", "stored"):
            self.bound = brought
            results["shortcuts"] = reply_list(brought)
            if kglobalaccel:
                kglobalaccel.bind(brought)
        request.answer(0, results)
        return request

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o",
                         sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        log("ListShortcuts")
        request = self.request(sender, options)
        request.answer(0, {"shortcuts": reply_list(self.bound)})
        return request

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
        asked = [(str(s), dict(o)) for s, o in shortcuts]
        log("BindShortcuts " + shortcut_list(asked))
        request = self.request(sender, options)
        if mode == "declined":
            request.answer(1, {})
        elif mode == "bindfail":
            request.answer(2, {})
        else:
            if mode not in ("plasma527", "krunner", "stored"):
                self.bound = asked
                if kglobalaccel:
                    kglobalaccel.bind(asked)
            request.answer(0, {"shortcuts": reply_list(self.bound)})
        return request

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut, timestamp, options):
        pass

    @dbus.service.method(CONTROL, in_signature="s")
    def Press(self, shortcut):
        self.Activated(dbus.ObjectPath(self.session_path), shortcut, dbus.UInt64(0),
                       dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="s")
    def Release(self, shortcut):
        self.Deactivated(dbus.ObjectPath(self.session_path), shortcut, dbus.UInt64(0),
                         dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL)
    def CloseSession(self):
        self.session.Closed()
        self.session.remove_from_connection()

    @dbus.service.method(CONTROL, in_signature="ss")
    def PressElsewhere(self, session, shortcut):
        """Activated for another program's session, which must not count."""
        self.Activated(dbus.ObjectPath(session), shortcut, dbus.UInt64(0),
                       dbus.Dictionary({}, signature="sv"))


def qt_key(trigger):
    code = 0
    for part in trigger.split("+"):
        code |= QT_BITS.get(part, 0)
    return code


class Component(dbus.service.Object):
    def __init__(self, bus, path, name):
        super().__init__(bus, path)
        self.name = name

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return dbus.String(self.name)


class KGlobalAccel(dbus.service.Object):
    """KDE's KGlobalAccel as far as the portal's shortcuts go: each one's
    key, none for one whose key another component holds."""

    def __init__(self, bus):
        super().__init__(bus, "/kglobalaccel")
        self.bus = bus
        self.keys = {}
        self.held = HELD.get(mode, {})
        self.components = []

    def bind(self, shortcuts):
        for sid, opts in shortcuts:
            key = qt_key(str(opts.get("preferred_trigger", "")))
            if sid not in self.keys:
                stored_empty = sid in STORED_EMPTY.get(mode, set())
                self.keys[sid] = [] if stored_empty or key in self.held else [key]

    @dbus.service.method(KGLOBALACCEL, in_signature="as", out_signature="a(ai)")
    def shortcutKeys(self, action):
        log(f"shortcutKeys {action[0]} {action[1]}")
        keys = self.keys.get(str(action[1]), [])
        return dbus.Array([dbus.Struct([dbus.Array([k, 0, 0, 0], signature="i")]) for k in keys],
                          signature="(ai)")

    @dbus.service.method(KGLOBALACCEL, in_signature="asaiu", out_signature="ai")
    def setShortcut(self, action, keys, flags):
        log(f"setShortcut {action[0]} {action[1]} " + " ".join(f"{int(k):#x}" for k in keys))
        free = [int(k) for k in keys if int(k) not in self.held]
        self.keys[str(action[1])] = free
        return dbus.Array(free, signature="i")

    @dbus.service.method(KGLOBALACCEL, in_signature="i", out_signature="as")
    def action(self, key):
        return dbus.Array(self.held.get(int(key), []), signature="s")

    @dbus.service.method(KGLOBALACCEL, in_signature="s", out_signature="o")
    def getComponent(self, name):
        path = "/component/" + "".join(c if c.isalnum() else "_" for c in name)
        self.components.append(Component(self.bus, path, name))
        return dbus.ObjectPath(path)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    names = [dbus.service.BusName(PORTAL, bus)]
    if mode in KDE_MODES:
        global kglobalaccel
        names.append(dbus.service.BusName("org.kde.kglobalaccel", bus))
        kglobalaccel = KGlobalAccel(bus)
    log("ready")
    GLib.MainLoop().run()
    del portal, names


main()
