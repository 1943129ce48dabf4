#!/usr/bin/python3
"""A native Wayland window for the KDE session tests.

  wayland_window.py LOG TITLE   a borderless GTK window (GDK_BACKEND=wayland), maximized
                                over the screen; appends to LOG one line per event:
                                "shown", "focus", "click X Y", "key NAME"
"""
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

log_path, title = sys.argv[1], sys.argv[2]


def note(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


def on_click(_widget, event):
    if event.type == Gdk.EventType.BUTTON_PRESS:
        note(f"click {int(event.x)} {int(event.y)}")
    return True


def on_key(_widget, event):
    note("key " + (Gdk.keyval_name(event.keyval) or str(event.keyval)))
    return True


window = Gtk.Window(title=title)
window.set_decorated(False)
window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.KEY_PRESS_MASK)
window.connect("button-press-event", on_click)
window.connect("key-press-event", on_key)
window.connect("map-event", lambda *_: note("shown"))
window.connect("focus-in-event", lambda *_: note("focus"))
window.connect("destroy", Gtk.main_quit)
css = Gtk.CssProvider()
css.load_from_data(b"window { background-color: #1a4d99; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window.maximize()
window.show_all()
Gtk.main()
