#!/usr/bin/python3
"""The tray side of the desktop tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.

  sni.py watcher FILE      a StatusNotifierWatcher; writes "BUS_NAME OBJECT_PATH" of
                           each registered item to FILE, one line each
  sni.py menu FILE         prints the item's menu, one entry a line:
                           id|type|label|toggle-type|toggle-state|shortcut
  sni.py click FILE LABEL  sends a "clicked" event to the entry with that label
  sni.py secondary FILE    the item's secondary activation (a middle click)
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, out):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.out = out
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RegisterStatusNotifierItem(self, service, sender=None, reply=None, error=None):
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(name + path)
        reply()
        self.StatusNotifierItemRegistered(name + path)
        # The line only once the item has its answer: a test that ends the
        # watcher on reading it leaves no call unanswered.
        self.connection.flush()
        with open(self.out, "a") as f:
            f.write(f"{name} {path}\n")

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }


def watcher(out):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = Watcher(bus, out)
    name = dbus.service.BusName(WATCHER, bus)
    print("watching", flush=True)
    GLib.MainLoop().run()
    del keep, name


def item(bus, registered):
    with open(registered) as f:
        name, path = f.readline().split()
    return name, path


def entries(bus, name, path):
    menu_path = bus.get_object(name, path).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
    _, layout = menu.GetLayout(0, -1, [])
    out = []

    def walk(node):
        ident, props, children = node
        if ident != 0:
            out.append((int(ident), dict(props)))
        for child in children:
            walk(child)

    walk(layout)
    return menu, out


def main():
    command, registered = sys.argv[1], sys.argv[2]
    if command == "watcher":
        watcher(registered)
        return
    bus = dbus.SessionBus()
    name, path = item(bus, registered)
    if command == "secondary":
        dbus.Interface(bus.get_object(name, path), ITEM).SecondaryActivate(0, 0)
        return
    if command == "icon":
        props = bus.get_object(name, path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        print(props.get("IconName", ""))
        print(props.get("IconThemePath", ""))
        return
    menu, found = entries(bus, name, path)
    if command == "menu":
        for ident, props in found:
            shortcut = "+".join("+".join(str(k) for k in keys) for keys in props.get("shortcut", []))
            print("|".join([str(ident), str(props.get("type", "standard")), str(props.get("label", "")),
                            str(props.get("toggle-type", "")), str(int(props.get("toggle-state", -1))),
                            shortcut]))
    elif command == "click":
        ident = next(i for i, p in found if str(p.get("label", "")) == sys.argv[3])
        menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))


if __name__ == "__main__":
    main()
