# Development tasks. `make example` installs the package and runs the example
# analysis; `make test` runs every test: C++ unit tests, the testthat suite,
# the bit-exact tests against an -O3 -march=native build, and R CMD check.

R        ?= R
RSCRIPT  ?= Rscript
BUILD    := build
VERSION  := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL  := VORN_$(VERSION).tar.gz

.PHONY: deps install example test native-test r-test native-flags-test check bench clean

deps:
	bash tools/install-deps.sh

install: deps
	$(R) CMD INSTALL --no-multiarch .

example: install
	$(RSCRIPT) inst/examples/analysis.R

test: deps native-test native-sanitize-test fuzz-test r-test native-flags-test check

native-test: deps
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/native -j 4
	cd $(BUILD)/native && ctest --output-on-failure

# The C++ tests under gcc ASan + UBSan and under clang UBSan, with the fuzz
# corpus replayed under clang UBSan; then the fuzz harness under libFuzzer +
# ASan + UBSan: the corpus replayed and 60 s of fuzzing.
.PHONY: native-sanitize-test fuzz-test
native-sanitize-test: deps
	bash tools/test-native-sanitizers.sh gcc-asan clang-ubsan

fuzz-test: deps
	bash tools/test-native-sanitizers.sh fuzz

r-test: install
	$(RSCRIPT) tools/run-tests.R

# Rebuilds into a private library with -O3 -march=native, where the compiler
# would fuse multiply-adds if the source allowed it, and reruns the
# bit-exact tests against that build.
native-flags-test: deps
	bash tools/test-native-flags.sh

check: deps
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	$(R) CMD build --no-manual --no-build-vignettes . && mv $(TARBALL) $(BUILD)/check/
	cd $(BUILD)/check && _R_CHECK_CRAN_INCOMING_=false \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false \
	  _R_CHECK_SYSTEM_CLOCK_=false \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	bash tools/check-log.sh $(BUILD)/check/VORN.Rcheck/00check.log

bench: install
	$(RSCRIPT) bench/run.R

clean:
	rm -rf $(BUILD) src/*.o src/*.so
