#!/usr/bin/env bash
# Prints the number of parallel build jobs for this machine: HOSHIPAL_JOBS when set,
# otherwise one per core this process may run on (nproc follows taskset), at most one per
# 2 GiB of available memory (a clang job of the asan tree over a batch of test files takes
# more than 1 GiB), and at least one.
set -euo pipefail
if [ -n "${HOSHIPAL_JOBS:-}" ]; then
  echo "$HOSHIPAL_JOBS"
  exit 0
fi
cores=$(nproc)
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
by_memory=$((${available_kib:-0} / (2 * 1024 * 1024)))
jobs=$((cores < by_memory ? cores : by_memory))
echo $((jobs < 1 ? 1 : jobs))
