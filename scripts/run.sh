#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), builds the release configuration and starts
# HoshiPal. Arguments are passed to the app.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${HOSHIPAL_JOBS:-2}"
exec build/release/shell/hoshipal "$@"
