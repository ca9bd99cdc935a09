#!/usr/bin/env bash
# What `make example` needs, and nothing of the test stack: R with its
# development files, a C++ compiler, and the R packages in DESCRIPTION's
# Imports. Only what is missing is installed: Debian packages as root
# where apt-get exists, else the R packages from CRAN into the first
# library R can write to (R_LIBS names a private one), from the mirror set
# in R's options. Without root, a
# missing R or compiler is reported, not installed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}

can_apt() { [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; }
apt_install() {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

if ! command -v "$RSCRIPT" >/dev/null; then
  if can_apt; then
    apt_install r-base-dev
  else
    echo "R is not installed (Rscript not found): install R first" >&2
    exit 1
  fi
fi

# the compiler R builds packages with
cxx=$("$R" CMD config CXX 2>/dev/null | awk '{print $1}')
if [ -z "$cxx" ] || ! command -v "$cxx" >/dev/null; then
  if can_apt; then
    apt_install r-base-dev g++ make
  else
    echo "no C++ compiler (R CMD config CXX: '${cxx}'): install one" \
      "(g++ or clang; Rtools on Windows, the Xcode command line tools on" \
      "macOS)" >&2
    exit 1
  fi
fi

# the Imports that are not part of R itself
imports=$("$RSCRIPT" -e '
  d <- read.dcf(file.path(commandArgs(TRUE)[1], "DESCRIPTION"), "Imports")
  p <- trimws(sub("\\(.*", "", strsplit(d, ",")[[1]]))
  base <- rownames(installed.packages(priority = "base"))
  cat(setdiff(p[nzchar(p)], base))' "$root")
missing=()
for p in $imports; do
  "$RSCRIPT" -e "quit(status = !requireNamespace('$p', quietly = TRUE))" \
    >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  debs=()
  for p in "${missing[@]}"; do
    debs+=("r-cran-$(echo "$p" | tr 'A-Z' 'a-z')")
  done
  if can_apt && apt-cache show "${debs[@]}" >/dev/null 2>&1; then
    apt_install "${debs[@]}"
  else
    # from the CRAN mirror set in R's options (repos)
    "$RSCRIPT" -e '
      repos <- getOption("repos")
      if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@"))
        stop("no CRAN mirror is set: set options(repos = ...) in ~/.Rprofile, ",
             "or install these packages from R: ",
             paste(commandArgs(TRUE), collapse = ", "), call. = FALSE)
      install.packages(commandArgs(TRUE), repos = repos)' "${missing[@]}"
  fi
  for p in "${missing[@]}"; do
    "$RSCRIPT" -e "quit(status = !requireNamespace('$p', quietly = TRUE))" ||
      { echo "could not install the R package $p" >&2; exit 1; }
  done
fi
