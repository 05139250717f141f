#!/usr/bin/python3
# A pointer for a wlroots compositor without input devices (a headless sway): one device made
# through zwlr_virtual_pointer_manager_v1, which the compositor treats like a mouse, so its
# events take a real one's road (seat, pointer focus, a window move the client asked for).
#   virtual_pointer.py WIDTH HEIGHT     the output layout's size, for absolute positions
# Prints "ready" once the compositor has the device, then reads commands on stdin, one a line,
# and prints "ok" once each has reached the compositor:
#   to X Y              the pointer to X, Y of the output layout
#   by DX DY            a relative motion
#   press | release     the primary button
#   scroll DY           a wheel's vertical scroll (positive: down), in the compositor's units
# Ends when stdin closes. Speaks the Wayland wire protocol itself (Debian's Python has no
# Wayland bindings): little-endian words, strings with their length, fixed-point 24.8 numbers.
import os
import socket
import struct
import sys
import time

MANAGER = b"zwlr_virtual_pointer_manager_v1"
BTN_LEFT = 0x110
DISPLAY, REGISTRY = 1, 2


class Connection:
    def __init__(self):
        # As libwayland: WAYLAND_DISPLAY is a socket path, or a name in the runtime directory.
        display = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
        path = display if os.path.isabs(display) else os.path.join(os.environ["XDG_RUNTIME_DIR"], display)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.last_id = REGISTRY
        self.globals = {}

    def new_id(self):
        """The next object id: a client must take them in order, none skipped."""
        self.last_id += 1
        return self.last_id

    def send(self, obj, opcode, body=b""):
        self.sock.sendall(struct.pack("<II", obj, (8 + len(body)) << 16 | opcode) + body)

    def roundtrip(self):
        """wl_display.sync: every request before it has been handled once its callback is done."""
        callback = self.new_id()
        self.send(DISPLAY, 0, struct.pack("<I", callback))
        while True:
            while len(self.buffer) < 8 or len(self.buffer) < struct.unpack_from("<II", self.buffer)[1] >> 16:
                chunk = self.sock.recv(4096)
                if not chunk:
                    sys.exit("the compositor closed the connection")
                self.buffer += chunk
            obj, word = struct.unpack_from("<II", self.buffer)
            size, opcode = word >> 16, word & 0xFFFF
            body, self.buffer = self.buffer[8:size], self.buffer[size:]
            if obj == DISPLAY and opcode == 0:  # wl_display.error(object, code, message)
                sys.exit(f"protocol error: {body!r}")
            if obj == REGISTRY and opcode == 0:  # wl_registry.global(name, interface, version)
                name, length = struct.unpack_from("<II", body)
                version = struct.unpack_from("<I", body, 8 + length + (-length % 4))[0]
                self.globals[body[8:8 + length - 1]] = (name, version)
            if obj == callback:
                return


def string(text):
    data = text + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def fixed(value):
    return struct.pack("<i", round(value * 256))


def now_ms():
    return int(time.monotonic() * 1000) & 0xFFFFFFFF


def main():
    width, height = int(sys.argv[1]), int(sys.argv[2])
    c = Connection()
    c.send(DISPLAY, 1, struct.pack("<I", REGISTRY))  # wl_display.get_registry
    c.roundtrip()
    if MANAGER not in c.globals:
        sys.exit(f"the compositor offers no {MANAGER.decode()}")
    name, _version = c.globals[MANAGER]
    manager = c.new_id()
    c.send(REGISTRY, 0, struct.pack("<I", name) + string(MANAGER) + struct.pack("<II", 1, manager))
    # create_virtual_pointer(seat: none, the compositor's default seat; new id)
    pointer = c.new_id()
    c.send(manager, 0, struct.pack("<II", 0, pointer))
    c.roundtrip()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "to":
            c.send(pointer, 1, struct.pack("<IIIII", now_ms(), int(words[1]), int(words[2]), width, height))
        elif words[0] == "by":
            c.send(pointer, 0, struct.pack("<I", now_ms()) + fixed(float(words[1])) + fixed(float(words[2])))
        elif words[0] == "scroll":
            c.send(pointer, 5, struct.pack("<I", 0))  # axis_source: wheel
            c.send(pointer, 3, struct.pack("<II", now_ms(), 0) + fixed(float(words[1])))  # vertical axis
        elif words[0] in ("press", "release"):
            c.send(pointer, 2, struct.pack("<III", now_ms(), BTN_LEFT, 1 if words[0] == "press" else 0))
        else:
            print(f"unknown command {words[0]}", flush=True)
            continue
        c.send(pointer, 4)  # frame: the compositor hands the events on now
        c.roundtrip()
        print("ok", flush=True)


if __name__ == "__main__":
    main()
