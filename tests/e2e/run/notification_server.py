#!/usr/bin/python3
"""notification_server.py RECORD: a stand-in notification server, started by
the session bus when a program first notifies. Like a real one it opens the
display first and fails without it; then it owns org.freedesktop.Notifications
and appends each notification to RECORD as "summary<TAB>body<TAB>display".
Debian's python3-gi (/usr/bin/python3)."""
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

INTERFACE = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

record = sys.argv[1]
display_name = os.environ.get("DISPLAY", "")
if not display_name or Gdk.Display.open(display_name) is None:
    print("notification_server: cannot open display", repr(display_name), file=sys.stderr)
    sys.exit(1)

shown = 0


def on_call(connection, sender, path, interface, method, parameters, invocation):
    global shown
    if method == "Notify":
        _app, _replaces, _icon, summary, body, _actions, _hints, _timeout = parameters.unpack()
        shown += 1
        with open(record, "a", encoding="utf-8") as out:
            out.write(f"{summary}\t{body}\t{display_name}\n")
        invocation.return_value(GLib.Variant("(u)", (shown,)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "velmora-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def on_bus(connection, _name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object("/org/freedesktop/Notifications", info, on_call, None, None)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus, None,
                 lambda *_: loop.quit())
loop.run()
