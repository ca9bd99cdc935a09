#!/usr/bin/env bash
# Runs a command while other R sessions put the machine under memory and
# I/O pressure, the conditions under which timing-dependent faults of the
# test suite show up, then stops the load and exits with the command's
# status:
#
#   bash tools/under-load.sh COMMAND [ARG...]
#   bash tools/under-load.sh Rscript tools/run-tests.R
#
# Each of LOAD_WORKERS R sessions (default 6) repeatedly allocates and fills
# a vector of LOAD_MB megabytes (default 1200), writes it to a file of its
# own, reads it back and deletes the file, so that each holds about LOAD_MB
# (freed before the next is allocated) and the page cache is churned. The
# load is bounded: it refuses to start if the workers could take more than
# half of the memory now available, every worker stops by itself after
# LOAD_SECONDS (default 3600), and all of them are stopped when the
# command ends, fails or is interrupted. LOAD_DIR (default TMPDIR or /tmp)
# holds the files.
#
# A line "load: N cycles" at the end says how many write-read cycles the
# workers completed, so that a run can show that the load was there.
set -euo pipefail

[ $# -gt 0 ] || { sed -n '2,21p' "$0" >&2; exit 2; }
workers=${LOAD_WORKERS:-6}
mb=${LOAD_MB:-1200}
seconds=${LOAD_SECONDS:-3600}
RSCRIPT=${RSCRIPT:-Rscript}

avail_mb=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' /proc/meminfo)
need_mb=$((workers * mb * 5 / 4))
if [ "$need_mb" -gt $((avail_mb / 2)) ]; then
  echo "under-load: $workers workers of ${mb} MB need up to $need_mb MB," \
       "more than half of the $avail_mb MB available" >&2
  exit 2
fi

dir=$(mktemp -d "${LOAD_DIR:-${TMPDIR:-/tmp}}/vorn-load.XXXXXX")
pids=()
stop_load() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  cycles=$(cat "$dir"/cycles-* 2>/dev/null | awk '{n += $1} END {print n + 0}')
  echo "load: $cycles cycles of $workers workers x ${mb} MB" >&2
  rm -rf "$dir"
}
trap stop_load EXIT
trap 'exit 130' INT TERM

worker='
args <- commandArgs(TRUE)
n <- as.numeric(args[2]) * 2^20 / 8
deadline <- Sys.time() + as.numeric(args[3])
file <- file.path(args[1], paste0("block-", args[4]))
count <- file.path(args[1], paste0("cycles-", args[4]))
cycles <- 0
while (Sys.time() < deadline) {
  x <- runif(n)
  writeBin(x, file)
  rm(x)
  invisible(gc())
  y <- readBin(file, "double", n = n)
  rm(y)
  invisible(gc())
  unlink(file)
  cycles <- cycles + 1
  writeLines(format(cycles), count)
}
'
for i in $(seq "$workers"); do
  "$RSCRIPT" -e "$worker" "$dir" "$mb" "$seconds" "$i" >/dev/null 2>&1 &
  pids+=("$!")
done
echo "under-load: $workers workers of ${mb} MB, at most ${seconds} s," \
     "in $dir" >&2

status=0
"$@" || status=$?
exit "$status"
