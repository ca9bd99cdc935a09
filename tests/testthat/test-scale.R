# Genome-scale grids: counts of work (markers x grid points x paths) pass
# 2^31, the largest integer. Most markers here are constant, so they are
# excluded and the fits stay quick, but they count in the work.
test_that("grids of more than 2^31 marker fits run", {
  set.seed(41)
  n <- 10; p <- 2e5; q <- 20
  X <- matrix(1, n, p)
  X[, seq_len(q)] <- sample(0:2, n * q, TRUE)
  y <- rnorm(n) + X[, 3]
  lambda2 <- 10^seq(-1, 1, length.out = 108)
  expect_gt(p * 100 * length(lambda2), 2^31)
  fit <- vorn(X, y, nlambda1 = 100, lambda2 = lambda2, threads = 1)
  small <- vorn(X[, seq_len(q)], y, nlambda1 = 100, lambda2 = lambda2,
                threads = 1)
  expect_identical(dim(fit$beta), as.integer(c(p, 100, length(lambda2))))
  expect_equal(fit$beta[seq_len(q), , ], as.array(small$beta))
  # the constant markers stay at zero (counted, not densified)
  expect_identical(nonzero_counts(fit$beta), nonzero_counts(small$beta))

  # the full fit and 10 folds, 11 paths per lambda2
  cols <- c(seq(1, 108, by = 12), 108)
  lambda2 <- lambda2[cols]
  cv <- suppressWarnings(
    cv.vorn(X, y, nlambda1 = 100, lambda2 = lambda2, threads = 1,
            seed = 1))
  expect_gt(p * 100 * length(lambda2) * 11, 2^31)
  expect_true(all(is.finite(cv$cve)))
  expect_equal(cv$fit$beta[seq_len(q), , ], small$beta[, , cols])
})
