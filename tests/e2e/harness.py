"""What the end-to-end suite drives and reads: the fake peers, the real app, its window.

The app is driven the way a person drives it: pointer clicks and key presses through
xdotool on the real window. What the person sees is read three ways, none of which is a
test-only path in the app:
  - the screen itself (ImageMagick `import` of the root window, pixel checks),
  - the page's accessibility tree (AT-SPI, what a screen reader reads: roles, names,
    texts, enabled states and on-screen extents of every element, found by element id),
  - the side effects: the fake peers' request logs, the database, the keychain, the
    config file, the sound that reaches the PulseAudio sink, the window manager state.
What cannot be seen from outside (the avatar's expression weights, the page's reply times) is
read where a developer reads it: the page's `hoshipalDebug` through WebKit's web inspector,
for the scenarios that start the app with its developer tools on (see Inspector).

Debian's Python 3 runs this (the AT-SPI reader is PyGObject, `gi`); everything else is
the standard library and command-line tools.
"""

import base64
import json
import math
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
FAKES = ROOT / "tests" / "fakes" / "fake_services.py"
VIRTUAL_POINTER = ROOT / "tests" / "support" / "virtual_pointer.py"
sys.path.insert(0, str(FAKES.parent))
import fake_services  # noqa: E402  (the engine's timeline and vowel tones, to judge what is heard)
APP_ID = "com.ranvelle.hoshipal"
WINDOW_X, WINDOW_Y = 100, 100  # where the suite puts the window
WINDOW_W, WINDOW_H = 380, 520

START_TIMEOUT = 120.0  # WebKit's first start with a software-rendered avatar on a busy 2-core box
STEP_TIMEOUT = 30.0


class Failure(AssertionError):
    pass


def wait_until(what, probe, timeout=STEP_TIMEOUT, interval=0.2):
    """Polls `probe` until it returns a true value, which is returned; fails with `what`."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def run(cmd, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise Failure(f"{cmd!r} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


# --------------------------------------------------------------------------- fakes


class Fakes:
    """One fake_services.py process: the proxy service and the VOICEVOX engine on loopback."""

    def __init__(self, log_dir, name="fakes", voicevox_timing="instant"):
        self.stderr = open(Path(log_dir) / f"{name}.stderr.txt", "w")
        # stdin is a pipe: the fakes end when this process dies.
        self.proc = subprocess.Popen([sys.executable, str(FAKES), "--voicevox-timing", voicevox_timing],
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise Failure("the fake services did not start")
        urls = json.loads(line)
        self.proxy, self.voicevox, self.control = urls["proxy"], urls["voicevox"], urls["control"]

    def call(self, path, body=None, service=None):
        url = self.control + path
        if service is not None and body is None:
            url += ("&" if "?" in url else "?") + "service=" + service
        data = None
        if body is not None:
            if service is not None:
                body = dict(body, service=service)
            data = json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            text = r.read().decode()
        return json.loads(text) if text else None

    def log(self, service=None, path=None):
        entries = self.call("/__log", service=service)
        return [e for e in entries if path is None or e["path"] == path]

    def reset(self):
        self.call("/__reset", {})

    def script(self, service, path, *responses):
        self.call("/__script", {"service": service, "path": path, "responses": list(responses)})

    def configure(self, service, **settings):
        self.call("/__config", dict(settings, service=service))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr.close()


def tone_wav(seconds, rate=24000, freq=330.0):
    """A steady 16-bit mono tone: long enough to watch, easy to find in a recording."""
    count = int(seconds * rate)
    frames = bytearray()
    for i in range(count):
        edge = min(1.0, i / (0.02 * rate), (count - i) / (0.02 * rate))
        frames += struct.pack("<h", int(0.5 * edge * math.sin(2 * math.pi * freq * i / rate) * 32767))
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(frames))
    return header + bytes(frames)


def speech_answer(seconds, delay_ms=0):
    """A scripted /synthesis answer: a WAV of `seconds`, after `delay_ms`."""
    return {"status": 200, "body_base64": base64.b64encode(tone_wav(seconds)).decode(),
            "content_type": "audio/wav", "delay_ms": delay_ms}


# ---------------------------------------------------------------------- the user's files


class UserDirs:
    """The XDG directories of one user of the app (fresh per scenario)."""

    def __init__(self, root):
        self.root = Path(root)
        self.config_home = self.root / "config"
        self.data_home = self.root / "data"
        self.cache_home = self.root / "cache"
        for d in (self.config_home, self.data_home, self.cache_home):
            d.mkdir(parents=True, exist_ok=True)

    @property
    def config_file(self):
        return self.config_home / APP_ID / "config.json"

    @property
    def database(self):
        return self.data_home / APP_ID / "hoshipal.sqlite"

    def env(self):
        return {"XDG_CONFIG_HOME": str(self.config_home), "XDG_DATA_HOME": str(self.data_home),
                "XDG_CACHE_HOME": str(self.cache_home)}

    def read_config(self):
        return json.loads(self.config_file.read_text())

    def write_config(self, cfg):
        self.config_file.parent.mkdir(parents=True, exist_ok=True)
        self.config_file.write_text(json.dumps(cfg, indent=2, ensure_ascii=False))

    def rows(self, sql, *params):
        """Rows of a read-only query on the memory database (the app may be running)."""
        con = sqlite3.connect(f"file:{self.database}?mode=ro", uri=True, timeout=10)
        try:
            con.row_factory = sqlite3.Row
            return [dict(r) for r in con.execute(sql, params)]
        finally:
            con.close()


def keychain_item():
    """The stored account record (parsed), or None when there is no item."""
    r = subprocess.run(["secret-tool", "lookup", "service", "hoshipal", "account", "proxy_credentials"],
                       capture_output=True, text=True)
    if r.returncode != 0 or r.stdout == "":
        return None
    return json.loads(r.stdout)


def clear_keychain_item():
    subprocess.run(["secret-tool", "clear", "service", "hoshipal", "account", "proxy_credentials"],
                   capture_output=True)


# ------------------------------------------------------------------------ the screen


def window_manager_running():
    """Whether a window manager runs: the root names its check window, and that window exists
    (a window manager stopped by an earlier scenario leaves the property on the root window)."""
    check = run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
    found = re.search(r"window id # (0x[0-9a-fA-F]+)", check)
    return found is not None and subprocess.run(
        ["xwininfo", "-id", found.group(1)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class WindowManager:
    """Openbox, unless one already runs (always-on-top is the window manager's job)."""

    def __init__(self):
        self.proc = None
        if window_manager_running():
            return
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_until("the window manager", window_manager_running, timeout=10, interval=0.05)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait()


@dataclass
class Image:
    """An RGB screenshot of the app's window area."""

    path: Path
    width: int
    height: int
    rgb: bytes

    @classmethod
    def load(cls, path):
        out = subprocess.run(["convert", str(path), "-alpha", "off", "-depth", "8", "rgb:-"],
                             capture_output=True, check=True).stdout
        size = run(["identify", "-format", "%w %h", str(path)]).split()
        return cls(Path(path), int(size[0]), int(size[1]), out)

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def mean(self, x, y, w, h):
        """Mean colour of a region (window coordinates)."""
        total = [0, 0, 0]
        for yy in range(y, y + h):
            row = (yy * self.width + x) * 3
            for xx in range(w):
                for c in range(3):
                    total[c] += self.rgb[row + xx * 3 + c]
        n = w * h
        return tuple(t / n for t in total)

    def count(self, x, y, w, h, predicate):
        """How many pixels of a region satisfy `predicate(r, g, b)`."""
        n = 0
        for yy in range(y, y + h):
            row = (yy * self.width + x) * 3
            for i in range(row, row + w * 3, 3):
                if predicate(self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]):
                    n += 1
        return n

    def brightness(self, x, y, w, h):
        return sum(self.mean(x, y, w, h)) / 3

    def difference(self, other, x, y, w, h):
        """Mean absolute per-channel difference of a region between two shots (0..255)."""
        total = 0
        for yy in range(y, y + h):
            row = (yy * self.width + x) * 3
            for i in range(row, row + w * 3):
                total += abs(self.rgb[i] - other.rgb[i])
        return total / (w * h * 3)


def capture(path):
    """Saves the window area of the screen as it is now."""
    run(["import", "-window", "root", "-crop", f"{WINDOW_W}x{WINDOW_H}+{WINDOW_X}+{WINDOW_Y}",
         "+repage", str(path)])


def docs_image(source, target):
    """A screenshot as the user guide shows it: three quarters of the window's size, 256 colours
    (a small file in git)."""
    Path(target).parent.mkdir(parents=True, exist_ok=True)
    run(["convert", str(source), "-resize", "75%", "-colors", "256", f"PNG8:{target}"])


class Burst:
    """Screenshots one after another in the background, each with the monotonic times it was
    taken between: a single shot on a busy machine can take a second, and a short stretch (a
    spoken reply) is then easily missed between shots taken at fixed times. Only the capture
    runs in the loop, so the shots follow each other closely; load the ones needed after `stop`."""

    def __init__(self, directory, prefix):
        self.dir, self.prefix = Path(directory), prefix
        self.shots = []  # (capture started, capture finished, path)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            path = self.dir / f"{self.prefix}-{len(self.shots):02d}.png"
            before = time.monotonic()
            capture(path)
            self.shots.append((before, time.monotonic(), path))
            self._stop.wait(0.05)

    def stop(self):
        """Ends the burst; answers [(capture started, capture finished, path)], oldest first."""
        self._stop.set()
        self._thread.join()
        return list(self.shots)


class Shots:
    """Screenshots of the window area, saved as artefacts with a running number."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.count = 0

    def take(self, name):
        self.count += 1
        path = self.dir / f"{self.count:02d}-{name}.png"
        capture(path)
        return Image.load(path)

    def burst(self, name):
        """Screenshots taken one after another until stopped (see Burst)."""
        self.count += 1
        return Burst(self.dir, f"{self.count:02d}-{name}")

    def take_after_paint(self, name, seconds=1.5):
        """An artefact of a state the page already reached: painting trails the page here."""
        time.sleep(seconds)
        return self.take(name)

    def take_until(self, name, predicate, timeout=STEP_TIMEOUT):
        """Screenshots until `predicate(image)` holds (painting trails the page on a busy machine)."""
        deadline = time.monotonic() + timeout
        while True:
            image = self.take(name)
            if predicate(image):
                return image
            if time.monotonic() > deadline:
                raise Failure(f"the screen never showed {name!r} (last shot {image.path})")
            image.path.unlink()
            self.count -= 1
            time.sleep(0.3)


# Regions of the window (x, y, width, height) and what they show, for pixel checks.
CARD_TOP = (20, 20, 340, 100)  # the overlay cards' top rows; the avatar's hair otherwise
FACE = (160, 150, 60, 30)  # the default avatar's cheeks and nose
MOUTH = (155, 185, 65, 40)  # the default avatar's mouth


def overlay_shown(image):
    """An overlay card (dark navy) covers the top of the window."""
    r, g, b = image.mean(*CARD_TOP)
    return r < 80 and g < 80 and b < 90


def avatar_shown(image):
    """The default avatar's face (light skin) is drawn, with no card over it."""
    r, g, b = image.mean(*FACE)
    return r > 215 and g > 200 and b > 190


def mouth_pixels(image):
    """The lips and the open mouth: saturated pink-red pixels around the mouth."""
    return image.count(*MOUTH, lambda r, g, b: r > 150 and g < 140 and b < 170 and r - g > 60)


# ------------------------------------------------------------- the page, as read aloud


@dataclass
class Node:
    id: str | None
    role: str
    name: str
    text: str
    states: set = field(default_factory=set)
    rect: tuple = (0, 0, 0, 0)  # screen x, y, width, height
    children: list = field(default_factory=list)
    value: float | None = None

    @property
    def enabled(self):
        return "enabled" in self.states and "sensitive" in self.states

    @property
    def showing(self):
        return "showing" in self.states

    @property
    def centre(self):
        x, y, w, h = self.rect
        return x + w // 2, y + h // 2

    def selected_option(self):
        """The name of the chosen option of a select (combo box), or None."""
        for n in self.walk():
            if n is not self and n.role in ("menu item", "list item", "option") and "selected" in n.states:
                return n.name
        return None

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()


# A reading is complete when it holds one of these parts whole: the chat panel, or an
# overlay (a modal overlay that holds the keyboard hides the rest of the page from the tree).
WHOLE_PARTS = (
    ("account-btn", "settings-btn", "chat-log", "mic-btn", "text-input", "send-btn"),
    ("auth-email", "auth-verify", "auth-login", "auth-status"),
    ("volume-slider", "opacity-slider", "always-on-top-btn", "close-btn"),
)
STATE_NAMES = ("enabled", "sensitive", "showing", "visible", "focused", "checked", "pressed", "selected")


class TreeChanged(Exception):
    pass


class Page:
    """The page of one app process, read through its accessibility tree."""

    def __init__(self, pid):
        Atspi.init()
        self.pid = pid

    def _document(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is None or app.get_process_id() != self.pid:
                    continue
            except gi.repository.GLib.Error:
                continue
            app.clear_cache()
            stack = [app]
            while stack:
                node = stack.pop()
                if node.get_role_name() == "document web":
                    return node
                stack.extend(Page._children(node))
        return None

    @staticmethod
    def _children(acc):
        """The children of `acc` still there: one that went away while the page changes is None."""
        children = (acc.get_child_at_index(i) for i in range(acc.get_child_count()))
        return [c for c in children if c is not None]

    @staticmethod
    def _read(acc):
        attrs = acc.get_attributes() or {}
        interfaces = set(acc.get_interfaces())
        text = ""
        if "Text" in interfaces:
            text = Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc))
        value = None
        if "Value" in interfaces:
            value = Atspi.Value.get_current_value(acc)
        ss = acc.get_state_set()
        states = {s for s in STATE_NAMES if ss.contains(getattr(Atspi.StateType, s.upper()))}
        e = acc.get_extents(Atspi.CoordType.SCREEN)
        node = Node(attrs.get("id"), acc.get_role_name(), acc.get_name() or "", text, states,
                    (e.x, e.y, e.width, e.height), value=value)
        for i in range(acc.get_child_count()):
            child = acc.get_child_at_index(i)
            if child is None:
                raise TreeChanged()
            node.children.append(Page._read(child))
        return node

    def element(self, element_id):
        """The accessible of one element (for quick repeated reads), or None."""
        try:
            doc = self._document()
            stack = [doc] if doc is not None else []
            while stack:
                acc = stack.pop()
                if (acc.get_attributes() or {}).get("id") == element_id:
                    return acc
                stack.extend(Page._children(acc))
        except gi.repository.GLib.Error:
            pass
        return None

    @staticmethod
    def is_enabled(acc):
        """Whether an element (from `element`) is enabled now."""
        try:
            acc.clear_cache()
            ss = acc.get_state_set()
            return ss.contains(Atspi.StateType.ENABLED) and ss.contains(Atspi.StateType.SENSITIVE)
        except gi.repository.GLib.Error:
            return False

    def snapshot(self):
        """The whole page as a tree of Nodes; None while the page is not there yet."""
        try:
            doc = self._document()
            if doc is None:
                return None
            snap = Snapshot(self._read(doc))
            # A tree read while the page rebuilds it can miss parts: read again.
            return snap if any(all(i in snap.by_id for i in group) for group in WHOLE_PARTS) else None
        except (gi.repository.GLib.Error, TreeChanged):
            return None  # the tree changed while it was read; read again


class Snapshot:
    def __init__(self, root):
        self.root = root
        self.by_id = {n.id: n for n in root.walk() if n.id}

    def __getitem__(self, element_id):
        return self.by_id.get(element_id)

    def shown(self, element_id):
        n = self.by_id.get(element_id)
        return n is not None and n.showing and n.rect[2] > 0

    def bubbles(self):
        """The chat log's messages, oldest first, as (side, text); side by alignment."""
        log = self.by_id.get("chat-log")
        if log is None:
            return []
        lx, _, lw, _ = log.rect
        out = []
        for b in log.children:
            x, _, w, _ = b.rect
            left_gap, right_gap = x - lx, (lx + lw) - (x + w)
            if abs(left_gap - right_gap) <= 4:
                side = "centre"  # the empty-log hint
            else:
                side = "user" if left_gap > right_gap else "assistant"
            out.append((side, b.text))
        return out

    def messages(self):
        return [(s, t) for s, t in self.bubbles() if s != "centre"]


# -------------------------------------------------------------------------- the app


class App:
    """One run of the real hoshipal binary in its own window."""

    def __init__(self, binary, dirs, env, log_dir, name):
        self.log_path = Path(log_dir) / f"{name}.log"
        self.log = open(self.log_path, "w")
        full = dict(os.environ)
        full.update(dirs.env())
        for key, value in env.items():  # None: not in the app's environment
            if value is None:
                full.pop(key, None)
            else:
                full[key] = value
        self.proc = subprocess.Popen([binary], env=full, stdout=self.log, stderr=subprocess.STDOUT)
        self.page = Page(self.proc.pid)
        self.wid = None

    def output(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def place_window(self):
        """Finds the visible window and moves it to the suite's place."""

        def find():
            if not self.alive():
                raise Failure(f"hoshipal exited with {self.proc.returncode}:\n{self.output()}")
            out = run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)], check=False)
            return out.split()[0] if out.split() else None

        self.wid = wait_until("the hoshipal window", find, timeout=START_TIMEOUT)
        run(["xdotool", "windowmove", "--sync", self.wid, str(WINDOW_X), str(WINDOW_Y)], check=False)

        def placed():
            info = run(["xwininfo", "-id", self.wid])
            return f"Absolute upper-left X:  {WINDOW_X}\n" in info and f"Absolute upper-left Y:  {WINDOW_Y}\n" in info

        wait_until("the window at its place", placed, timeout=10)
        self.focus()
        return self.wid

    def focus(self):
        """Gives the window the keyboard, as the window manager does when a person clicks it."""
        run(["xdotool", "windowactivate", "--sync", self.wid], check=False)
        run(["xdotool", "windowfocus", "--sync", self.wid], check=False)

    def wait_page(self, what, probe, timeout=STEP_TIMEOUT):
        """Waits until `probe(snapshot)` is true; returns that snapshot."""

        def check():
            if not self.alive():
                raise Failure(f"hoshipal exited with {self.proc.returncode} while waiting for {what}:\n"
                              f"{self.output()[-3000:]}")
            snap = self.page.snapshot()
            if snap is None:
                return None
            try:
                return snap if probe(snap) else None
            except (AttributeError, TypeError, IndexError):
                return None  # an element the probe reads is not there (yet)

        return wait_until(what, check, timeout=timeout, interval=0.3)

    def window_state(self):
        return run(["xprop", "-id", self.wid, "_NET_WM_STATE"], check=False)

    # -- a person's hands --

    def click(self, node):
        if node is None:
            raise Failure("nothing to click")
        x, y = node.centre
        run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])

    def click_at(self, x, y):
        run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"])

    def type_into(self, node, text):
        """Clicks into a text field, clears it and types `text` (ASCII), checking what arrived."""
        for _ in range(3):
            self.focus()
            # The first click into the window may only give the web view the keyboard; a
            # person clicks again when no caret shows.
            self.click(node)
            time.sleep(0.3)
            self.click(node)
            run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"])
            run(["xdotool", "type", "--delay", "25", "--clearmodifiers", text])
            if node.role == "password text":
                return  # what a password field holds is not shown; its use is checked instead
            try:
                wait_until(f"{text!r} in #{node.id}", lambda: self._text_of(node.id) == text, timeout=5)
                return
            except Failure:
                continue
        raise Failure(f"#{node.id} does not take the keyboard (it holds {self._text_of(node.id)!r})")

    def _text_of(self, element_id):
        snap = self.page.snapshot()
        return snap[element_id].text if snap is not None and snap[element_id] is not None else None

    def key(self, *keys):
        self.focus()
        run(["xdotool", "key", "--clearmodifiers", *keys])

    @staticmethod
    def key_down(keys):
        """Presses and holds `keys` ("ctrl+alt+space") wherever the keyboard is: no focusing."""
        run(["xdotool", "keydown", keys])

    @staticmethod
    def key_up(keys):
        run(["xdotool", "keyup", keys])

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(10) is None:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class OtherWindow:
    """Another program's window with the keyboard focus (ImageMagick's display), as when the user
    works elsewhere on the desktop."""

    def __init__(self, directory):
        image = Path(directory) / "other-window.png"
        run(["convert", "-size", "200x150", "xc:#808080", str(image)])
        self.proc = subprocess.Popen(["display", "-geometry", "+620+100", str(image)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = wait_until("the other window", lambda: run(
            ["xdotool", "search", "--onlyvisible", "--name", "^ImageMagick"], check=False).split()[0:1] or None)[0]
        run(["xdotool", "windowactivate", "--sync", self.wid], check=False)
        run(["xdotool", "windowfocus", "--sync", self.wid], check=False)

    def has_focus(self):
        return run(["xdotool", "getwindowfocus"], check=False).strip() == self.wid

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


# ------------------------------------------------------------------------- Wayland


class Sway:
    """A headless sway (wlroots), a Wayland compositor that moves windows for pointer input; the
    app's window floats (a rule of its config), so that a move places it anywhere. Its seat gets
    its pointer from VirtualPointer. sway refuses to run as root: there it runs as nobody, in a
    runtime directory nobody owns, and clients reach its socket through a link in the session's
    runtime directory (where WebKit's sandboxed web process looks for it)."""

    WIDTH, HEIGHT = 1024, 768

    def __init__(self, log_dir):
        self.dir = Path(tempfile.mkdtemp(prefix="hoshipal-sway-"))
        root = os.geteuid() == 0
        if root:
            shutil.chown(self.dir, "nobody", "nogroup")
        os.chmod(self.dir, 0o700)
        config = self.dir / "sway.conf"
        config.write_text(f"output HEADLESS-1 resolution {self.WIDTH}x{self.HEIGHT} position 0 0\n"
                          "xwayland disable\ndefault_border none\nfor_window [title=\"^HoshiPal$\"] floating enable\n")
        cmd = ["sway", "-c", str(config)]
        if root:
            cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *cmd]
        env = dict(os.environ, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                   XDG_RUNTIME_DIR=str(self.dir), HOME=str(self.dir))
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DISPLAY", None)
        self.log = open(Path(log_dir) / "sway.log", "w")
        self.proc = subprocess.Popen(cmd, env=env, stdout=self.log, stderr=subprocess.STDOUT)

        def sockets():
            names = os.listdir(self.dir)
            wayland = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            return (wayland[0], ipc[0]) if wayland and ipc else None

        wayland, ipc = wait_until("sway's sockets", sockets, timeout=10, interval=0.05)
        self.ipc = str(self.dir / ipc)
        self.link = Path(os.environ["XDG_RUNTIME_DIR"]) / f"hoshipal-sway-{os.getpid()}"
        self.link.unlink(missing_ok=True)
        self.link.symlink_to(self.dir / wayland)

    def client_env(self):
        """The environment of a client of this compositor only (no X display to fall back to)."""
        return {"WAYLAND_DISPLAY": self.link.name, "GDK_BACKEND": "wayland", "DISPLAY": None}

    def window_rect(self, pid):
        """(x, y, width, height) of the window of process `pid` in the layout, or None."""
        tree = json.loads(run(["swaymsg", "-s", self.ipc, "-t", "get_tree", "-r"]))
        stack = [tree]
        while stack:
            node = stack.pop()
            if node.get("pid") == pid and "rect" in node:
                r = node["rect"]
                return r["x"], r["y"], r["width"], r["height"]
            stack.extend(node.get("nodes", []) + node.get("floating_nodes", []))
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()
        self.link.unlink(missing_ok=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class VirtualPointer:
    """The pointer of a Sway (tests/support/virtual_pointer.py): each command answers once sway
    has it."""

    def __init__(self, sway):
        env = dict(os.environ, WAYLAND_DISPLAY=sway.link.name)
        self.proc = subprocess.Popen([sys.executable, str(VIRTUAL_POINTER), str(Sway.WIDTH), str(Sway.HEIGHT)],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise Failure("the virtual pointer did not start")

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "ok":
            raise Failure(f"the virtual pointer did not do {command!r}")

    def click(self, x, y):
        for command in (f"to {x} {y}", "press", "release"):
            self.send(command)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


# ----------------------------------------------------------------------------- sound


class SinkRecorder:
    """Records what reaches the default PulseAudio sink (its monitor source)."""

    RATE = 16000

    def __init__(self, path):
        self.path = Path(path)
        sink = run(["pactl", "get-default-sink"]).strip()
        self.file = open(self.path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["parec", f"--device={sink}.monitor", "--format=s16le", f"--rate={self.RATE}", "--channels=1",
             "--latency-msec=20", "--raw"], stdout=self.file, stderr=subprocess.DEVNULL)

    def stop(self):
        stopped = time.monotonic()
        self.proc.terminate()
        self.proc.wait()
        self.file.close()
        data = self.path.read_bytes()
        samples = [v for (v,) in struct.iter_unpack("<h", data[: len(data) // 2 * 2])]
        # The first sample's time: parec starts recording a while after it is started.
        self.first_sample = stopped - len(samples) / self.RATE
        return samples

    def at(self, seconds):
        """The monotonic time of a point `seconds` into the recording (after `stop`)."""
        return self.first_sample + seconds

    @classmethod
    def loud_span(cls, samples, threshold=800, window_s=0.05):
        """(start s, end s, peak) of the part louder than `threshold`, or None."""
        n = int(cls.RATE * window_s)
        first = last = None
        peak = 0
        for i in range(0, len(samples) - n + 1, n):
            chunk = samples[i:i + n]
            level = max(abs(v) for v in chunk)
            if level >= threshold:
                if first is None:
                    first = i
                last = i + n
                peak = max(peak, level)
        if first is None:
            return None
        return first / cls.RATE, last / cls.RATE, peak


def sink_inputs():
    return run(["pactl", "list", "short", "sink-inputs"], check=False).strip()


def tone_power(samples, start, count, freq, rate):
    """Goertzel: the power of one frequency in samples[start:start + count]."""
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for i in range(start, start + count):
        s1, s2 = samples[i] + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def heard_vowels(samples, rate=SinkRecorder.RATE, window_s=0.02, threshold=600):
    """The vowels the fake engine's tones say are heard (see fake_services.VOWEL_TONES), as
    [(start s, viseme or None)] per window of `window_s`: a window is a vowel when its tone is loud
    and the others are far weaker, None when it is quiet or mixed (an edge between two)."""
    n = int(rate * window_s)
    floor = (threshold * n / 2) ** 2
    tones = [(fake_services.VISEMES[v], f) for v, f in fake_services.VOWEL_TONES.items()]
    out = []
    for start in range(0, len(samples) - n + 1, n):
        powers = sorted(((tone_power(samples, start, n, f, rate), viseme) for viseme, f in tones), reverse=True)
        (best, viseme), (second, _) = powers[0], powers[1]
        out.append((start / rate, viseme if best >= floor and best >= 8 * second else None))
    return out


def vowel_runs(track, shortest=2):
    """The vowels of a track in order, one per run (None and runs of fewer than `shortest`
    windows dropped, equal neighbours then merged): what a listener would write down."""
    runs = []
    for _, viseme in track:
        if runs and runs[-1][0] == viseme:
            runs[-1][1] += 1
        else:
            runs.append([viseme, 1])
    vowels = []
    for viseme, length in runs:
        if viseme is not None and length >= shortest and (not vowels or vowels[-1] != viseme):
            vowels.append(viseme)
    return vowels


def vowel_windows(spans, window_s=0.02):
    """[(window index from the utterance's start, viseme)] of the windows wholly inside a vowel
    of an engine timeline."""
    windows = []
    for start, length, viseme in spans:
        if viseme == "closed":
            continue
        first, last = math.ceil(start / window_s), math.floor((start + length) / window_s) - 1
        windows.extend((k, viseme) for k in range(first, last + 1))
    return windows


def place_utterance(track, spans, window_s=0.02, earliest=None, latest=None):
    """Where an utterance's audio (or several, as one timeline) lies in a recording's vowel track
    (heard_vowels): the start (seconds into the recording; searched between `earliest` and
    `latest` when given) at which the vowels its timeline names agree best with what was heard,
    and that agreement (the share of its vowel windows heard as that vowel). Only windows wholly
    inside a vowel count, so an edge or a glitch of the output costs little."""
    expected = vowel_windows(spans, window_s)
    if not expected or not track:
        return None, 0.0
    labels = [viseme for _, viseme in track]
    lo = 0 if earliest is None else max(0, int(earliest / window_s))
    hi = len(labels) if latest is None else min(len(labels), int(latest / window_s) + 1)
    best, best_at = -1, lo
    for at in range(lo, hi):
        hits = sum(1 for k, viseme in expected if at + k < len(labels) and labels[at + k] == viseme)
        if hits > best:
            best, best_at = hits, at
    return best_at * window_s, best / len(expected)


def place_in_sequence(track, timelines, earliest, latest, slack=0.4, window_s=0.02):
    """Where utterances played one after another lie in a vowel track: the first is searched
    between `earliest` and `latest`, each next one within `slack` seconds of the end of the one
    before. Answers their starts and the agreement of all their vowel windows together. Unlike
    one back-to-back timeline, an utterance whose start the output dropped or delayed (the
    first sound after the output wakes up, on a busy machine) does not shift the rest."""
    starts, hits, windows = [], 0.0, 0
    lo, hi = earliest, latest
    for spans in timelines:
        at, agreement = place_utterance(track, spans, window_s, earliest=lo, latest=hi)
        if at is None:
            return starts, 0.0
        count = len(vowel_windows(spans, window_s))
        hits, windows = hits + agreement * count, windows + count
        starts.append(at)
        end = at + (spans[-1][0] + spans[-1][1] if spans else 0.0)
        lo, hi = end - slack, end + slack
    return starts, (hits / windows if windows else 0.0)


def timeline_vowels(spans):
    """The vowels of an engine timeline in order, equal neighbours merged (as vowel_runs)."""
    vowels = []
    for _, _, viseme in spans:
        if viseme != "closed" and (not vowels or vowels[-1] != viseme):
            vowels.append(viseme)
    return vowels


# ------------------------------------------------------------------- the web inspector


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def inspector_env(port):
    """What starts the app with its developer tools and WebKit's inspector server on `port`."""
    return {"HOSHIPAL_DEVTOOLS": "1", "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"}


class Inspector:
    """Evaluates expressions in the app's page through WebKit's remote inspector (the HTTP server
    of WEBKIT_INSPECTOR_HTTP_SERVER): a WebSocket to the page target, inspector protocol messages
    wrapped in Target.sendMessageToTarget. Only reads are sent (the page's hoshipalDebug)."""

    def __init__(self, port, url_prefix="app://localhost/"):
        listing = urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10).read().decode()
        # Each target: its URL, then the inspect button's /socket/<connection>/<target>/WebPage.
        found = re.findall(r"class=\"targeturl\">([^<]*)<.*?(/socket/\d+/\d+/WebPage)", listing, re.S)
        paths = [path for url, path in found if url.startswith(url_prefix)]
        if not paths:
            raise Failure(f"no inspectable page at {url_prefix} on port {port}: {listing[-500:]}")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {paths[0]} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise Failure(f"the inspector refused the connection: {head.decode(errors='replace')}")
        self.target = None
        self.next_id = 0
        wait_until("the inspector's page target", lambda: self._event() or self.target, timeout=10, interval=0)

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Failure("the inspector closed the connection")
        return chunk

    def _read(self, n):
        while len(self.buf) < n:
            self.buf += self._recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, value):
        data = json.dumps(value).encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
                                if n < 65536 else bytes([0x80 | 127]) + struct.pack(">Q", n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _message(self):
        """The next whole text message (fragments joined); pings answered, close raised."""
        parts = []
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            data = self._read(n)
            if mask is not None:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            opcode = b0 & 0x0F
            if opcode == 8:
                raise Failure("the inspector closed the connection")
            if opcode == 9:
                self.sock.sendall(bytes([0x8A, 0x80]) + os.urandom(4))
                continue
            if opcode in (0, 1):
                parts.append(data)
                if b0 & 0x80:
                    return json.loads(b"".join(parts).decode())

    def _event(self):
        """Reads one message; a page target's creation is noted. Answers the message."""
        message = self._message()
        if message.get("method") == "Target.targetCreated":
            info = message["params"]["targetInfo"]
            if info.get("type") == "page":
                self.target = info["targetId"]
        return None

    def evaluate(self, expression):
        """The value of `expression` in the page (it must give JSON text; parsed here)."""
        self.next_id += 1
        inner = {"id": self.next_id, "method": "Runtime.evaluate",
                 "params": {"expression": expression, "returnByValue": True}}
        self._send({"id": self.next_id, "method": "Target.sendMessageToTarget",
                    "params": {"targetId": self.target, "message": json.dumps(inner)}})
        while True:
            message = self._message()
            if message.get("method") == "Target.targetCreated":
                info = message["params"]["targetInfo"]
                if info.get("type") == "page":
                    self.target = info["targetId"]
                continue
            if message.get("method") != "Target.dispatchMessageFromTarget":
                if "error" in message:
                    raise Failure(f"the inspector refused {expression!r}: {message['error']}")
                continue
            answer = json.loads(message["params"]["message"])
            if answer.get("id") != self.next_id:
                continue
            result = answer.get("result", {})
            if "error" in answer or result.get("wasThrown"):
                raise Failure(f"{expression!r} failed in the page: {answer}")
            return json.loads(result["result"]["value"])

    def close(self):
        self.sock.close()


# ------------------------------------------------------------------------ the suite


def in_test_env():
    return os.environ.get("HOSHIPAL_TEST_ENV_INNER") == "1"


def fresh_dir(parent, name):
    path = Path(parent) / name
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


def temp_root():
    return Path(tempfile.mkdtemp(prefix="hoshipal-e2e-"))
