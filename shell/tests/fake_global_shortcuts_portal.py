#!/usr/bin/python3
# A desktop portal offering org.freedesktop.portal.GlobalShortcuts on the session bus, for the
# push-to-talk tests. It owns org.freedesktop.portal.Desktop and answers every request through
# a Request object's Response signal, as xdg-desktop-portal does. Prints:
#   ready                                   the name is owned
#   session <session path>                  CreateSession
#   bind <session path> <id> <trigger>      BindShortcuts (the preferred trigger)
#   closed <session path>                   Session.Close
# Reads commands on stdin, one per line:
#   activate | deactivate                   the signal for the newest session's shortcut
#   change <text>                           ShortcutsChanged for the newest session's shortcut
#                                           (closed or not), its trigger now described as <text>
#                                           (may be empty)
#   change-elsewhere <text>                 the same for a session of another program
#   cancel                                  the next BindShortcuts answers "cancelled" (1)
#   describe [<text>]                       the trigger description binds answer with (none:
#                                           an empty one; before any: the preferred trigger)
# Runs until killed. Debian's python3 with python3-gi (Gio) only.
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o"/><arg type="a(sa{sv})"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>
"""

state = {"conn": None, "sessions": [], "newest": None, "bound": {}, "cancel": False, "describe": None, "input": ""}


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond(request_path, code, results):
    def emit():
        state["conn"].emit_signal(None, request_path, "org.freedesktop.portal.Request", "Response",
                                  GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.idle_add(emit)


def on_session_call(conn, sender, path, iface, method, params, invocation):
    if path in state["sessions"]:
        state["sessions"].remove(path)
    print(f"closed {path}", flush=True)
    invocation.return_value(None)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "CreateSession":
        options = params.unpack()[0]
        request = f"{PATH}/request/{sender_part(sender)}/{options['handle_token']}"
        session = f"{PATH}/session/{sender_part(sender)}/{options['session_handle_token']}"
        info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
        conn.register_object(session, info, on_session_call, None, None)
        state["sessions"].append(session)
        state["newest"] = session
        print(f"session {session}", flush=True)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(request, 0, {"session_handle": GLib.Variant("s", session)})
    elif method == "BindShortcuts":
        session, shortcuts, _parent, options = params.unpack()
        request = f"{PATH}/request/{sender_part(sender)}/{options['handle_token']}"
        invocation.return_value(GLib.Variant("(o)", (request,)))
        if state["cancel"]:
            state["cancel"] = False
            respond(request, 1, {})
            return
        answered = []
        for shortcut_id, props in shortcuts:
            trigger = props.get("preferred_trigger", "")
            print(f"bind {session} {shortcut_id} {trigger}", flush=True)
            state["bound"][session] = shortcut_id
            description = trigger if state["describe"] is None else state["describe"]
            answered.append((shortcut_id, {"description": GLib.Variant("s", props.get("description", "")),
                                           "trigger_description": GLib.Variant("s", description)}))
        respond(request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", answered)})
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("u", 1) if prop == "version" else None


def on_stdin(channel, condition):
    # Unbuffered: a buffered reader would keep a second line the watch never reports.
    data = os.read(sys.stdin.fileno(), 4096)
    if not data:
        sys.exit(0)
    state["input"] += data.decode()
    while "\n" in state["input"]:
        line, state["input"] = state["input"].split("\n", 1)
        run_command(line)
    return True


def run_command(line):
    command, _, rest = line.strip().partition(" ")
    if command in ("activate", "deactivate") and state["sessions"]:
        session = state["sessions"][-1]
        signal = "Activated" if command == "activate" else "Deactivated"
        state["conn"].emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts", signal,
                                  GLib.Variant("(osta{sv})", (session, state["bound"].get(session, ""), 0, {})))
    elif command in ("change", "change-elsewhere") and state["newest"] is not None:
        session = state["newest"] if command == "change" else f"{PATH}/session/1_999/elsewhere"
        shortcut_id = state["bound"].get(state["newest"], "")
        shortcuts = [(shortcut_id, {"description": GLib.Variant("s", "HoshiPal: hold to talk"),
                                    "trigger_description": GLib.Variant("s", rest)})]
        state["conn"].emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts", "ShortcutsChanged",
                                  GLib.Variant("(oa(sa{sv}))", (session, shortcuts)))
    elif command == "cancel":
        state["cancel"] = True
    elif command == "describe":
        state["describe"] = rest


def on_bus(conn, name):
    state["conn"] = conn
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object(PATH, info, on_call, on_get, None)


def on_name(conn, name):
    print("ready", flush=True)


def on_lost(conn, name):
    print("the portal name is taken", file=sys.stderr, flush=True)
    sys.exit(1)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_lost)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
GLib.MainLoop().run()
