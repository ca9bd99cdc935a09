#!/usr/bin/env bash
# Runs a command with a two-shard ClickHouse cluster for the SQL tests:
#
#   bash tools/with-clickhouse.sh COMMAND [ARG...]
#
# Two clickhouse-server processes (Debian's clickhouse-server) in a
# temporary directory, each listening on 127.0.0.1 only at free ports,
# both knowing the cluster `vorn` of the two as shards, so that a
# Distributed(vorn, ...) table on either reads both. Queries are logged
# (system.query_log) and inserts through a Distributed table are
# synchronous. The command sees VORN_CH_HOST, VORN_CH_PORT (the first
# shard, where the tests connect), VORN_CH_PORT2 (the second) and
# VORN_CH_CLUSTER. The servers are stopped and their directory removed when
# the command ends, whether it succeeds, fails or is interrupted; the exit
# status is the command's.
#
# If VORN_CH_HOST is already set, the servers are running for an outer
# command and COMMAND runs as it is.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
if [ -n "${VORN_CH_HOST:-}" ]; then
  exec "$@"
fi
server=$(command -v clickhouse-server || true)
[ -n "$server" ] ||
  { echo "$0: no ClickHouse server found (install clickhouse-server; see tools/install-deps.sh)" >&2; exit 1; }
client=$(command -v clickhouse-client || true)

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-ch.XXXXXX")
pids=()
stop_servers() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_servers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
next_port=${VORN_CH_PORT:-59001}
take_port() {
  local tries=0
  until free_port "$next_port"; do
    next_port=$((next_port + 1)); tries=$((tries + 1))
    [ "$tries" -lt 200 ] || { echo "$0: no free port" >&2; exit 1; }
  done
  port=$next_port
  next_port=$((next_port + 1))
}
declare -a tcp http inter
for i in 1 2; do
  take_port; tcp[$i]=$port
  take_port; http[$i]=$port
  take_port; inter[$i]=$port
done

# one user, without password, reachable from loopback only; one thread
# per query, so that the partial sums of a shard are merged in one order;
# the first shard is asked over the network like the second, so that its
# part of a distributed query is logged as a query of its own
cat >"$work/users.xml" <<XML
<yandex>
  <profiles><default>
    <log_queries>1</log_queries>
    <insert_distributed_sync>1</insert_distributed_sync>
    <max_threads>1</max_threads>
    <prefer_localhost_replica>0</prefer_localhost_replica>
    <max_memory_usage>2000000000</max_memory_usage>
  </default></profiles>
  <users><default>
    <password></password>
    <networks><ip>127.0.0.1</ip></networks>
    <profile>default</profile><quota>default</quota>
  </default></users>
  <quotas><default></default></quotas>
</yandex>
XML
for i in 1 2; do
  d=$work/s$i
  mkdir -p "$d/data" "$d/tmp" "$d/files"
  cat >"$d/config.xml" <<XML
<yandex>
  <logger><level>warning</level><log>$d/server.log</log><errorlog>$d/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>${tcp[$i]}</tcp_port>
  <http_port>${http[$i]}</http_port>
  <interserver_http_port>${inter[$i]}</interserver_http_port>
  <interserver_http_host>127.0.0.1</interserver_http_host>
  <path>$d/data/</path>
  <tmp_path>$d/tmp/</tmp_path>
  <user_files_path>$d/files/</user_files_path>
  <format_schema_path>$d/files/</format_schema_path>
  <users_config>$work/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>268435456</mark_cache_size>
  <uncompressed_cache_size>0</uncompressed_cache_size>
  <max_concurrent_queries>50</max_concurrent_queries>
  <remote_servers><vorn>
    <shard><replica><host>127.0.0.1</host><port>${tcp[1]}</port></replica></shard>
    <shard><replica><host>127.0.0.1</host><port>${tcp[2]}</port></replica></shard>
  </vorn></remote_servers>
  <query_log><database>system</database><table>query_log</table><flush_interval_milliseconds>1000</flush_interval_milliseconds></query_log>
</yandex>
XML
  "$server" --config-file="$d/config.xml" >"$d/stdout" 2>&1 &
  pids+=($!)
done

# up when each answers a query (at most 60 s)
for i in 1 2; do
  up=0
  for _ in $(seq 1 600); do
    if [ -n "$client" ]; then
      "$client" --host 127.0.0.1 --port "${tcp[$i]}" -q "SELECT 1" >/dev/null 2>&1 && { up=1; break; }
    elif ! free_port "${tcp[$i]}"; then
      up=1; break
    fi
    kill -0 "${pids[$((i - 1))]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$up" -ne 1 ]; then
    echo "$0: ClickHouse shard $i did not start" >&2
    cat "$work/s$i/stdout" "$work/s$i/error.log" 2>/dev/null | tail -n 30 >&2
    exit 1
  fi
done

export VORN_CH_HOST=127.0.0.1 VORN_CH_PORT=${tcp[1]} VORN_CH_PORT2=${tcp[2]} \
  VORN_CH_CLUSTER=vorn
version=$("$client" --version 2>/dev/null | grep -o '[0-9][0-9.]*[0-9]' | head -n 1 || true)
echo "== ClickHouse ${version:-(version unknown)}, two shards on 127.0.0.1:${tcp[1]} and :${tcp[2]}"
status=0
"$@" || status=$?
exit "$status"
