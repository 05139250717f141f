#!/usr/bin/env bash
# The app against the footprint floor (a bare WebKitGTK window drawing the same model every
# frame), side by side in one run of the footprint folder's measure.py. Builds the release app
# (build/release) unless --app is given, then measures inside the private session of
# scripts/test-env.sh (keyring with a stored account, loopback fakes, sound).
# Usage: bench/floor/run.sh --perf DIR [--app [NAME=]PATH]... [--no-compositor]
#                           [--rounds 3 --settle 8 --window 10]
#        (or HOSHIPAL_PERF_DIR=DIR instead of --perf; several --app compare builds in one run)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
perf="${HOSHIPAL_PERF_DIR:-}"
apps=()
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --perf) perf="${2:-}"; shift 2 ;;
    --app) apps+=(--app "${2:-}"); shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if [ -z "$perf" ] || [ ! -f "$perf/measure.py" ] || [ ! -f "$perf/baseline/viewer.c" ]; then
  echo "bench/floor: name the footprint folder (the one holding measure.py and baseline/)" >&2
  echo "  with --perf DIR or HOSHIPAL_PERF_DIR=DIR${perf:+ (\"$perf\" has no measure.py or baseline/viewer.c)}" >&2
  exit 2
fi
if [ ${#apps[@]} -eq 0 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${HOSHIPAL_JOBS:-2}" --target hoshipal >/dev/null
  apps=(--app "app=$root/build/release/shell/hoshipal")
fi
exec "$root/scripts/test-env.sh" /usr/bin/python3 "$root/bench/floor/floor_bench.py" \
  --perf "$(cd "$perf" && pwd)" "${apps[@]}" ${args[@]+"${args[@]}"}
