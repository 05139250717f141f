#!/usr/bin/env bash
# End-to-end benchmark: builds the release app (build/release) and measures it inside the
# private display/session/sound of scripts/test-env.sh. Extra arguments go to
# e2e_bench.py (--starts N, --messages N, --app PATH to skip the build), or with `speech`
# first, to speech_bench.py (--runs N, --app PATH).
# Usage: bench/e2e/run.sh [--starts 10] [--messages 10]
#        bench/e2e/run.sh speech [--runs 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=e2e_bench.py
if [ "${1:-}" = speech ]; then
  bench=speech_bench.py
  shift
fi
app=""
for arg in "$@"; do [ "$arg" = "--app" ] && app=given; done
if [ -z "$app" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${HOSHIPAL_JOBS:-2}" --target hoshipal >/dev/null
  set -- --app "$root/build/release/shell/hoshipal" "$@"
fi
exec "$root/scripts/test-env.sh" /usr/bin/python3 "$root/bench/e2e/$bench" "$@"
