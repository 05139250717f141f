#!/usr/bin/env bash
# Runs a command beside a throw-away PostgreSQL cluster:
#
#   tests/support/scratch_postgres.sh COMMAND [ARGS...]
#
# The cluster lives in a temporary folder, listens only on a Unix socket there (no TCP
# port), trusts local connections, and is stopped and removed when the command ends,
# however it ends. The command sees:
#   HOSHIPAL_TEST_POSTGRES_HOST  the socket folder: postgresql://postgres@/DB?host=THAT
#   HOSHIPAL_TEST_POSTGRES_CTL   a program taking `stop` or `start`, for tests of a server
#                                that goes away and comes back
# Without a PostgreSQL server installed the command runs without them (its PostgreSQL
# tests skip) after a line saying so. The server refuses to run as root: run as root,
# the cluster's programs run as the user postgres (runuser), which owns the folder.
# The command's exit status is the script's.
set -uo pipefail
(($#)) || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

bindir=${HOSHIPAL_POSTGRES_BINDIR:-}
if [ -z "$bindir" ]; then
  for candidate in /usr/lib/postgresql/*/bin; do
    [ -x "$candidate/initdb" ] && bindir=$candidate
  done
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
  echo "scratch_postgres: no PostgreSQL server (initdb, pg_ctl) installed; PostgreSQL tests are skipped" >&2
  exec "$@"
fi

as_owner=()
if [ "$(id -u)" = 0 ]; then
  id postgres >/dev/null 2>&1 || { echo "scratch_postgres: running as root needs the user postgres" >&2; exit 1; }
  as_owner=(runuser -u postgres --)
fi

# /tmp, not $TMPDIR: the user postgres must reach the folder, and a socket path is short.
folder=$(mktemp -d /tmp/hoshipal-pg.XXXXXX) || exit 1
data=$folder/data
log=$folder/server.log
started=""

finish() {
  if [ -n "$started" ] && [ -f "$data/postmaster.pid" ]; then
    "${as_owner[@]}" "$bindir/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1
  fi
  rm -rf "$folder"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ ${#as_owner[@]} -eq 0 ] || chown postgres: "$folder"
chmod 700 "$folder"

# Durability is of no use to a cluster that is deleted afterwards: no fsync, and small.
server_options="-c listen_addresses='' -c unix_socket_directories='$folder' -c fsync=off \
-c synchronous_commit=off -c full_page_writes=off -c max_connections=60 -c shared_buffers=16MB"
if ! "${as_owner[@]}" "$bindir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
  --no-sync >"$folder/initdb.log" 2>&1; then
  echo "scratch_postgres: initdb failed:" >&2
  cat "$folder/initdb.log" >&2
  exit 1
fi
ctl="$folder/ctl"
cat >"$ctl" <<EOF
#!/bin/sh
# $0's cluster: \`ctl stop\` (fast: sessions are ended) or \`ctl start\`.
case "\$1" in
  stop) exec ${as_owner[*]} "$bindir/pg_ctl" -D "$data" -m fast -w stop ;;
  start) exec ${as_owner[*]} "$bindir/pg_ctl" -D "$data" -l "$log" -w -o "$server_options" start ;;
  *) echo "usage: \$0 stop|start" >&2; exit 2 ;;
esac
EOF
chmod 755 "$ctl"
started=yes
if ! "$ctl" start >/dev/null; then
  echo "scratch_postgres: the server did not start:" >&2
  cat "$log" >&2
  exit 1
fi

export HOSHIPAL_TEST_POSTGRES_HOST=$folder
export HOSHIPAL_TEST_POSTGRES_CTL=$ctl
"$@"
