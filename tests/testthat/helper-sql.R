# The fold of each sample id under the rule of vorn_stats_sql(), computed
# in R: (a * b) %% M is formed from 16-bit halves of b so that every
# intermediate value is exact in double precision.
sql_fold <- function(sample, nfolds, seed) {
  k <- as.double(VORN:::sql_fold_constants(seed))
  M <- k[1L]
  mulmod <- function(a, b) {
    hi <- b %/% 65536
    lo <- b %% 65536
    ((a * hi) %% M * 65536 + a * lo) %% M
  }
  s <- as.double(sample) %% M
  as.integer(((mulmod(s, k[2L]) + k[3L]) %% M) %% nfolds + 1)
}
