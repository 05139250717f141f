#!/usr/bin/env python3
"""Asks an X11 window to close, as a window manager's close button does.

Usage: close_window.py <window id>

Sends the ICCCM WM_DELETE_WINDOW client message to the window. The application
decides what to do with it (a GTK window is destroyed by default), so a clean exit
afterwards shows the program ends normally when its window is closed. The test
session runs no window manager, so `wmctrl -c` (which asks the manager) would do
nothing there; xdotool can only destroy a window or kill its client.
"""
import ctypes
import ctypes.util
import os
import sys

CLIENT_MESSAGE = 33
NO_EVENT_MASK = 0
CURRENT_TIME = 0


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    # XEvent is a union padded to 24 longs.
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: close_window.py <window id>", file=sys.stderr)
        return 2
    try:
        window = int(sys.argv[1], 0)
    except ValueError:
        print(f"close_window.py: not a window id: {sys.argv[1]!r}", file=sys.stderr)
        return 2

    name = ctypes.util.find_library("X11")
    if name is None:
        print("close_window.py: libX11 not found", file=sys.stderr)
        return 1
    x11 = ctypes.cdll.LoadLibrary(name)
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    display = x11.XOpenDisplay(None)
    if not display:
        print(f"close_window.py: cannot open display {os.environ.get('DISPLAY', '(unset)')}", file=sys.stderr)
        return 1
    try:
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = CURRENT_TIME
        if x11.XSendEvent(display, window, 0, NO_EVENT_MASK, ctypes.byref(event)) == 0:
            print(f"close_window.py: sending to window {window:#x} failed", file=sys.stderr)
            return 1
        x11.XSync(display, 0)
    finally:
        x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main())
