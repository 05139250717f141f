#!/usr/bin/python3
"""The app against the footprint floor, side by side in one run of measure.py.

Run through bench/floor/run.sh (it builds the release app and provides the keyring, session bus
and sound of scripts/test-env.sh). The floor is the footprint folder's baseline viewer: a bare
WebKitGTK window of the app's size drawing the same default model (ui/public/ai.vrm) every
frame. It is built once into build/bench-floor/ from a copy of baseline/ (npm ci, then cc),
because the footprint folder itself may be read-only.

Each app starts signed in, as a user sees it every day: a stored account in the session's
keyring, accepted by the loopback fake proxy, with the default avatar. Every program gets its
own throw-away HOME and XDG folders. measure.py alternates the programs round by round, so
ratios from one run hold on a busy machine while the absolute figures do not.

Figures (medians of the rounds, from measure.py): time until the window exists, PSS and RSS of
the process tree, CPU share over the window (100 % = one core); then each app's ratio to the
floor. --no-compositor measures without xcompmgr (transparent pixels are then black).
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

MODEL = ROOT / "ui" / "public" / "ai.vrm"
ACCOUNT = ("acct-floor", "floor password")


def build_floor(perf, out):
    """The baseline viewer built from a copy of perf/baseline under `out`; rebuilt when it changes."""
    src = perf / "baseline"
    stamp = hashlib.sha256()
    for name in ("index.html", "package.json", "package-lock.json", "viewer.c"):
        stamp.update((src / name).read_bytes())
    stamp = stamp.hexdigest()
    viewer = out / "viewer"
    if (out / "stamp").is_file() and (out / "stamp").read_text() == stamp and viewer.is_file():
        return out
    if out.exists():
        shutil.rmtree(out)
    shutil.copytree(src, out)
    for p in out.rglob("*"):
        p.chmod(p.stat().st_mode | 0o200)
    print("floor: building the baseline viewer (npm ci, cc)", file=sys.stderr)
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=out, check=True, stdout=subprocess.DEVNULL)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(viewer), str(out / "viewer.c"), *flags], check=True)
    (out / "stamp").write_text(stamp)
    return out


def own_dirs(root, name):
    """A throw-away HOME and XDG folders for one program, as `env` assignments."""
    base = Path(root) / name
    dirs = {"HOME": base / "home", "XDG_CONFIG_HOME": base / "config", "XDG_DATA_HOME": base / "data",
            "XDG_CACHE_HOME": base / "cache"}
    for d in dirs.values():
        d.mkdir(parents=True, exist_ok=True)
    return dirs


def free_display():
    n = 120
    while Path(f"/tmp/.X11-unix/X{n}").exists() or Path(f"/tmp/.X{n}-lock").exists():
        n += 1
    return f":{n}"


def without_compositor_path(tmp):
    """A PATH holding everything measure.py runs except xcompmgr, so it starts none."""
    bindir = Path(tmp) / "bin"
    bindir.mkdir()
    for tool in ("Xvfb", "xdotool", "which"):
        found = shutil.which(tool)
        if found is None:
            sys.exit(f"floor bench: {tool} is missing")
        (bindir / tool).symlink_to(found)
    return str(bindir)


def parse_table(text):
    """measure.py's rows: name -> (window s, PSS MiB, RSS MiB, CPU %)."""
    rows = {}
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("program"):
            for row in lines[i + 1:]:
                parts = row.split()
                if len(parts) != 5 or parts[0] == "ratio":
                    break
                rows[parts[0]] = tuple(float(v) for v in parts[1:])
            break
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--perf", required=True, help="the footprint folder (measure.py, baseline/)")
    parser.add_argument("--app", action="append", required=True, metavar="[NAME=]PATH",
                        help="an app build to measure; repeat to compare builds in one run")
    parser.add_argument("--no-compositor", action="store_true")
    parser.add_argument("--breakdown", action="store_true",
                        help="instead of the rounds: each program once, CPU per process and thread, "
                             "repaints per second, PSS per process and mapping")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=8)
    parser.add_argument("--window", type=float, default=10)
    args = parser.parse_args()
    if not h.in_test_env():
        sys.exit("floor bench: run it through bench/floor/run.sh (private keyring, session bus, sound)")
    perf = Path(args.perf)
    apps = []
    for spec in args.app:
        name, _, path = spec.rpartition("=")
        name = name or ("app" if len(args.app) == 1 else Path(path).parent.name)
        if not Path(path).is_file():
            sys.exit(f"floor bench: no app at {path}")
        if name == "base" or any(n == name for n, _ in apps):
            sys.exit(f"floor bench: the name {name!r} is taken; give each build its own NAME=")
        apps.append((name, str(Path(path).resolve())))

    floor = build_floor(perf, ROOT / "build" / "bench-floor")
    tmp = Path(tempfile.mkdtemp(prefix="hoshipal-floor-"))
    logs = h.fresh_dir(ROOT / "build", "bench-floor-logs")
    fakes = h.Fakes(logs)
    try:
        fakes.call("/__accounts", {"account_id": ACCOUNT[0], "password": ACCOUNT[1]}, service="proxy")
        subprocess.run(["secret-tool", "store", "--label=hoshipal", "service", "hoshipal", "account",
                        "proxy_credentials"], input=json.dumps({"account_id": ACCOUNT[0], "password": ACCOUNT[1]}),
                       text=True, check=True)
        from e2e_test import default_config

        programs = []
        for name, path in apps:
            dirs = own_dirs(tmp, name)
            config = dirs["XDG_CONFIG_HOME"] / h.APP_ID / "config.json"
            config.parent.mkdir(parents=True)
            config.write_text(json.dumps(default_config(fakes.voicevox)))
            env = [f"{k}={v}" for k, v in dirs.items()] + [f"MIRUNEL_PROXY_URL={fakes.proxy}"]
            programs += ["--", f"{name}:", "/usr/bin/env", *env, path]
        dirs = own_dirs(tmp, "base")
        programs += ["--", "base:", "/usr/bin/env", *[f"{k}={v}" for k, v in dirs.items()],
                     str(floor / "viewer"), str(floor), str(MODEL)]

        if args.breakdown:
            import breakdown

            named, cur = [], None
            for tok in programs:
                if tok == "--":
                    cur = None
                elif cur is None:
                    cur = (tok.rstrip(":"), [])
                    named.append(cur)
                else:
                    cur[1].append(tok)
            print(f"load average {os.getloadavg()[0]:.1f} before, on {os.cpu_count()} cores")
            breakdown.run(named, free_display(), args.settle, args.window)
            print(f"load average {os.getloadavg()[0]:.1f} after")
            return
        env = dict(os.environ)
        if args.no_compositor:
            env["PATH"] = without_compositor_path(tmp)
        cmd = [sys.executable, str(perf / "measure.py"), "--rounds", str(args.rounds), "--settle",
               str(args.settle), "--window", str(args.window), "--display", free_display(), *programs]
        load_before = os.getloadavg()
        out = subprocess.run(cmd, env=env, capture_output=True, text=True)
        load_after = os.getloadavg()
        sys.stdout.write(out.stdout)
        if out.returncode != 0:
            sys.stderr.write(out.stderr)
            sys.exit(f"floor bench: measure.py failed ({out.returncode})")
        rows = parse_table(out.stdout)
        base = rows.get("base")
        if base is not None and len(apps) > 1:
            for name, _ in apps:
                r = rows.get(name)
                if r is not None:
                    print(f"ratio {name}/base: window {r[0] / base[0]:.2f}  PSS {r[1] / base[1]:.2f}  "
                          f"CPU {r[3] / max(base[3], 0.1):.2f}")
        print(f"compositor: {'none' if args.no_compositor else 'xcompmgr'}; load average "
              f"{load_before[0]:.1f} before, {load_after[0]:.1f} after, on {os.cpu_count()} cores")
    finally:
        fakes.stop()
        h.clear_keychain_item()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
