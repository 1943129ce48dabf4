#!/usr/bin/python3
"""A native Wayland window for the desktop tests: GTK 3 on GDK's Wayland
backend, full screen in one colour, printing "shown" once it is up and
"click X Y" (screen pixels) for every button press that reaches it."""

import gi
import sys

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def main():
    window = Gtk.Window(title="below")
    colour = sys.argv[1] if len(sys.argv) > 1 else "#406080"
    css = Gtk.CssProvider()
    css.load_from_data(("window { background: %s; }" % colour).encode())
    Gtk.StyleContext.add_provider_for_screen(
        Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK)

    def pressed(_widget, event):
        if event.type == Gdk.EventType.BUTTON_PRESS:
            print("click %d %d" % (event.x_root, event.y_root), flush=True)

    def mapped(_widget, _event):
        print("shown", flush=True)

    window.connect("button-press-event", pressed)
    window.connect("map-event", mapped)
    window.connect("destroy", Gtk.main_quit)
    window.fullscreen()
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
