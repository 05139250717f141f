#!/usr/bin/env bash
# Runs a command inside a private desktop-like session, then tears it all down:
#   - HOME and the XDG directories point into a fresh temporary directory,
#   - a private D-Bus session bus with gnome-keyring's Secret Service, unlocked,
#   - Xvfb on a free display with the xcompmgr compositor (transparent windows),
#   - a PulseAudio server with a null sink as the default output.
# Nothing of the user's own keyring, config or display is touched.
# Usage: scripts/test-env.sh <command> [args...]
set -euo pipefail

if [ "${HOSHIPAL_TEST_ENV_INNER:-}" != 1 ]; then
  tmp=$(mktemp -d /tmp/hoshipal-test-env.XXXXXX)
  export HOSHIPAL_TEST_ENV_TMP="$tmp"
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
  export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  status=0
  HOSHIPAL_TEST_ENV_INNER=1 dbus-run-session -- "$0" "$@" || status=$?
  rm -rf "$tmp"
  exit "$status"
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pulseaudio --kill 2>/dev/null || true
}
trap cleanup EXIT

# Secret Service: the daemon reads the unlock password from stdin.
eval "$(printf 'hoshipal-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true

# Display: pick the first free number from 90 on.
if [ -z "${HOSHIPAL_TEST_NO_DISPLAY:-}" ]; then
  display=90
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=":$display"
  for _ in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.05
  done
  xcompmgr >/dev/null 2>&1 &
  pids+=($!)
fi

# Sound: a per-session PulseAudio with a null sink (no hardware here).
pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit --system=false \
  -n --load="module-null-sink sink_name=hoshipal_null" --load=module-native-protocol-unix \
  >/dev/null 2>&1 || true
pactl set-default-sink hoshipal_null >/dev/null 2>&1 || true

"$@"
