#!/usr/bin/python3
"""The whole app under Xvfb with the default avatar: start time, memory, idle CPU, reply latency.

Run through bench/e2e/run.sh (it builds the release app and provides the display, session
bus, keyring and sound of scripts/test-env.sh). Peers are the loopback fakes, which answer
at once, so the latency figure is our own overhead: page, bridge, core, HTTP, Base64, audio
decoding and the Web Audio output.

Figures
  start to composer usable   process start until the send button is enabled after the
                             stored account was validated (median of --starts runs)
  memory idle                RSS and PSS of the process tree (the app and its WebKit
                             processes) from /proc/*/smaps_rollup, 10 s after the start
  CPU idle                   CPU time of the tree over 10 s while the avatar animates,
                             as a share of one core
  send to audio start        from the Return key until the reply's first sound reaches
                             the PulseAudio sink (median of --messages messages)
Target: send to audio start under 300 ms (median).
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

ROOT = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness as h  # noqa: E402

ACCOUNT = ("acct-bench", "bench password")
CLK_TCK = os.sysconf("SC_CLK_TCK")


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


def start(binary, dirs, fakes, log_dir, run_no):
    """Starts the app; answers (app, seconds until the composer is usable)."""
    validated = len(fakes.log(path="/auth/validate"))
    t0 = time.monotonic()
    app = h.App(binary, dirs, {"MIRUNEL_PROXY_URL": fakes.proxy}, log_dir, f"bench-run{run_no}")
    # The composer unlocks only after the stored account was validated: wait for that
    # request, then for the send button to be enabled.
    h.wait_until("the account validation", lambda: len(fakes.log(path="/auth/validate")) > validated,
                 timeout=h.START_TIMEOUT, interval=0.01)
    send = h.wait_until("the send button", lambda: app.page.element("send-btn"), timeout=h.START_TIMEOUT)
    h.wait_until("the send button enabled", lambda: app.page.is_enabled(send), timeout=h.START_TIMEOUT,
                 interval=0.005)
    return app, time.monotonic() - t0


def send_latency(app, watch, text):
    snap = app.wait_page("the composer", lambda s: s["text-input"] is not None)
    app.type_into(snap["text-input"], text)
    h.wait_until("silence", lambda: watch.quiet_for(0.3), timeout=10, interval=0.05)
    watch.arm()
    t0 = time.monotonic()
    app.key("Return")
    began = h.wait_until("the reply's sound", watch.started, timeout=30, interval=0.005)
    return began - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True)
    parser.add_argument("--starts", type=int, default=10)
    parser.add_argument("--messages", type=int, default=10)
    parser.add_argument("--logs", default=str(ROOT / "build" / "bench-e2e"))
    args = parser.parse_args()
    if not h.in_test_env():
        sys.exit("e2e bench: run it through bench/e2e/run.sh (private display, keyring, sound)")
    logs = h.fresh_dir(args.logs, "logs")
    tmp = h.temp_root()
    wm = h.WindowManager()
    fakes = h.Fakes(logs)
    app = None
    try:
        fakes.call("/__accounts", {"account_id": ACCOUNT[0], "password": ACCOUNT[1]}, service="proxy")
        subprocess.run(["secret-tool", "store", "--label=hoshipal", "service", "hoshipal", "account",
                        "proxy_credentials"], input=f'{{"account_id":"{ACCOUNT[0]}","password":"{ACCOUNT[1]}"}}',
                       text=True, check=True)
        dirs = h.UserDirs(tmp / "user")
        sys.path.insert(0, str(ROOT / "tests" / "e2e"))
        from e2e_test import default_config
        dirs.write_config(default_config(fakes.voicevox))

        # One warm-up start (caches, the database file), then the measured ones.
        app, _ = start(args.app, dirs, fakes, logs, 0)
        app.stop()
        times = []
        for i in range(1, args.starts + 1):
            app, seconds = start(args.app, dirs, fakes, logs, i)
            times.append(seconds)
            print(f"start {i}: {seconds * 1000:.0f} ms", file=sys.stderr)
            if i < args.starts:
                app.stop()

        # The last start stays: idle with the avatar.
        app.place_window()
        time.sleep(10)
        pids = process_tree(app.proc.pid)
        rss, pss = memory_kib(pids)
        c0, t0 = cpu_seconds(process_tree(app.proc.pid)), time.monotonic()
        time.sleep(10)
        c1, t1 = cpu_seconds(process_tree(app.proc.pid)), time.monotonic()
        cpu_share = (c1 - c0) / (t1 - t0)

        watch = SinkWatch()
        time.sleep(1.0)  # the monitor's first read may hold old data
        latencies = []
        for i in range(args.messages):
            ms = send_latency(app, watch, f"bench {i}") * 1000
            latencies.append(ms)
            print(f"message {i + 1}: {ms:.0f} ms", file=sys.stderr)
        watch.stop()

        rows = [
            ("start to composer usable (median of %d)" % len(times),
             f"{statistics.median(times) * 1000:.0f} ms", f"min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}"),
            ("RSS of the process tree, idle", f"{rss / 1024:.0f} MiB", f"{len(pids)} processes"),
            ("PSS of the process tree, idle", f"{pss / 1024:.0f} MiB", ""),
            ("CPU while idle, avatar animating (10 s)", f"{cpu_share * 100:.0f} % of one core", ""),
            ("send to reply audio start (median of %d)" % len(latencies), f"{statistics.median(latencies):.0f} ms",
             f"min {min(latencies):.0f}, max {max(latencies):.0f}; target < 300 ms"),
        ]
        width = max(len(r[0]) for r in rows)
        print(f"\n{'figure'.ljust(width)}  {'value':>22}  notes")
        for name, value, note in rows:
            print(f"{name.ljust(width)}  {value:>22}  {note}")
        print(f"\nload average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    finally:
        if app is not None:
            app.stop()
        fakes.stop()
        wm.stop()
        h.clear_keychain_item()


if __name__ == "__main__":
    main()
