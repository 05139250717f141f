"""Where a program's idle CPU and memory go: one run of each program on its own under a private
Xvfb with the xcompmgr compositor, and for each, after it settled: the CPU share of every
process and thread name of its tree over a window of seconds (100 % = one core), the window's
repaints per second as the X server sees them (X Damage), and the PSS of every process (anon,
file, shared memory) with its largest mappings.

Used by floor_bench.py --breakdown; the figures are one sample each, for finding the cost, not
for ratios (measure.py's alternating rounds are for those).
"""

import os
import subprocess
import threading
import time
from collections import defaultdict

TICK = os.sysconf("SC_CLK_TCK")


def tree(root):
    kids = defaultdict(list)
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    kids[int(f.read().rsplit(")", 1)[1].split()[1])].append(int(pid))
            except OSError:
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def process_name(pid):
    args = read(f"/proc/{pid}/cmdline").split("\0")
    return os.path.basename(args[0]) if args and args[0] else read(f"/proc/{pid}/comm").strip()


def thread_ticks(pids):
    """(process name, thread name) -> CPU ticks; thread names lose their trailing numbers
    (llvmpipe-0 and llvmpipe-1 count together)."""
    out = defaultdict(int)
    for p in pids:
        proc = process_name(p)
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tids:
            stat = read(f"/proc/{p}/task/{t}/stat")
            if not stat:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            name = read(f"/proc/{p}/task/{t}/comm").strip().rstrip("0123456789").rstrip("-:#")
            out[(proc, name or "?")] += int(fields[11]) + int(fields[12])
    return out


def memory(pid):
    """PSS of one process in KiB: totals from smaps_rollup, and the mappings by name."""
    totals = {}
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        key, _, rest = line.partition(":")
        if key in ("Pss", "Pss_Anon", "Pss_File", "Pss_Shmem", "Rss"):
            totals[key] = int(rest.split()[0])
    by_name = defaultdict(int)
    name = None
    for line in read(f"/proc/{pid}/smaps").splitlines():
        head = line.split(None, 5)
        if len(head) >= 5 and "-" in head[0] and ":" in head[3]:
            name = head[5].strip() if len(head) > 5 else "[anon]"
            if name.startswith("/memfd:"):
                name = "memfd:" + name[7:].split(" ")[0]
            elif "/" in name:
                name = os.path.basename(name)
        elif line.startswith("Pss:") and name is not None:
            by_name[name] += int(line.split()[1])
    return totals, by_name


class DamageCounter:
    """Repaints of one window per second (X Damage: one report per repaint, cleared after each)."""

    def __init__(self, wid, display):
        from Xlib import display as xdisplay

        self.disp = xdisplay.Display(display)
        self.disp.damage_query_version()
        self.win = self.disp.create_resource_object("window", int(wid))
        self.damage = self.win.damage_create(1)  # DamageReportNonEmpty
        self.disp.sync()
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            while self.disp.pending_events():
                if self.disp.next_event().__class__.__name__ == "DamageNotify":
                    self.count += 1
                    self.disp.damage_subtract(self.damage)
                    self.disp.flush()
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join()
        self.disp.close()


def window_of(pids, display):
    for p in pids:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p)], capture_output=True,
                             text=True, env={**os.environ, "DISPLAY": display}).stdout.split()
        if out:
            return out[0]
    return None


def run_one(name, cmd, display, settle, window, top):
    proc = subprocess.Popen(cmd, env={**os.environ, "DISPLAY": display}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        t0, wid = time.monotonic(), None
        while wid is None and time.monotonic() - t0 < 60:
            wid = window_of(tree(proc.pid), display)
            time.sleep(0.05)
        time.sleep(settle)
        damage = DamageCounter(wid, display) if wid is not None else None
        pids = tree(proc.pid)
        c0, w0 = thread_ticks(pids), time.monotonic()
        time.sleep(window)
        pids = tree(proc.pid)
        c1, seconds = thread_ticks(pids), time.monotonic() - w0
        frames = damage.count / seconds if damage is not None else float("nan")
        if damage is not None:
            damage.stop()
        mem = {p: memory(p) for p in pids}
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()

    share = {k: (c1[k] - c0.get(k, 0)) / TICK / seconds * 100 for k in c1}
    print(f"== {name}: {sum(share.values()):.0f} % CPU, {frames:.1f} repaints/s, "
          f"PSS {sum(m[0].get('Pss', 0) for m in mem.values()) / 1024:.0f} MiB")
    per_proc = defaultdict(float)
    for (proc_name, _), v in share.items():
        per_proc[proc_name] += v
    for proc_name, v in sorted(per_proc.items(), key=lambda kv: -kv[1]):
        threads = sorted(((t, s) for (pn, t), s in share.items() if pn == proc_name and s >= 0.5),
                         key=lambda kv: -kv[1])
        print(f"  CPU {v:6.1f} %  {proc_name}: " + ", ".join(f"{t} {s:.1f}" for t, s in threads))
    for p, (totals, by_name) in sorted(mem.items(), key=lambda kv: -kv[1][0].get("Pss", 0)):
        biggest = sorted(by_name.items(), key=lambda kv: -kv[1])[:top]
        print(f"  PSS {totals.get('Pss', 0) / 1024:6.1f} MiB {process_name(p)} [{p}] (anon "
              f"{totals.get('Pss_Anon', 0) / 1024:.1f}, file {totals.get('Pss_File', 0) / 1024:.1f}, shmem "
              f"{totals.get('Pss_Shmem', 0) / 1024:.1f}): "
              + ", ".join(f"{n} {v / 1024:.1f}" for n, v in biggest))


def run(programs, display, settle, window, top=6):
    """`programs`: (name, argv) pairs, each run once in turn on a fresh Xvfb with xcompmgr."""
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    comp = subprocess.Popen(["xcompmgr"], env={**os.environ, "DISPLAY": display}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        for name, cmd in programs:
            run_one(name, cmd, display, settle, window, top)
    finally:
        for p in (comp, xvfb):
            p.terminate()
            p.wait()
