# Every call into compiled code, one thin wrapper per registered routine:
# ffi_<routine>() takes the routine's arguments in its order, already of
# the right types (the callers coerce and validate), and passes them on
# unchanged. Nothing else in the package calls .C or .Call.
#
# A new routine gets a wrapper here of the same shape; test-native.R holds
# every wrapper's argument count against getDLLRegisteredRoutines() of both
# libraries and finds a wrapper for every registered routine. .C checks
# the count when it is called, but .Call does not in byte-compiled code
# (the installed package's): there the routine reads whatever lies past
# the arguments it was given.
#
# The data engine's routines are called through their registered symbols
# (C_<routine>, from useDynLib(VORNengine, .fixes = "C_")), whose argument
# counts R CMD check checks too. Check takes the first library of the
# namespace for the package's own and a symbol of any other for a call into
# another package, so NAMESPACE names VORNengine first (as
# useDynLib("VORNengine"), whose quote sorts it first among roxygen's
# lines). The fit's routine is then called through the address of its
# registered symbol (C_VORN$address), which check leaves alone: a symbol of
# VORN, or its name with PACKAGE = "VORN", would read as a call into
# another package, and its name alone is looked up in VORNengine only.

# The fit (VORN.so, src/init.cpp): one call of the routine, 12 arguments.
# The result is .C's list, `beta` and `iter` named. The fits call the
# routine through ffi_engine_sweeps() below, which passes the same vectors
# without .C's copies; test-native.R holds the two to the same bits.
ffi_VORN <- function(y, x, nobs, w, mcp_weight, smooth_weight, lambda, beta,
                     gamma, dims, eps, iter) {
  .C(C_VORN$address, y, x, nobs, w, mcp_weight, smooth_weight, lambda,
     beta = beta, gamma, dims, eps, iter = iter, NAOK = TRUE)
}

# The same routine called by the data engine with the vectors in place
# (only `beta` and `iter` are copied, as the result); the list of the two.
ffi_engine_sweeps <- function(y, x, nobs, w, mcp_weight, smooth_weight,
                              lambda, beta, gamma, dims, eps, iter) {
  .Call(C_engine_sweeps, y, x, nobs, w, mcp_weight, smooth_weight, lambda,
        beta, gamma, dims, eps, iter)
}

# The data engine (VORNengine.so, src/engine/registration.cpp).
ffi_engine_result <- function(p, K, neighbour.cor, sum_columns,
                              center_columns) {
  .Call(C_engine_result, p, K, neighbour.cor, sum_columns, center_columns)
}

ffi_engine_default_names <- function(p) {
  .Call(C_engine_default_names, p)
}

ffi_engine_chunk <- function(src, samples, first, last, cor_first, threads,
                             into, shift) {
  .Call(C_engine_chunk, src, samples, first, last, cor_first, threads, into,
        shift)
}

ffi_engine_check_bed <- function(path, nrow, ncol) {
  .Call(C_engine_check_bed, path, nrow, ncol)
}

# The covariates' pass (src/engine/covariates.cpp).
ffi_engine_covariate_result <- function(p, K, q, sum_columns) {
  .Call(C_engine_covariate_result, p, K, q, sum_columns)
}

ffi_engine_covariate_chunk <- function(src, samples, z, base, first, last,
                                       threads, into, at) {
  .Call(C_engine_covariate_chunk, src, samples, z, base, first, last,
        threads, into, at)
}

# The .bim and .fam reader (src/engine/text.cpp).
ffi_engine_read_table <- function(path, ncol, keep, numeric, lazy, threads) {
  .Call(C_engine_read_table, path, ncol, keep, numeric, lazy, threads)
}

# Worker processes (src/engine/reap.cpp): their exits and SIGCHLD.
ffi_engine_reap <- function(pids, timeout, grace) {
  .Call(C_engine_reap, pids, timeout, grace)
}

ffi_engine_sigchld <- function(action) {
  .Call(C_engine_sigchld, action)
}

# Read-only tables of doubles outside R's heap (src/engine/store.cpp).
ffi_engine_store <- function(values) {
  .Call(C_engine_store, values)
}

ffi_engine_store_slab <- function(store, slab, from) {
  .Call(C_engine_store_slab, store, slab, from)
}

ffi_engine_store_free <- function(store) {
  .Call(C_engine_store_free, store)
}

# Vectors' elements outside R's heap (src/engine/registration.cpp).
ffi_engine_stash <- function(x) {
  .Call(C_engine_stash, x)
}

ffi_engine_unstash <- function(stash) {
  .Call(C_engine_unstash, stash)
}

ffi_engine_stash_free <- function(stash) {
  .Call(C_engine_stash_free, stash)
}

# The C heap's free pages given back to the system
# (src/engine/registration.cpp).
ffi_engine_trim_heap <- function() {
  .Call(C_engine_trim_heap)
}

# The fits' compiled helpers (src/fits/screen.cpp, pattern.cpp), linked into
# VORNengine and registered by its registration file.
ffi_screen_strong <- function(lin, a, b, nz, val, lambda, limit) {
  .Call(C_screen_strong, lin, a, b, nz, val, lambda, limit)
}

ffi_screen_subset <- function(y, w, lin, a, b, keep, nz, val, lambda2) {
  .Call(C_screen_subset, y, w, lin, a, b, keep, nz, val, lambda2)
}

ffi_screen_violators <- function(lin, a, b, nz, val, lambda) {
  .Call(C_screen_violators, lin, a, b, nz, val, lambda)
}

ffi_pattern_step <- function(y, w, a, b, lambda, gamma, beta) {
  .Call(C_pattern_step, y, w, a, b, lambda, gamma, beta)
}

# The lambda1 path of one lambda2 in compiled memory (src/fits/column.cpp):
# made once per path (an external pointer, or NULL without memory), one
# grid point in one or more steps, freed at the end of the path.
ffi_column_new <- function(quad, lin, excluded, tie, mcp, b, tuning) {
  .Call(C_column_new, quad, lin, excluded, tie, mcp, b, tuning)
}

ffi_column_step <- function(column, lambda) {
  .Call(C_column_step, column, lambda)
}

ffi_column_free <- function(column) {
  .Call(C_column_free, column)
}
