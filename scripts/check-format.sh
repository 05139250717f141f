#!/usr/bin/env bash
# Fails when a C++ source under core/, cli/, service/, shell/, bench/ or tests/ is not clang-formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f .clang-format ] || exit 0
mapfile -t files < <(git ls-files -- 'core/*.cpp' 'core/*.hpp' 'cli/*.cpp' 'cli/*.hpp' 'service/*.cpp' 'service/*.hpp' 'shell/*.cpp' 'shell/*.hpp' \
  'shell/*.c' 'shell/*.h' 'bench/*.cpp' 'tests/*.cpp' 'tests/*.hpp')
((${#files[@]})) || exit 0
clang-format --dry-run --Werror "${files[@]}"
