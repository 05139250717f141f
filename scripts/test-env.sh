#!/usr/bin/env bash
# Runs a command inside a private desktop-like session, then tears it all down:
#   - HOME and the XDG directories point into a fresh temporary directory,
#   - a private D-Bus session bus with gnome-keyring's Secret Service, unlocked,
#   - Xvfb on a display number the server picks itself (-displayfd, so two sessions
#     started at once never race for one), with the xcompmgr compositor,
#   - a PulseAudio server with a null sink as the default output.
# Nothing of the user's own keyring, config, display or sound is touched. Inside, the
# variable HOSHIPAL_TEST_ENV_INNER=1 tells tests that the session is the private one;
# tests that need it skip without it (tests/support/session.hpp, session.py).
# A part of the session that does not start stops the run with an error.
# Usage: scripts/test-env.sh <command> [args...]
set -euo pipefail

fail() {
  echo "test-env: $*" >&2
  exit 1
}

if [ "${HOSHIPAL_TEST_ENV_INNER:-}" != 1 ]; then
  (($#)) || fail "usage: scripts/test-env.sh <command> [args...]"
  for tool in dbus-run-session gnome-keyring-daemon Xvfb xcompmgr xdpyinfo pulseaudio pactl; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
  done
  tmp=$(mktemp -d /tmp/hoshipal-test-env.XXXXXX)
  export HOSHIPAL_TEST_ENV_TMP="$tmp"
  export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share"
  export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # Nothing of the caller's session may leak in: the private bus, display and sound
  # server replace these below.
  unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS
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
keyring=$(printf 'hoshipal-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) ||
  fail "gnome-keyring-daemon did not start"
eval "$keyring"
export GNOME_KEYRING_CONTROL

# Display: Xvfb writes the number it took to the file once it accepts connections.
display_file="$HOSHIPAL_TEST_ENV_TMP/display"
: >"$display_file"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >"$HOSHIPAL_TEST_ENV_TMP/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q '^[0-9][0-9]*$' "$display_file" && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.05
done
grep -q '^[0-9][0-9]*$' "$display_file" || fail "Xvfb did not start: $(tail -3 "$HOSHIPAL_TEST_ENV_TMP/xvfb.log")"
export DISPLAY=":$(head -1 "$display_file")"
xdpyinfo >/dev/null 2>&1 || fail "Xvfb on $DISPLAY does not answer"
xcompmgr >/dev/null 2>&1 &
pids+=($!)
sleep 0.1
kill -0 "${pids[-1]}" 2>/dev/null || fail "xcompmgr did not start on $DISPLAY"

# Sound: a per-session PulseAudio with a null sink (no hardware here).
pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit --system=false \
  -n --load="module-null-sink sink_name=hoshipal_null" --load=module-native-protocol-unix \
  >/dev/null 2>&1 || fail "pulseaudio did not start"
pactl set-default-sink hoshipal_null >/dev/null 2>&1 || fail "pulseaudio has no null sink"

"$@"
