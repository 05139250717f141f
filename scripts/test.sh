#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), builds everything and runs every test suite,
# one stage after another:
#   format        clang-format check of the C++ sources
#   page-unit     the page's build and unit tests (Vitest)
#   page-browser  the page in headless Chromium
#   avatar-model  the default avatar generator's checks
#   core-debug    core, CLI, shell, packaging, fault and security tests (debug build)
#   e2e           the real app driven like a person would, under Xvfb
#   fuzz-short    each fuzz target for a short bounded time (ASan + UBSan)
#   core-asan     the core, CLI and shell tests under ASan + UBSan
#   core-tsan     the core and CLI tests under ThreadSanitizer
# Window, keychain and sound tests run inside scripts/test-env.sh (private Xvfb, D-Bus,
# gnome-keyring, PulseAudio).
#
# Environment:
#   HOSHIPAL_TEST_ONLY=...  space-separated stage names: run only these
#   HOSHIPAL_TEST_SKIP=...  space-separated stage names: run all but these
#   HOSHIPAL_JOBS=N         parallel build jobs (default 2)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh || { echo "test: setup failed"; exit 1; }

jobs=${HOSHIPAL_JOBS:-2}
passed=0
failed=0
failed_names=()

stage() {
  local name=$1
  shift
  if [ -n "${HOSHIPAL_TEST_ONLY:-}" ] && [[ " $HOSHIPAL_TEST_ONLY " != *" $name "* ]]; then return 0; fi
  if [[ " ${HOSHIPAL_TEST_SKIP:-} " == *" $name "* ]]; then return 0; fi
  echo "=== $name"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failed_names+=("$name")
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
  fi
}

# cmake_suite <preset> [ctest args...]
cmake_suite() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" &&
    scripts/test-env.sh ctest --preset "$preset" --output-on-failure "$@"
}

# ThreadSanitizer needs the address layout of kernels with at most 28 bits of mmap
# randomness; without randomisation it works on any kernel. setarch -R may be refused
# (some container seccomp profiles), and then the run goes ahead as it is.
tsan_suite() {
  local wrapper=()
  if setarch -R true 2>/dev/null; then wrapper=(setarch -R); fi
  cmake --preset tsan >/dev/null &&
    cmake --build --preset tsan -j "$jobs" &&
    "${wrapper[@]}" scripts/test-env.sh ctest --preset tsan --output-on-failure "$@"
}

npm_suite() {
  local dir=$1
  shift
  [ -f "$dir/package.json" ] || return 0
  local script
  for script in "$@"; do
    (cd "$dir" && npm run --silent "$script") || return 1
  done
}

stage format scripts/check-format.sh
stage page-unit npm_suite ui build test
stage page-browser npm_suite ui test:page
stage avatar-model npm_suite tools/avatar test
stage core-debug cmake_suite debug -LE e2e
stage e2e cmake_suite debug -L e2e
stage fuzz-short fuzz/run.sh --ci
stage core-asan cmake_suite asan -LE e2e
stage core-tsan tsan_suite -LE e2e

echo
if ((failed)); then echo "failed stages: ${failed_names[*]}"; fi
echo "stages: $passed passed, $failed failed"
((failed == 0))
