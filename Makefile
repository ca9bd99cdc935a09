# Development tasks. `make example` installs the package and runs the
# example analysis, with only what the package itself needs; `make test`
# runs every test: C++ unit tests, with sanitizers too, a short fuzz run,
# the testthat suite, the bit-exact tests against an -O3 -march=native
# build, the test files that reach the compiled code under
# AddressSanitizer, valgrind and R's .C bounds check, an LTO build, a
# cross-compile for Windows and 64-bit ARM, and R CMD check. The stages
# that run the testthat suite run with a PostgreSQL server on loopback
# (tools/with-postgres.sh: one server for all of `make test`);
# `duckdb-test` runs the SQL tests on DuckDB where duckdb is installed,
# `clickhouse-test` on two ClickHouse shards. The
# stages run TEST_JOBS at a time (default: the number of cores, at most 4),
# each one's output in one piece, and each one's time is printed at the
# end.

R        ?= R
RSCRIPT  ?= Rscript
BUILD    := build
VERSION  := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL  := VORN_$(VERSION).tar.gz
TEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); \
  if [ $$n -gt 4 ]; then echo 4; else echo $$n; fi)
# the longest first, so that it starts at once
STAGES   := plain-memory-test check native-sanitize-test fuzz-test asan-test \
  lto-test native-flags-test suite-test native-test cross-compile-test

.PHONY: deps example-deps install example quick test native-test native-sanitize-test fuzz-test \
  r-test native-flags-test memory-test asan-test valgrind-test bounds-test \
  plain-memory-test lto-test check duckdb-test clickhouse-test suite-test \
  bench clean tarball test-stages cross-compile-test

deps:
	bash tools/install-deps.sh

# The source tarball, with the vignette built, made once for install and
# check, and again only when a file that goes into it changes.
PKG_TARBALL := $(BUILD)/pkg/$(TARBALL)
PKG_SOURCES := $(shell find DESCRIPTION NAMESPACE LICENSE NEWS.md R src man \
  vignettes inst data tests -type f ! -name '*.o' ! -name '*.so' 2>/dev/null)

tarball: $(PKG_TARBALL)

$(PKG_TARBALL): $(PKG_SOURCES) | deps
	rm -rf $(BUILD)/pkg && mkdir -p $(BUILD)/pkg
	cd $(BUILD)/pkg && $(R) CMD build --no-manual $(CURDIR)

# Installs from the built tarball, so that the installed package has its
# vignette.
install: tarball
	$(R) CMD INSTALL --no-multiarch $(PKG_TARBALL)

# The example needs only R, a compiler and the package's Imports
# (tools/install-example-deps.sh installs what of them is missing). The
# tarball has the vignette where knitr, rmarkdown and pandoc are there.
EXAMPLE_TARBALL := $(BUILD)/example/$(TARBALL)

example-deps:
	bash tools/install-example-deps.sh

$(EXAMPLE_TARBALL): $(PKG_SOURCES) | example-deps
	rm -rf $(BUILD)/example && mkdir -p $(BUILD)/example
	@if $(RSCRIPT) -e 'quit(status = !(requireNamespace("knitr", quietly = TRUE) && requireNamespace("rmarkdown", quietly = TRUE) && rmarkdown::pandoc_available()))' >/dev/null 2>&1; then \
	  echo "cd $(BUILD)/example && $(R) CMD build --no-manual $(CURDIR)"; \
	  cd $(BUILD)/example && $(R) CMD build --no-manual $(CURDIR); \
	else \
	  echo "== knitr, rmarkdown or pandoc missing: the package is built without its vignette"; \
	  cd $(BUILD)/example && $(R) CMD build --no-manual --no-build-vignettes $(CURDIR); \
	fi

example: $(EXAMPLE_TARBALL)
	$(R) CMD INSTALL --no-multiarch $(EXAMPLE_TARBALL)
	$(RSCRIPT) inst/examples/analysis.R

WITH_PG := bash $(CURDIR)/tools/with-postgres.sh

# The inner loop: the package built without its vignette, installed into
# a library of its own, and the testthat suite on it with the SQL tests on
# SQLite only: no database server, no memory checks, no C++ tests.
# TEST_FILTER='cv|fit' runs some files only.
QUICK_LIB := $(BUILD)/quick/lib

quick:
	rm -rf $(BUILD)/quick && mkdir -p $(QUICK_LIB)
	cd $(BUILD)/quick && $(R) CMD build --no-build-vignettes --no-manual \
	  $(CURDIR) >build.log
	$(R) CMD INSTALL --no-multiarch -l $(QUICK_LIB) $(BUILD)/quick/$(TARBALL) \
	  >$(BUILD)/quick/install.log 2>&1 || { cat $(BUILD)/quick/install.log; exit 1; }
	VORN_SQL_ENGINES=sqlite R_LIBS=$(QUICK_LIB) $(RSCRIPT) tools/run-tests.R \
	  --lib=$(QUICK_LIB) $(if $(TEST_FILTER),--filter='$(TEST_FILTER)')

test: deps
	rm -f $(BUILD)/stage-times
	$(WITH_PG) $(MAKE) --no-print-directory -j$(TEST_JOBS) --output-sync=target \
	  test-stages
	@echo "== stage times (wall clock, $(TEST_JOBS) stages at a time):"
	@cat $(BUILD)/stage-times

test-stages: $(addprefix timed-,$(STAGES))

# A stage run as a make of its own, which records its time. The stages that
# use the tarball wait for it rather than build it twice at once. The stage
# leaves the parallel make's job server alone: the makes that R CMD INSTALL
# runs would warn that it is unavailable, and the LTO stage fails on any
# warning.
timed-suite-test timed-check: tarball
$(addprefix timed-,$(STAGES)): timed-%: deps
	@mkdir -p $(BUILD)
	@start=$$(date +%s); \
	  env -u MAKEFLAGS -u MFLAGS $(MAKE) --no-print-directory $* && \
	  echo "$*: $$(( $$(date +%s) - start )) s" >>$(BUILD)/stage-times

# The suite on the installed package, then its SQL tests on DuckDB: one
# stage, so that the package is installed once.
suite-test: r-test duckdb-test clickhouse-test

native-test: deps
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/native -j 4
	cd $(BUILD)/native && ctest --output-on-failure

# The C++ tests under gcc ASan + UBSan and under clang UBSan, with the fuzz
# corpus replayed under clang UBSan; then the fuzz harness under libFuzzer +
# ASan + UBSan: the corpus replayed and 60 s of fuzzing.
native-sanitize-test: deps
	bash tools/test-native-sanitizers.sh gcc-asan clang-ubsan

fuzz-test: deps
	bash tools/test-native-sanitizers.sh fuzz

r-test: install
	$(WITH_PG) $(RSCRIPT) tools/run-tests.R

# The SQL tests on DuckDB, run only where the duckdb package is installed
# (VORN_INSTALL_DUCKDB=1 make deps installs it from source).
duckdb-test: install
	@if $(RSCRIPT) -e 'quit(status = !requireNamespace("duckdb", quietly = TRUE))'; then \
	  VORN_SQL_ENGINES=duckdb $(RSCRIPT) tools/run-tests.R --filter='^(sql|errors)$$'; \
	else \
	  echo "== duckdb is not installed: the SQL tests did not run on DuckDB"; \
	fi

# The SQL tests on two ClickHouse shards behind a Distributed table
# (tools/with-clickhouse.sh); fails if the servers cannot be started.
clickhouse-test: install
	bash tools/with-clickhouse.sh env VORN_SQL_ENGINES=clickhouse \
	  $(RSCRIPT) tools/run-tests.R --filter='^(sql|errors)$$'

# Rebuilds into a private library with -O3 -march=native, where the compiler
# would fuse multiply-adds if the source allowed it, and reruns the
# bit-exact tests against that build.
native-flags-test: deps
	bash tools/test-native-flags.sh

# The test files that reach the compiled code against builds that report
# memory errors: each one fails on any report. valgrind and the bounds check
# share one build.
memory-test: asan-test plain-memory-test

asan-test: deps
	$(WITH_PG) bash tools/test-memory.sh asan

plain-memory-test: deps
	$(WITH_PG) bash tools/test-memory.sh valgrind bounds

valgrind-test: deps
	$(WITH_PG) bash tools/test-memory.sh valgrind

bounds-test: deps
	$(WITH_PG) bash tools/test-memory.sh bounds

# An install with link-time optimisation must give no warning, type
# mismatches between objects included.
lto-test: deps
	bash tools/test-lto.sh

# Every compiled file compiled and linked for Windows (x86_64-w64-mingw32,
# as Rtools builds) and aarch64-linux-gnu with Debian's cross compilers,
# through src/Makevars.win and src/Makevars; any warning fails.
cross-compile-test: deps
	bash tools/cross-compile.sh

check: tarball
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cp $(PKG_TARBALL) $(BUILD)/check/
	cd $(BUILD)/check && $(WITH_PG) env _R_CHECK_CRAN_INCOMING_=false \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
	  _R_CHECK_SYSTEM_CLOCK_=false \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	bash tools/check-log.sh $(BUILD)/check/VORN.Rcheck/00check.log

bench: install
	$(WITH_PG) $(RSCRIPT) bench/run.R

clean:
	rm -rf $(BUILD) src/*.o src/*.so src/engine/*.o src/fits/*.o
