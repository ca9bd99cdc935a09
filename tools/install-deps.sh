#!/usr/bin/env bash
# Installs what building, testing and checking VORN needs, skipping what is
# already there: Debian packages for the C++ tests, R CMD check and the
# PostgreSQL server of the SQL tests, and the R packages listed in
# DESCRIPTION's Suggests (from Debian where it has them, else from CRAN).
#
# DuckDB is installed only with VORN_INSTALL_DUCKDB=1: built from source it
# takes longer than the rest of CI together (see README.md), and its tests
# run in `make duckdb-test` whenever it is installed.
set -euo pipefail

debs=(make cmake g++ r-base-dev libgtest-dev libbenchmark-dev pandoc qpdf
      tidy r-cran-testthat r-cran-matrix r-cran-dbi r-cran-rsqlite
      r-cran-bigmemory)
# progress bars (an Import)
debs+=(r-cran-cli)
# the interrupt tests signal a child R process
debs+=(r-cran-processx)
# the vignette: knitr and rmarkdown (with pandoc above)
debs+=(r-cran-knitr r-cran-rmarkdown)
# real genotypes for the tests of rare variants and ties (for.exercise)
debs+=(r-bioc-snpstats)
# sanitizer builds, the fuzz harness and the memory checks
debs+=(clang-14 libclang-rt-14-dev valgrind)
# the cross-compile stage: Windows (Rtools' target) and 64-bit ARM Linux
debs+=(g++-mingw-w64-x86-64 g++-aarch64-linux-gnu)
# the SQL tests: a PostgreSQL server (started by tools/with-postgres.sh),
# libpq for RPostgres, and the older driver RPostgreSQL
debs+=(postgresql libpq-dev r-cran-rpostgresql)
# and two ClickHouse servers as shards (tools/with-clickhouse.sh)
debs+=(clickhouse-server clickhouse-client)
missing=()
for d in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$d")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "missing Debian packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
fi

# R packages that Debian does not ship, from CRAN (source): RPostgres for
# the SQL tests on a PostgreSQL server; genio (an independent reader and
# writer of PLINK files for the data engine's tests; about 30 s to build);
# pgenlibr (PLINK 2's own reader, for .pgen files; about 40 s to build);
# RClickhouse, the driver of the ClickHouse tests (with the packages it
# needs, about 80 s to build here); duckdb only on request, since its
# build takes about 50 minutes on two cores.
cran=(RPostgres genio pgenlibr RClickhouse)
[ "${VORN_INSTALL_DUCKDB:-0}" = 1 ] && cran+=(duckdb)
for p in "${cran[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
      # the CRAN mirror configured in R's site profile
      Rscript -e "install.packages('$p', lib = .Library.site[1])"
      Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" ||
        { echo "could not install the R package $p" >&2; exit 1; }
    else
      echo "missing R package (install it as root): $p" >&2
      exit 1
    fi
  fi
done
