#!/usr/bin/env bash
# End-to-end benchmark: builds the release app (build/release) and measures it inside the
# private display/session/sound of scripts/test-env.sh. Extra arguments go to
# e2e_bench.py (--starts N, --messages N, --app PATH to skip the build).
# Usage: bench/e2e/run.sh [--starts 10] [--messages 10]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
app=""
for arg in "$@"; do [ "$arg" = "--app" ] && app=given; done
if [ -z "$app" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "${HOSHIPAL_JOBS:-2}" --target hoshipal >/dev/null
  set -- --app "$root/build/release/shell/hoshipal" "$@"
fi
exec "$root/scripts/test-env.sh" /usr/bin/python3 "$root/bench/e2e/e2e_bench.py" "$@"
