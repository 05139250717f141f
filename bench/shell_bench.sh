#!/usr/bin/env bash
# Desktop shell benchmark, under the private Xvfb session of scripts/test-env.sh:
#   - process start to page loaded: `hoshipal` with HOSHIPAL_REPORT_READY=1, median of 10
#     starts (after one warm-up start that creates the configuration and database);
#   - resident (RSS) and proportional (PSS) memory of the whole process tree (the app
#     and its WebKit processes) once idle after the page loaded;
#   - IPC round trip through the real bridge (shell_harness, the same shell with the
#     test page): a small command, sync and async, and a 5 MB argument echoed back.
# Targets: start under 1 s, PSS under 250 MiB with the placeholder page, small round
# trip under 1 ms, 5 MB round trip under 150 ms.
#
# Usage: bench/shell_bench.sh [build dir]   (default build/shell-bench, configured here
# as Release with tests on, since shell_harness is a test program)
# Environment: HOSHIPAL_PAGE=placeholder|ui (default placeholder), HOSHIPAL_JOBS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/shell-bench}
page=${HOSHIPAL_PAGE:-placeholder}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOSHIPAL_BUILD_TESTS=ON \
  -DHOSHIPAL_BUILD_SHELL=ON -DHOSHIPAL_PAGE="$page" >/dev/null
cmake --build "$build" -j "${HOSHIPAL_JOBS:-2}" --target hoshipal shell_harness >/dev/null

export HOSHIPAL_BENCH_APP="$build/shell/hoshipal"
export HOSHIPAL_BENCH_HARNESS="$build/shell/tests/shell_harness"
export HOSHIPAL_BENCH_PAGE="$page"
exec "$root/scripts/test-env.sh" python3 - <<'PY'
import json, os, statistics, subprocess, tempfile, time

app = os.environ["HOSHIPAL_BENCH_APP"]
harness = os.environ["HOSHIPAL_BENCH_HARNESS"]
xdg = tempfile.mkdtemp(prefix="hoshipal-bench-")
env = dict(os.environ, XDG_CONFIG_HOME=f"{xdg}/config", XDG_DATA_HOME=f"{xdg}/data",
           XDG_CACHE_HOME=f"{xdg}/cache", HOSHIPAL_REPORT_READY="1")


def start_app():
    """Starts hoshipal; answers (process, seconds until the page reported loaded)."""
    t0 = time.perf_counter()
    p = subprocess.Popen([app], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         start_new_session=True)
    for line in p.stderr:
        if b"hoshipal: page loaded" in line:
            return p, time.perf_counter() - t0
    raise SystemExit("hoshipal ended before its page loaded")


def stop(p):
    os.killpg(p.pid, 15)
    p.wait()


def tree(pid):
    out, todo = [], [pid]
    while todo:
        q = todo.pop()
        out.append(q)
        try:
            with open(f"/proc/{q}/task/{q}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def memory_kib(pid):
    rss = pss = 0
    for q in tree(pid):
        try:
            with open(f"/proc/{q}/smaps_rollup") as f:
                for line in f:
                    k, v = line.split(":", 1)
                    if k == "Rss":
                        rss += int(v.split()[0])
                    elif k == "Pss":
                        pss += int(v.split()[0])
        except OSError:
            pass
    return rss, pss


p, _ = start_app()  # warm-up: creates config, database and website data
stop(p)
starts = []
for _ in range(10):
    p, t = start_app()
    starts.append(t)
    stop(p)
print(f"start to page loaded ({os.environ['HOSHIPAL_BENCH_PAGE']} page): median {statistics.median(starts) * 1000:.0f} ms "
      f"(min {min(starts) * 1000:.0f}, max {max(starts) * 1000:.0f}; target < 1000 ms)")

p, _ = start_app()
time.sleep(5)
rss, pss = memory_kib(p.pid)
print(f"idle memory of the process tree ({len(tree(p.pid))} processes): RSS {rss / 1024:.0f} MiB, "
      f"PSS {pss / 1024:.0f} MiB (target PSS < 250 MiB)")
stop(p)

h = subprocess.Popen([harness], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, start_new_session=True)


def page(body):
    h.stdin.write((json.dumps(body) + "\n").encode())
    h.stdin.flush()
    for line in h.stdout:
        line = line.decode().rstrip("\n")
        if line.startswith("result "):
            r = json.loads(line[7:])
            if not r["ok"]:
                raise SystemExit("bench snippet failed: " + r["error"])
            return r["value"]
    raise SystemExit("harness ended")


for line in h.stdout:
    if line.strip() == b"loaded":
        break
# performance.now() is coarse in WebKit, so small calls are timed in batches of 100:
# the median over 30 batches of the mean per call.
small = page("""
  const out = {};
  for (const cmd of ["echo", "echo_async"]) {
    for (let i = 0; i < 200; ++i) await hoshipal.core.invoke(cmd, { text: "ping" });
    const batches = [];
    for (let b = 0; b < 30; ++b) {
      const t0 = performance.now();
      for (let i = 0; i < 100; ++i) await hoshipal.core.invoke(cmd, { text: "ping" });
      batches.push((performance.now() - t0) / 100);
    }
    batches.sort((a, b) => a - b);
    out[cmd] = batches[15];
  }
  return out;""")
big = page("""
  const big = "x".repeat(5 * 1024 * 1024);
  const out = {};
  for (const cmd of ["echo", "echo_async"]) {
    const times = [];
    for (let i = 0; i < 10; ++i) {
      const t0 = performance.now();
      const back = await hoshipal.core.invoke(cmd, { text: big });
      times.push(performance.now() - t0);
      if (back.length !== big.length) throw new Error("wrong answer");
    }
    times.sort((a, b) => a - b);
    out[cmd] = (times[4] + times[5]) / 2;
  }
  return out;""")
print(f"IPC round trip, small command: sync {small['echo']:.3f} ms, async {small['echo_async']:.3f} ms "
      f"(median of batch means; target < 1 ms)")
print(f"IPC round trip, 5 MB argument echoed back: sync {big['echo']:.0f} ms, async {big['echo_async']:.0f} ms "
      f"(median of 10; target < 150 ms)")
h.stdin.close()
os.killpg(h.pid, 15)
h.wait()
PY
