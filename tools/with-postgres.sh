#!/usr/bin/env bash
# Runs a command with a PostgreSQL server for the SQL tests:
#
#   bash tools/with-postgres.sh COMMAND [ARG...]
#
# A fresh cluster in a temporary directory, listening on 127.0.0.1 only at
# a free port, with a database and two roles:
#   vorn_owner   owns the database and writes the test tables;
#   vorn_reader  may log in and nothing else: the tests grant it SELECT on
#                single columns, to show that only the columns used are read.
# The command sees the settings in VORN_PG_HOST, VORN_PG_PORT,
# VORN_PG_DBNAME, VORN_PG_USER and VORN_PG_READER (no passwords: trust on
# loopback, for these roles only). The server is stopped and its directory
# removed when the command ends, whether it succeeds, fails or is
# interrupted; the exit status is the command's.
#
# If VORN_PG_HOST is already set, a server is running for an outer command
# and COMMAND runs as it is, so nested make targets share one server.
#
# Environment: PG_BIN, the directory of initdb, pg_ctl and psql (default:
# the newest under /usr/lib/postgresql); VORN_PG_PORT, the port to try
# first (default 55432).
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
if [ -n "${VORN_PG_HOST:-}" ]; then
  exec "$@"
fi

if [ -z "${PG_BIN:-}" ]; then
  PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
[ -x "${PG_BIN:-}/initdb" ] ||
  { echo "$0: no PostgreSQL server found (install postgresql; see tools/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-pg.XXXXXX")
data=$work/data
# initdb and the server refuse to run as root: run them as the postgres
# user when we are root.
as_server=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 ||
    { echo "$0: running as root, but there is no postgres user" >&2; exit 1; }
  chown postgres "$work"
  as_server=(runuser -u postgres --)
fi
super=$("${as_server[@]}" id -un)

stopped=0
stop_server() {
  if [ "$stopped" -eq 0 ] && [ -f "$data/postmaster.pid" ]; then
    "${as_server[@]}" "$PG_BIN/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  stopped=1
  rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"${as_server[@]}" "$PG_BIN/initdb" -D "$data" -A trust -U "$super" \
  --no-sync -E UTF8 --locale=C >"$work/initdb.log" 2>&1 ||
  { cat "$work/initdb.log" >&2; exit 1; }

# The first free port from VORN_PG_PORT on; another server may be running
# on this machine.
port=${VORN_PG_PORT:-55432}
free_port() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
tries=0
until free_port "$port"; do
  port=$((port + 1)); tries=$((tries + 1))
  [ "$tries" -lt 100 ] || { echo "$0: no free port" >&2; exit 1; }
done

# Loopback only; the socket directory is the private work directory.
"${as_server[@]}" "$PG_BIN/pg_ctl" -D "$data" -w -t 60 -l "$work/server.log" \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $work -c fsync=off -c full_page_writes=off -c synchronous_commit=off" \
  start >/dev/null ||
  { cat "$work/server.log" >&2; exit 1; }

psql_super() {
  "${as_server[@]}" "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 \
    -p "$port" -U "$super" -d postgres "$@"
}
psql_super <<'SQL'
CREATE ROLE vorn_owner LOGIN;
CREATE ROLE vorn_reader LOGIN NOINHERIT;
CREATE DATABASE vorn_test OWNER vorn_owner;
REVOKE ALL ON DATABASE vorn_test FROM PUBLIC;
GRANT CONNECT ON DATABASE vorn_test TO vorn_reader;
SQL
"${as_server[@]}" "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 \
  -p "$port" -U vorn_owner -d vorn_test \
  -c "REVOKE CREATE ON SCHEMA public FROM PUBLIC;" \
  -c "GRANT USAGE ON SCHEMA public TO vorn_reader;"

export VORN_PG_HOST=127.0.0.1 VORN_PG_PORT=$port VORN_PG_DBNAME=vorn_test \
  VORN_PG_USER=vorn_owner VORN_PG_READER=vorn_reader
echo "== PostgreSQL $("$PG_BIN/postgres" -V | awk '{print $3}') on 127.0.0.1:$port (database vorn_test)"
status=0
"$@" || status=$?
exit "$status"
