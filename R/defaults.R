# The defaults that more than one function takes, each defined once here;
# the signatures and the documentation (inline `r VORN:::default_gamma`)
# refer to them. The package's other tuning constants stand beside the
# code they tune, once each: the default lambda2 grid
# (default_lambda2_grid, R/model.R) and the sizes from which paths are
# screened and take pattern steps (screen_min, pattern_min, R/settings.R).

# MCP concavity of vorn(), cv.vorn() and vorn_fit().
default_gamma <- 3

# The stop test of the sweeps, relative to the scale of the slopes.
default_eps <- 1e-18

# The number of values of the default lambda1 grid.
default_nlambda1 <- 100

# Values per chunk of the data pass: about 8 MB of doubles where columns
# are copied through R, and where the engine reads X in place, where a
# chunk costs no memory and is what an interrupt waits for, 2^24 values per
# thread for up to 4 threads, so that a chunk's time (and with it the share
# of starting its threads and of their idle ends) stays that of one thread.
chunk_values_copied <- 2^20
chunk_values_in_place <- 2^24
chunk_threads_max <- 4L

# The default chunk size, in columns of n samples, of a pass over `X`
# whose engine source is `src` (NULL: copied through R) on `threads`.
default_chunk_size <- function(src, n, threads) {
  values <- if (is.null(src)) chunk_values_copied else
    chunk_values_in_place * min(threads, chunk_threads_max)
  max(1, floor(values / max(n, 1)))
}
