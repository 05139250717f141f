#!/usr/bin/env bash
# Sets the machine up (scripts/setup.sh), builds the "local" configuration (the app with
# loopback defaults, and hoshipal-service), starts the service on loopback with its
# database and mail outbox under the user's data directory, then starts HoshiPal pointed
# at it. The service stops when the app exits. Arguments are passed to the app.
#
# Verification codes are not mailed: they are printed here ("outbox: code 123456 for ...")
# and kept as files in the outbox folder.
#
# The model service (optional; without it sign-up works and chats answer 503):
#   HOSHIPAL_UPSTREAM_URL          base of an OpenAI-compatible API, e.g. https://api.openai.com/v1
#   HOSHIPAL_UPSTREAM_API_KEY      its key (leave unset for a local llama.cpp or Ollama)
#   HOSHIPAL_CHAT_MODEL            e.g. gpt-4.1-mini
#   HOSHIPAL_TRANSCRIPTION_MODEL   e.g. gpt-4o-mini-transcribe
# The service reads these from its environment itself; the key never appears on a
# command line. With MIRUNEL_PROXY_URL set, the app uses that service and none is started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake --preset local >/dev/null
cmake --build --preset local -j "$(scripts/jobs.sh)"

if [ -n "${MIRUNEL_PROXY_URL:-}" ]; then
  exec build/local/shell/hoshipal "$@"
fi

data="${XDG_DATA_HOME:-$HOME/.local/share}/hoshipal-service"
mkdir -p "$data"
ready=$(mktemp)
service_pid=
stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid"
    wait "$service_pid" || true
  fi
  rm -f "$ready"
}
trap stop_service EXIT

build/local/service/app/hoshipal-service --listen 127.0.0.1:0 --database "$data/service.sqlite" \
  --mail-outbox "$data/outbox" >"$ready" &
service_pid=$!

# The first line on stdout names the address the service took.
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on \(http:\/\/.*\)$/\1/p' "$ready")
  [ -n "$url" ] && break
  kill -0 "$service_pid" 2>/dev/null || { echo "run: hoshipal-service did not start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "run: hoshipal-service did not report its address" >&2; exit 1; }
echo "run: hoshipal-service at $url (database and outbox in $data)"
if [ -z "${HOSHIPAL_UPSTREAM_URL:-}" ]; then
  echo "run: no HOSHIPAL_UPSTREAM_URL set: you can sign up, but chats will answer 503 (see README)"
fi

MIRUNEL_PROXY_URL="$url" build/local/shell/hoshipal "$@"
