#!/usr/bin/env bash
# hoshipal-service benchmarks: builds the release service (the `bench` preset) and runs
# service_bench.py against a fake upstream on loopback. Extra arguments go to
# service_bench.py (--latency-chats N, --in-flight N, --cpu-chats N, --threads N,
# --service PATH to skip the build, --service-cpus LIST and --client-cpus LIST to pin the
# service and its database apart from the client and the fake upstream). With --stores it compares SQLite, PostgreSQL and two
# instances on one PostgreSQL database, beside a scratch cluster
# (tests/support/scratch_postgres.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
given=""
for arg in "$@"; do [ "$arg" = "--service" ] && given=yes; done
if [ -z "$given" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "${HOSHIPAL_JOBS:-2}" --target hoshipal-service >/dev/null
  set -- --service "$root/build/bench/service/app/hoshipal-service" "$@"
fi
wrapper=()
for arg in "$@"; do [ "$arg" = "--stores" ] && wrapper=("$root/tests/support/scratch_postgres.sh"); done
exec "${wrapper[@]}" python3 "$root/bench/service/service_bench.py" "$@"
