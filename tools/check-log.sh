#!/usr/bin/env bash
# Fails when an R CMD check log reports an ERROR or a WARNING.
set -euo pipefail
log=$1
cat "$log" | tail -n 20
if grep -E -q '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "R CMD check reported errors or warnings" >&2
  exit 1
fi
grep -q '^Status:' "$log"
