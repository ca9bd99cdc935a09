#!/usr/bin/env bash
# Fails when an R CMD check log reports an ERROR, a WARNING, or a NOTE that
# is not one of the accepted NOTEs below, each of which README.md explains.
#
# Accepted NOTEs, as "check name|line of the NOTE's text" pairs: a NOTE is
# accepted when its check is listed and every non-blank line of its text
# is listed for that check. Typographic quotes in the log are read as ', so
# that logs written in a UTF-8 locale and in the C locale read alike.
#   compiled code: R_init_VORN registers the routine but leaves symbol
#   lookup by name on (it does not call R_useDynamicSymbols), so that the
#   library's exported functions stay reachable by name.
#   installed package size: the libraries' debug information under R's
#   default -g, with libs/ the only large sub-directory; its sizes vary,
#   so its lines are matched as "check|extended regular expression" pairs
#   (`patterns`).
set -euo pipefail
log=$1
accepted=$(cat <<'EOF'
compiled code|File 'VORN/libs/VORN.so':
compiled code|  Found no call to: 'R_useDynamicSymbols'
compiled code|It is good practice to register native routines and to disable symbol
compiled code|search.
compiled code|See 'Writing portable packages' in the 'Writing R Extensions' manual.
EOF
)
patterns=$(cat <<'EOF'
installed package size|^  installed size is +[0-9.]+Mb$
installed package size|^  sub-directories of 1Mb or more:$
installed package size|^    libs +[0-9.]+Mb$
EOF
)

tail -n 20 "$log"
grep -q '^Status:' "$log"
if grep -E -q '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "R CMD check reported errors or warnings" >&2
  exit 1
fi

# Each NOTE's text runs from its "* checking ... NOTE" line to the next
# line that starts with "* ".
unexpected=$(sed -e "s/‘/'/g" -e "s/’/'/g" "$log" |
  awk -v accepted="$accepted" -v patterns="$patterns" '
  BEGIN {
    n = split(accepted, lines, "\n")
    for (i = 1; i <= n; i++) {
      ok[lines[i]] = 1
      split(lines[i], parts, "|")
      check[parts[1]] = 1
    }
    m = split(patterns, plines, "\n")
    for (i = 1; i <= m; i++) {
      k = index(plines[i], "|")
      pcheck[i] = substr(plines[i], 1, k - 1)
      pre[i] = substr(plines[i], k + 1)
      check[pcheck[i]] = 1
    }
  }
  function matched(note, line,    i) {
    for (i = 1; i <= m; i++) {
      if (pcheck[i] == note && line ~ pre[i]) return 1
    }
    return 0
  }
  /^\* / {
    note = ""
    # "... NOTE", or with timings "... [12s/12s] NOTE"
    if ($0 ~ /\.\.\. (\[[^]]*\] )?NOTE$/) {
      note = $0
      sub(/^\* checking /, "", note)
      sub(/ \.\.\. (\[[^]]*\] )?NOTE$/, "", note)
      if (!(note in check)) print "NOTE (" note ")"
    }
    next
  }
  note != "" && $0 !~ /^[[:space:]]*$/ && !((note "|" $0) in ok) &&
    !matched(note, $0) {
    print "NOTE (" note "): " $0
  }
')
# Every NOTE the status line counts must have been read above.
status_notes=$(grep '^Status:' "$log" | grep -oE '[0-9]+ NOTE' | grep -oE '[0-9]+' || true)
found_notes=$(grep -cE '^\* .*\.\.\. (\[[^]]*\] )?NOTE$' "$log" || true)
if [ "${status_notes:-0}" != "$found_notes" ]; then
  echo "R CMD check counts ${status_notes:-0} NOTEs; $found_notes were read" >&2
  exit 1
fi
if [ -n "$unexpected" ]; then
  echo "R CMD check reported NOTEs that README.md does not explain:" >&2
  echo "$unexpected" >&2
  exit 1
fi
