# Development tasks. `make example` installs the package and runs the example
# analysis; `make test` runs every test: C++ unit tests, with sanitizers
# too, a short fuzz run, the testthat suite, the bit-exact tests against an
# -O3 -march=native build, the testthat suite under AddressSanitizer,
# valgrind and R's .C bounds check, an LTO build, and R CMD check. The
# stages that run the testthat suite run with a PostgreSQL server on
# loopback (tools/with-postgres.sh: one server for all of `make test`);
# `duckdb-test` runs the SQL tests on DuckDB where duckdb is installed.

R        ?= R
RSCRIPT  ?= Rscript
BUILD    := build
VERSION  := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL  := VORN_$(VERSION).tar.gz

.PHONY: deps install example test native-test native-sanitize-test fuzz-test \
  r-test native-flags-test memory-test asan-test valgrind-test bounds-test \
  lto-test check duckdb-test bench clean

deps:
	bash tools/install-deps.sh

# Installs from the built tarball, so that the installed package has its
# vignette.
install: deps
	mkdir -p $(BUILD)/pkg
	$(R) CMD build --no-manual . && mv $(TARBALL) $(BUILD)/pkg/
	$(R) CMD INSTALL --no-multiarch $(BUILD)/pkg/$(TARBALL)

example: install
	$(RSCRIPT) inst/examples/analysis.R

WITH_PG := bash $(CURDIR)/tools/with-postgres.sh

test: deps
	$(WITH_PG) $(MAKE) native-test native-sanitize-test fuzz-test r-test \
	  native-flags-test memory-test lto-test check duckdb-test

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

# Rebuilds into a private library with -O3 -march=native, where the compiler
# would fuse multiply-adds if the source allowed it, and reruns the
# bit-exact tests against that build.
native-flags-test: deps
	bash tools/test-native-flags.sh

# The testthat suite against builds that report memory errors: each one
# fails on any report.
memory-test: asan-test valgrind-test bounds-test

asan-test: deps
	$(WITH_PG) bash tools/test-memory.sh asan

valgrind-test: deps
	$(WITH_PG) bash tools/test-memory.sh valgrind

bounds-test: deps
	$(WITH_PG) bash tools/test-memory.sh bounds

# An install with link-time optimisation must give no warning, type
# mismatches between objects included.
lto-test: deps
	bash tools/test-lto.sh

check: deps
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	$(R) CMD build --no-manual . && mv $(TARBALL) $(BUILD)/check/
	cd $(BUILD)/check && $(WITH_PG) env _R_CHECK_CRAN_INCOMING_=false \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
	  _R_CHECK_SYSTEM_CLOCK_=false \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	bash tools/check-log.sh $(BUILD)/check/VORN.Rcheck/00check.log

bench: install
	$(WITH_PG) $(RSCRIPT) bench/run.R

clean:
	rm -rf $(BUILD) src/*.o src/*.so
