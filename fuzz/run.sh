#!/usr/bin/env bash
# Builds the libFuzzer targets (in the `asan` tree: clang 19, ASan + UBSan; see
# fuzz/CMakeLists.txt) and runs each for a bounded time, as many at once as there are
# build jobs (HOSHIPAL_JOBS; by default one per core, scripts/jobs.sh).
#
#   fuzz/run.sh                  every target for 300 s (the long run)
#   fuzz/run.sh --ci             every target for 25 s (what CI runs)
#   fuzz/run.sh --seconds 60 config_decode keychain_record
#
# Each target starts from its committed seeds (fuzz/corpus/<target>) and regression
# inputs (fuzz/regressions/<target>) plus what earlier runs found (kept in
# build/fuzz/work/<target>, never written back to the seeds). A crash, a broken
# property (FUZZ_CHECK), a leak, an input that runs longer than 30 s or more than
# 2 GiB of memory fails the target; its input lands in build/fuzz/artifacts/<target>/.
# Reproduce with: build/asan/fuzz/<target>_fuzz <that file>. Turn each one into a
# regression input (fuzz/regressions/<target>/<name>) next to the fix.
#
# Exit status: 0 when every target ran its time without a failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=300
targets=()
while (($#)); do
  case "$1" in
    --ci) seconds=25 ;;
    --seconds) seconds=$2; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

jobs=$(scripts/jobs.sh)
cmake --preset asan >/dev/null || { echo "fuzz: configure failed"; exit 1; }
cmake --build --preset fuzz -j "$jobs" || { echo "fuzz: build failed"; exit 1; }

bin=build/asan/fuzz
if ((${#targets[@]} == 0)); then
  for program in "$bin"/*_fuzz; do targets+=("$(basename "$program" _fuzz)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p build/fuzz

# fuzz_one <target>: fuzzes one target; its summary line goes to build/fuzz/<target>.summary.
fuzz_one() {
  local target=$1
  local program=$bin/${target}_fuzz
  local summary=build/fuzz/$target.summary
  rm -f "$summary"
  if [ ! -x "$program" ]; then
    echo "fuzz: no target $target" | tee "$summary"
    return 1
  fi
  local work=build/fuzz/work/$target
  local artifacts=build/fuzz/artifacts/$target
  mkdir -p "$work" "$artifacts"
  local inputs=("$work" "fuzz/corpus/$target")
  [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
  local log=build/fuzz/$target.log
  echo "=== $target ($seconds s)"
  # The seeds and regression inputs first: each must pass before new ones are made.
  "$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "${inputs[@]}" >"$log" 2>&1
  local status=$?
  local runs rate features corpus line
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  features=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(grep -oE 'corp: [0-9]+/[0-9]+[bKM]b?' "$log" | tail -1 | cut -d' ' -f2)
  line=$(printf '%-20s %9s runs %6s/s  %6s features  corpus %s' "$target" "${runs:-?}" "${rate:-?}" \
    "${features:-?}" "${corpus:-?}")
  if ((status != 0)); then
    line="$line  FAILED"
    { grep -E 'property failed|ERROR:|SUMMARY|Test unit written' "$log" | head -8
      echo "    full log: $log"; } >&2
  fi
  echo "$line" >"$summary"
  return "$status"
}

# Each target is one process on one core: as many at once as there are jobs.
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait
failed=()
for target in "${targets[@]}"; do
  summary=build/fuzz/$target.summary
  if [ ! -f "$summary" ] || grep -q 'FAILED\|^fuzz: no target' "$summary"; then failed+=("$target"); fi
done

echo
for target in "${targets[@]}"; do cat "build/fuzz/$target.summary" 2>/dev/null || echo "$target: no result"; done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, $seconds s each, no failures"
