#!/usr/bin/python3
"""A Secret Service that offers no encryption, for the keychain's fallback test.

Usage: plain_secret_service.py SECRET -- COMMAND...
Owns org.freedesktop.secrets on the session bus with one unlocked item whose secret
is SECRET, refuses every transfer algorithm but "plain" with
org.freedesktop.DBus.Error.NotSupported, runs COMMAND and exits with its status.
Run it inside `dbus-run-session`, never on a real session bus.
"""
import sys

from gi.repository import Gio, GLib

ITEM = "/org/freedesktop/secrets/collection/fake/1"
SESSION = "/org/freedesktop/secrets/session/1"
XML = """<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession">
   <arg direction="in" type="s"/><arg direction="in" type="v"/>
   <arg direction="out" type="v"/><arg direction="out" type="o"/>
  </method>
  <method name="SearchItems">
   <arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/><arg direction="out" type="ao"/>
  </method>
  <method name="GetSecrets">
   <arg direction="in" type="ao"/><arg direction="in" type="o"/><arg direction="out" type="a{o(oayays)}"/>
  </method>
 </interface>
 <interface name="org.freedesktop.Secret.Session"><method name="Close"/></interface>
</node>"""


def main():
    secret = sys.argv[1].encode()
    command = sys.argv[sys.argv.index("--") + 1:]
    loop = GLib.MainLoop()
    status = [1]
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_call(_conn, _sender, _path, _iface, method, params, invocation):
        if method == "OpenSession":
            if params[0] != "plain":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported",
                                             "Algorithm is not supported")
                return
            invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), SESSION)))
        elif method == "SearchItems":
            invocation.return_value(GLib.Variant("(aoao)", ([ITEM], [])))
        elif method == "GetSecrets":
            secrets = {ITEM: (SESSION, b"", secret, "text/plain")} if ITEM in params[0] else {}
            invocation.return_value(GLib.Variant("(a{o(oayays)})", (secrets,)))
        else:
            invocation.return_value(None)

    def on_done(process, result):
        process.wait_finish(result)
        status[0] = process.get_exit_status() if process.get_if_exited() else 1
        loop.quit()

    def on_name(_conn, _name):
        process = Gio.Subprocess.new(command, Gio.SubprocessFlags.NONE)
        process.wait_async(None, on_done)

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/org/freedesktop/secrets", node.interfaces[0], on_call, None, None)
    bus.register_object(SESSION, node.interfaces[1], on_call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE, on_name, None)
    loop.run()
    sys.exit(status[0])


if __name__ == "__main__":
    main()
