#!/usr/bin/python3
"""The whole app under Xvfb with the default avatar: start time, memory, idle CPU, frame rate,
reply latency.

Run through bench/e2e/run.sh (it builds the release app and provides the display, session
bus, keyring and sound of scripts/test-env.sh). Peers are the loopback fakes, which answer
at once, so the latency figure is our own overhead: page, bridge, core, HTTP, Base64, audio
decoding and the Web Audio output.

Several builds can be compared in one run (--app before=PATH --app after=PATH): their starts
alternate, and each gets the same measurements in turn, so their differences hold on a busy
machine while the absolute figures do not.

Figures
  start to composer usable   process start until the send button is enabled after the
                             stored account was validated (median of --starts runs)
  start to first avatar      process start until the default avatar's face is on the screen
  frame                      (the window's pixels, read while the start above is measured)
  memory idle                RSS and PSS of the process tree (the app and its WebKit
                             processes) from /proc/*/smaps_rollup, 10 s after the start
  CPU idle                   CPU time of the tree over 10 s while the avatar animates,
                             as a share of one core
  frames drawn               repaints of the window per second as the X server sees them
                             (X Damage), idle over the same 10 s, and while a 4 s reply plays
  send to audio start        from the Return key until the reply's first sound reaches
                             the PulseAudio sink: the first message after the start, and
                             the median of the others (--messages in all)
Target: send to audio start under 300 ms (median), the first within 1.2 x that.
"""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

from Xlib import X, display as xdisplay
from Xlib.ext import damage as xdamage

ROOT = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness as h  # noqa: E402

ACCOUNT = ("acct-bench", "bench password")
CLK_TCK = os.sysconf("SC_CLK_TCK")
SPEAKING_SECONDS = 4.0


def process_tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def memory_kib(pids):
    rss = pss = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / CLK_TCK


class SinkWatch:
    """Reads the default sink's monitor as it arrives and notes when sound starts."""

    RATE = 16000
    CHUNK = 160  # 10 ms of 16-bit mono

    def __init__(self, threshold=600):
        sink = h.run(["pactl", "get-default-sink"]).strip()
        self.proc = subprocess.Popen(
            ["parec", f"--device={sink}.monitor", "--format=s16le", f"--rate={self.RATE}", "--channels=1",
             "--latency-msec=10", "--raw"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.threshold = threshold
        self.lock = threading.Lock()
        self.loud_since = None  # arrival time of the first loud chunk after arm()
        self.armed = False
        self.last_loud = 0.0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.proc.stdout.read(self.CHUNK * 2)
            if not data:
                return
            now = time.monotonic()
            loud = any(abs(v) >= self.threshold for (v,) in struct.iter_unpack("<h", data[: len(data) // 2 * 2]))
            with self.lock:
                if loud:
                    self.last_loud = now
                    if self.armed and self.loud_since is None:
                        # The chunk ends now; its first loud sample came up to one chunk earlier.
                        self.loud_since = now - len(data) / 2 / self.RATE
                        self.armed = False

    def arm(self):
        with self.lock:
            self.loud_since = None
            self.armed = True

    def started(self):
        with self.lock:
            return self.loud_since

    def quiet_for(self, seconds):
        with self.lock:
            return time.monotonic() - self.last_loud >= seconds

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def app_window(pid):
    out = h.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False).split()
    return int(out[0]) if out else None


class AvatarWatch:
    """Notes when the avatar's face first shows in the window of a starting app: its pixels are
    read from the screen every 50 ms (a small region, through Xlib), as a person would see it."""

    def __init__(self, pid, t0):
        self.pid, self.t0 = pid, t0
        self.shown_after = None
        self.done = threading.Event()
        self.finished = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        disp = xdisplay.Display()
        root = disp.screen().root
        x, y, w, hh = h.FACE
        try:
            while not self.done.is_set() and time.monotonic() - self.t0 < h.START_TIMEOUT:
                wid = app_window(self.pid)
                if wid is not None:
                    win = disp.create_resource_object("window", wid)
                    try:
                        pos = win.translate_coords(root, 0, 0)
                        raw = root.get_image(-pos.x + x, -pos.y + y, w, hh, X.ZPixmap, 0xFFFFFFFF).data
                    except Exception:  # the window went away or moved off screen meanwhile
                        raw = b""
                    n = len(raw) // 4
                    if n:
                        b = sum(raw[0::4]) / n
                        g = sum(raw[1::4]) / n
                        r = sum(raw[2::4]) / n
                        if r > 215 and g > 200 and b > 190:
                            self.shown_after = time.monotonic() - self.t0
                            return
                time.sleep(0.05)
        finally:
            disp.close()
            self.finished.set()

class FrameCounter:
    """Counts repaints of one window as the X server reports them (X Damage, one report per
    repaint: the damage is cleared after each)."""

    def __init__(self, wid):
        self.wid = wid
        self.count = 0
        self.running = threading.Event()
        self.running.set()
        self.thread = threading.Thread(target=self._count, daemon=True)
        self.thread.start()

    def _count(self):
        disp = xdisplay.Display()
        disp.damage_query_version()
        win = disp.create_resource_object("window", self.wid)
        dmg = win.damage_create(xdamage.DamageReportNonEmpty)
        disp.sync()
        while self.running.is_set():
            while disp.pending_events():
                if disp.next_event().__class__.__name__ == "DamageNotify":
                    self.count += 1
                    disp.damage_subtract(dmg)
                    disp.flush()
            time.sleep(0.002)
        disp.close()

    def rate_over(self, seconds):
        c0, t0 = self.count, time.monotonic()
        time.sleep(seconds)
        return (self.count - c0) / (time.monotonic() - t0)

    def stop(self):
        self.running.clear()
        self.thread.join()


def start(binary, dirs, fakes, log_dir, name):
    """Starts the app; answers (app, seconds until the composer is usable, seconds until the avatar shows)."""
    validated = len(fakes.log(path="/auth/validate"))
    t0 = time.monotonic()
    app = h.App(binary, dirs, {"MIRUNEL_PROXY_URL": fakes.proxy}, log_dir, name)
    watch = AvatarWatch(app.proc.pid, t0)
    # The composer unlocks only after the stored account was validated: wait for that
    # request, then for the send button to be enabled.
    h.wait_until("the account validation", lambda: len(fakes.log(path="/auth/validate")) > validated,
                 timeout=h.START_TIMEOUT, interval=0.01)
    send = h.wait_until("the send button", lambda: app.page.element("send-btn"), timeout=h.START_TIMEOUT)
    h.wait_until("the send button enabled", lambda: app.page.is_enabled(send), timeout=h.START_TIMEOUT,
                 interval=0.005)
    usable = time.monotonic() - t0
    watch.finished.wait(h.START_TIMEOUT)
    return app, usable, watch.shown_after


def send_latency(app, watch, text):
    snap = app.wait_page("the composer", lambda s: s["text-input"] is not None and s["text-input"].enabled)
    app.type_into(snap["text-input"], text)
    h.wait_until("silence", lambda: watch.quiet_for(0.3), timeout=10, interval=0.05)
    watch.arm()
    t0 = time.monotonic()
    app.key("Return")
    began = h.wait_until("the reply's sound", watch.started, timeout=30, interval=0.005)
    return began - t0


def measure_running(name, binary, dirs, fakes, logs, messages):
    """One app started and left running: idle memory, CPU and frame rate, then the messages."""
    app, _, _ = start(binary, dirs, fakes, logs, f"{name}-running")
    try:
        app.place_window()
        time.sleep(10)
        pids = process_tree(app.proc.pid)
        rss, pss = memory_kib(pids)
        counter = FrameCounter(int(app.wid))
        c0, t0 = cpu_seconds(process_tree(app.proc.pid)), time.monotonic()
        idle_fps = counter.rate_over(10)
        cpu_share = (cpu_seconds(process_tree(app.proc.pid)) - c0) / (time.monotonic() - t0)

        watch = SinkWatch()
        time.sleep(1.0)  # the monitor's first read may hold old data
        latencies = []
        for i in range(messages):
            ms = send_latency(app, watch, f"bench {i}") * 1000
            latencies.append(ms)
            print(f"{name} message {i + 1}: {ms:.0f} ms", file=sys.stderr)

        # A long reply: the frame rate and CPU while the avatar speaks.
        fakes.script("voicevox", "/synthesis", h.speech_answer(SPEAKING_SECONDS))
        snap = app.wait_page("the composer", lambda s: s["text-input"] is not None and s["text-input"].enabled)
        app.type_into(snap["text-input"], "speak")
        h.wait_until("silence", lambda: watch.quiet_for(0.3), timeout=10, interval=0.05)
        watch.arm()
        app.key("Return")
        h.wait_until("the reply's sound", watch.started, timeout=30, interval=0.005)
        time.sleep(0.5)
        c0, t0 = cpu_seconds(process_tree(app.proc.pid)), time.monotonic()
        speaking_fps = counter.rate_over(SPEAKING_SECONDS - 1.5)
        speaking_cpu = (cpu_seconds(process_tree(app.proc.pid)) - c0) / (time.monotonic() - t0)
        counter.stop()
        watch.stop()
        return {"rss": rss, "pss": pss, "processes": len(pids), "cpu": cpu_share, "idle_fps": idle_fps,
                "speaking_fps": speaking_fps, "speaking_cpu": speaking_cpu, "latencies": latencies}
    finally:
        app.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", action="append", required=True, metavar="[NAME=]PATH",
                        help="a build to measure; repeat to compare builds in one run")
    parser.add_argument("--starts", type=int, default=10)
    parser.add_argument("--messages", type=int, default=10)
    parser.add_argument("--logs", default=str(ROOT / "build" / "bench-e2e"))
    args = parser.parse_args()
    if not h.in_test_env():
        sys.exit("e2e bench: run it through bench/e2e/run.sh (private display, keyring, sound)")
    if args.messages < 2:
        sys.exit("e2e bench: --messages needs at least 2 (the first one and the others)")
    apps = []
    for spec in args.app:
        name, _, path = spec.rpartition("=")
        apps.append((name or f"app{len(apps) + 1}" if len(args.app) > 1 else name or "app", path))
    logs = h.fresh_dir(args.logs, "logs")
    tmp = h.temp_root()
    wm = h.WindowManager()
    fakes = h.Fakes(logs)
    load_start = os.getloadavg()[0]
    try:
        fakes.call("/__accounts", {"account_id": ACCOUNT[0], "password": ACCOUNT[1]}, service="proxy")
        subprocess.run(["secret-tool", "store", "--label=hoshipal", "service", "hoshipal", "account",
                        "proxy_credentials"], input=f'{{"account_id":"{ACCOUNT[0]}","password":"{ACCOUNT[1]}"}}',
                       text=True, check=True)
        from e2e_test import default_config

        users = {}
        for name, _ in apps:
            users[name] = h.UserDirs(tmp / "user" / name)
            users[name].write_config(default_config(fakes.voicevox))

        # One warm-up start of each (caches, the database file), then the measured ones, alternating.
        for name, binary in apps:
            app, _, _ = start(binary, users[name], fakes, logs, f"{name}-warmup")
            app.stop()
        starts = {name: [] for name, _ in apps}
        avatars = {name: [] for name, _ in apps}
        for i in range(1, args.starts + 1):
            for name, binary in apps:
                app, usable, avatar = start(binary, users[name], fakes, logs, f"{name}-run{i}")
                app.stop()
                starts[name].append(usable)
                if avatar is not None:
                    avatars[name].append(avatar)
                print(f"{name} start {i}: composer {usable * 1000:.0f} ms, avatar "
                      f"{'-' if avatar is None else f'{avatar * 1000:.0f} ms'}", file=sys.stderr)

        running = {name: measure_running(name, binary, users[name], fakes, logs, args.messages)
                   for name, binary in apps}

        def med(xs, unit=1000, fmt="{:.0f} ms"):
            return fmt.format(statistics.median(xs) * unit) if xs else "-"

        rows = [
            (f"start to composer usable (median of {args.starts})", lambda n: med(starts[n])),
            ("  min / max", lambda n: f"{min(starts[n]) * 1000:.0f} / {max(starts[n]) * 1000:.0f}"),
            (f"start to first avatar frame (median of {args.starts})", lambda n: med(avatars[n])),
            ("RSS of the process tree, idle", lambda n: f"{running[n]['rss'] / 1024:.0f} MiB"),
            ("PSS of the process tree, idle", lambda n: f"{running[n]['pss'] / 1024:.0f} MiB"),
            ("processes", lambda n: str(running[n]["processes"])),
            ("CPU idle, avatar animating (10 s)", lambda n: f"{running[n]['cpu'] * 100:.0f} %"),
            ("frames drawn per second, idle", lambda n: f"{running[n]['idle_fps']:.1f}"),
            ("CPU while speaking", lambda n: f"{running[n]['speaking_cpu'] * 100:.0f} %"),
            ("frames drawn per second, speaking", lambda n: f"{running[n]['speaking_fps']:.1f}"),
            ("send to audio start: first message", lambda n: f"{running[n]['latencies'][0]:.0f} ms"),
            (f"  the other {args.messages - 1}: median", lambda n: f"{statistics.median(running[n]['latencies'][1:]):.0f} ms"),
            ("  min / max of the others",
             lambda n: f"{min(running[n]['latencies'][1:]):.0f} / {max(running[n]['latencies'][1:]):.0f}"),
            ("  first / median of the others",
             lambda n: f"{running[n]['latencies'][0] / statistics.median(running[n]['latencies'][1:]):.2f}"),
        ]
        width = max(len(r[0]) for r in rows)
        print(f"\n{'figure'.ljust(width)}" + "".join(f"  {name:>14}" for name, _ in apps))
        for label, value in rows:
            print(label.ljust(width) + "".join(f"  {value(name):>14}" for name, _ in apps))
        print(f"\nCPU: 100 % is one core. Load average {load_start:.1f} at the start, {os.getloadavg()[0]:.1f} "
              f"at the end, on {os.cpu_count()} cores. Targets: median send to audio start < 300 ms, "
              "the first message within 1.2 x the median.")
    finally:
        fakes.stop()
        wm.stop()
        h.clear_keychain_item()


if __name__ == "__main__":
    main()
