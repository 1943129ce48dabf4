#!/usr/bin/python3
"""A desktop's notification server (org.freedesktop.Notifications) on the session
bus of DBUS_SESSION_BUS_ADDRESS, for the tests.

  notifications.py LOG   writes "ready", then one line per Notify call:
                         Notify app=APP replaces=N icon=ICON summary=SUMMARY body=BODY
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
log_path = sys.argv[1]


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        body = body.replace("\n", "\\n")
        log(f"Notify app={app} replaces={replaces} icon={icon} summary={summary} body={body}")
        if replaces:
            return dbus.UInt32(replaces)
        self.last += 1
        return dbus.UInt32(self.last)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["stand-in", "vocora tests", "1", "1.2"]


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
server = Notifications(bus)
bus.request_name(NAME)
log("ready")
GLib.MainLoop().run()
