#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), builds and runs the test suites.
#
#   scripts/test.sh                 the full run: every stage of the lane `full` (what CI runs)
#   scripts/test.sh <lane|stage>... only those
#
# Lanes:
#   quick       format, build-quick, tidy-changed, page-quick, core-quick: the daily loop
#   lint        format, tidy
#   page        page-unit, page-browser, avatar-model
#   core        build-debug, core-debug
#   e2e         build-debug, e2e
#   service     build-debug, service
#   sanitizers  build-asan, core-asan, fuzz-short, build-tsan, core-tsan
#   full        format, page-unit, page-browser, avatar-model, build-debug, core-debug,
#               e2e, build-asan, core-asan, fuzz-short, build-tsan, core-tsan, tidy
#
# Stages:
#   format        clang-format check of the C++ sources
#   tidy          clang-tidy 22 over the folders scripts/tidy.py lists (sources found clean
#                 before with the same content are not checked again)
#   tidy-changed  the same over the sources that differ from main, one per changed header
#   page-quick    the page's type check and unit tests (Vitest), no bundle
#   page-unit     the page's build and unit tests
#   page-browser  the built page in headless Chromium
#   avatar-model  the default avatar generator's checks
#   build-quick   the debug tree's targets that core-quick runs
#   core-quick    the debug tree's tests that need no private session and are not labelled
#                 slow (no window, keyring or sound; network only on loopback)
#   build-debug   the debug tree (g++)
#   core-debug    every test of the debug tree but the end-to-end suite: core, CLI, service,
#                 shell, packaging, fault and security tests
#   e2e           the real app driven like a person would, under Xvfb
#   service       the debug tree's tests labelled service
#   build-asan    the asan tree (clang 19, ASan + UBSan): tests and libFuzzer targets
#   core-asan     the tests under ASan + UBSan
#   fuzz-short    each fuzz target for 25 s in the asan tree (fuzz/run.sh)
#   build-tsan    the tsan tree: the core, the CLI and the tests labelled threads
#   core-tsan     the tests labelled threads under ThreadSanitizer
# Tests that need a display, keychain, sound or session bus run inside
# scripts/test-env.sh (private Xvfb, D-Bus, gnome-keyring, PulseAudio). README's
# development section lists the test labels the stages select by.
#
# The tests mostly wait (on windows, peers, time-outs), the builds and clang-tidy only
# compute: the build-* and tidy stages run one after another in the background at the
# lowest CPU priority, so they use what the tests leave and never slow a test's clock;
# a test stage starts once its tree is built, and clang-tidy comes after the builds. The run ends with a table of each stage's
# seconds and the total; each stage's output is in build/test-logs/<stage>.log.
#
# Environment:
#   HOSHIPAL_TEST_ONLY=...  space-separated stage names: run only these (of the lanes
#                           given; with no lane given, of every stage)
#   HOSHIPAL_TEST_SKIP=...  space-separated stage names: run all but these
#   HOSHIPAL_JOBS=N         parallel build jobs and clang-tidy processes (default: one per
#                           core, fewer when memory is short; scripts/jobs.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_stages=(format tidy tidy-changed page-quick page-unit page-browser avatar-model build-quick core-quick build-debug core-debug
  e2e service build-asan core-asan fuzz-short build-tsan core-tsan)
declare -A lanes=(
  [quick]="format build-quick tidy-changed page-quick core-quick"
  [lint]="format tidy"
  [page]="page-unit page-browser avatar-model"
  [core]="build-debug core-debug"
  [e2e]="build-debug e2e"
  [service]="build-debug service"
  [sanitizers]="build-asan core-asan fuzz-short build-tsan core-tsan"
  [full]="format page-unit page-browser avatar-model build-debug core-debug e2e build-asan core-asan fuzz-short
    build-tsan core-tsan tidy"
)

# --- which stages --------------------------------------------------------------------
declare -A wanted=()
args=("$@")
if ((${#args[@]} == 0)); then
  if [ -n "${HOSHIPAL_TEST_ONLY:-}" ]; then read -ra args <<<"$HOSHIPAL_TEST_ONLY"; else args=(full); fi
fi
for arg in "${args[@]}"; do
  case "$arg" in
    -h | --help) sed -n '2,54p' "$0"; exit 0 ;;
  esac
  if [ -n "${lanes[$arg]:-}" ]; then
    for s in ${lanes[$arg]}; do wanted[$s]=1; done
  elif [[ " ${all_stages[*]} " == *" $arg "* ]]; then
    wanted[$arg]=1
  else
    echo "test: unknown lane or stage '$arg' (lanes: ${!lanes[*]}; stages: ${all_stages[*]})" >&2
    exit 2
  fi
done
selected() {
  local name=$1
  [ -n "${wanted[$name]:-}" ] || return 1
  if [ -n "${HOSHIPAL_TEST_ONLY:-}" ] && [[ " $HOSHIPAL_TEST_ONLY " != *" $name "* ]]; then return 1; fi
  if [[ " ${HOSHIPAL_TEST_SKIP:-} " == *" $name "* ]]; then return 1; fi
  return 0
}
any=0
for s in "${all_stages[@]}"; do selected "$s" && any=1; done
((any)) || { echo "test: no stage selected (${args[*]}; HOSHIPAL_TEST_ONLY/SKIP)" >&2; exit 2; }

bash scripts/setup.sh || { echo "test: setup failed"; exit 1; }

jobs=$(scripts/jobs.sh)
# clang-tidy (scripts/tidy.py) and the fuzz runs (fuzz/run.sh) take the same number.
export HOSHIPAL_JOBS=$jobs
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
run_start=$SECONDS
results=() # "name status seconds", in the order the stages ended
failed_names=()
declare -A recorded=()

record() {
  local name=$1 status=$2 seconds=$3
  recorded[$name]=1
  results+=("$name $status $seconds")
  if [ "$status" = ok ]; then
    echo "=== $name: ok ($seconds s)"
  else
    failed_names+=("$name")
    echo "=== $name: FAILED ($seconds s; log: $logs/$name.log)"
  fi
}

# stage <name> <command...>: runs a selected stage in the foreground.
stage() {
  local name=$1
  shift
  selected "$name" || return 0
  echo "=== $name"
  local start=$SECONDS status=ok
  "$@" 2>&1 | tee "$logs/$name.log" || status=FAILED
  record "$name" "$status" $((SECONDS - start))
}

# stage_after <background stage> <name> <command...>: a stage that needs a background
# stage (its tree's build) first; it fails at once when that failed.
stage_after() {
  local before=$1 name=$2
  shift 2
  selected "$name" || return 0
  if ! await "$before"; then
    record "$name" FAILED 0
    return 0
  fi
  stage "$name" "$@"
}

# background <name> <command...>: queues a selected stage for the background chain,
# which runs its stages one after another at the lowest CPU priority once started.
chain=()
declare -A chain_command=()
background() {
  local name=$1
  shift
  selected "$name" || return 0
  chain+=("$name")
  chain_command[$name]="$*"
}
chain_pid=
start_background() {
  ((${#chain[@]})) || return 0
  # An interrupted run takes its background stages with it.
  trap 'trap - INT TERM; kill 0' INT TERM
  echo "=== in the background, one after another: ${chain[*]}"
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    for name in "${chain[@]}"; do
      start=$SECONDS
      if ${chain_command[$name]} >"$logs/$name.log" 2>&1; then status=ok; else status=FAILED; fi
      echo "$status $((SECONDS - start))" >"$logs/$name.status"
    done
  ) &
  chain_pid=$!
}

# await <name>: waits for a background stage, shows its output and records it (in the
# main shell, never in a pipeline). Fails when the stage failed; succeeds at once when it
# was not selected.
await() {
  local name=$1
  [ -n "${chain_command[$name]:-}" ] || return 0
  if [ -z "${recorded[$name]:-}" ]; then
    while [ ! -f "$logs/$name.status" ]; do
      if ! kill -0 "$chain_pid" 2>/dev/null && [ ! -f "$logs/$name.status" ]; then
        echo "FAILED 0" >"$logs/$name.status"
      fi
      sleep 1
    done
    local status seconds
    read -r status seconds <"$logs/$name.status"
    echo "=== $name (ran in the background)"
    cat "$logs/$name.log"
    record "$name" "$status" "$seconds"
  fi
  [ "$(cut -d' ' -f1 "$logs/$name.status")" = ok ] || { echo "test: $name failed"; return 1; }
}

# --- stage commands ------------------------------------------------------------------
# build <preset> [targets...]
build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null || { echo "test: configuring the $preset tree failed"; return 1; }
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
}

# ctest_session <preset> [ctest args...]: the tests inside the private session.
ctest_session() {
  local preset=$1
  shift
  scripts/test-env.sh ctest --preset "$preset" --output-on-failure "$@"
}

# Each test stage makes sure its tree is built: a no-op after the background build, the
# build itself when that was not selected. The quick tests wait mostly on time-outs and
# peers, so they run three per build job.
core_quick() {
  build debug hoshipal_quick_tests && ctest --preset debug --output-on-failure -j $((jobs * 3)) -LE 'session|slow'
}
core_debug() { build debug && ctest_session debug -LE e2e; }
e2e_suite() { build debug && ctest_session debug -L e2e; }
service_suite() { build debug && ctest_session debug -L service; }
asan_suite() { build asan && ctest_session asan -LE e2e; }

# ThreadSanitizer needs the address layout of kernels with at most 28 bits of mmap
# randomness; without randomisation it works on any kernel. setarch -R may be refused
# (some container seccomp profiles), and then the run goes ahead as it is.
tsan_suite() {
  local wrapper=()
  if setarch -R true 2>/dev/null; then wrapper=(setarch -R); fi
  # The preset builds and runs only the tests labelled threads.
  build tsan && "${wrapper[@]}" scripts/test-env.sh ctest --preset tsan --output-on-failure
}

# npm_suite <dir> <script...>
npm_suite() {
  local dir=$1
  shift
  local script
  for script in "$@"; do
    (cd "$dir" && npm run --silent "$script") || return 1
  done
}
page_quick() { (cd ui && npx --no-install tsc && npx --no-install vitest run); }
# page-unit has built the page (dist/) when both run; alone, the page tests build it.
page_browser() {
  if selected page-unit; then
    (cd ui && npx --no-install vitest run --config vitest.page.config.ts)
  else
    npm_suite ui test:page
  fi
}

# --- the run -------------------------------------------------------------------------
background build-quick build debug hoshipal_quick_tests
background build-debug build debug
background build-asan build asan
background build-tsan build tsan
# clang-tidy reads the debug tree's compile_commands.json; no target has to be built first.
background tidy-changed scripts/tidy.py --changed
background tidy scripts/tidy.py
start_background

stage format scripts/check-format.sh
stage page-quick page_quick
stage_after build-quick core-quick core_quick
stage page-unit npm_suite ui build test
stage page-browser page_browser
stage avatar-model npm_suite tools/avatar test
stage_after build-debug core-debug core_debug
stage_after build-debug e2e e2e_suite
stage_after build-debug service service_suite
stage_after build-asan core-asan asan_suite
stage_after build-asan fuzz-short fuzz/run.sh --ci
stage_after build-tsan core-tsan tsan_suite
for name in "${chain[@]}"; do await "$name" || true; done
[ -z "$chain_pid" ] || wait "$chain_pid"

# --- summary -------------------------------------------------------------------------
echo
printf '%-14s %-7s %8s\n' stage result seconds
for line in "${results[@]}"; do
  read -r name status seconds <<<"$line"
  printf '%-14s %-7s %8s\n' "$name" "$status" "$seconds"
done
printf '%-14s %-7s %8s\n' total "" $((SECONDS - run_start))
if ((${#failed_names[@]})); then
  echo "failed stages: ${failed_names[*]}"
  exit 1
fi
echo "stages: ${#results[@]} passed"
