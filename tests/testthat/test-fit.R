test_that("vorn_fit() is one call of the routine, bit for bit", {
  set.seed(31)
  for (rep in 1:50) {
    p <- sample(1:6, 1)
    nobs <- sample(0:8, p, replace = TRUE)
    N <- sum(nobs)
    y <- rnorm(N); x <- rnorm(N, sd = 2); w <- runif(N)
    a <- runif(p, 0, 2); b <- runif(p - 1, 0, 2)
    beta <- rnorm(p) * rbinom(p, 1, 0.5)
    l1 <- rexp(1, 4); l2 <- rexp(1, 2)
    quad <- vapply(seq_len(p), function(j) {
      k <- sum(nobs[seq_len(j - 1)]) + seq_len(nobs[j])
      if (nobs[j] == 0) 0 else sum(w[k] * x[k]^2) / (2 * nobs[j])
    }, numeric(1))
    S <- if (p > 1) c(b, 0) + c(0, b) else 0
    curv <- quad + S * l2 / 2
    if (any(curv <= 0)) next
    gamma <- max(a / (2 * curv)) * runif(1, 1.01, 3) + 1e-3
    max.iter <- sample(c(1L, 5L, 1000L), 1)
    fit <- vorn_fit(y, x, nobs, w, lambda1 = l1, lambda2 = l2, gamma = gamma,
                    penalty.factor = a, smooth.weights = b, beta = beta,
                    max.iter = max.iter, eps = 1e-12)
    dims <- c(p, max.iter - 1L)
    by_hand <- .C("VORN", y, x, as.integer(nobs), w, a, b, c(l1, l2),
                  beta = beta, gamma, as.integer(dims), 1e-12, iter = 0L,
                  PACKAGE = "VORN")
    expect_identical(fit$beta, by_hand$beta)
    expect_identical(fit$iter, by_hand$iter)
    ref <- reference_fit(y, x, as.integer(nobs), w, a, b, c(l1, l2), beta,
                         gamma, as.integer(dims), 1e-12, 0L)
    expect_identical(fit$beta, ref$beta)
    expect_identical(fit$converged, fit$iter < max.iter)
  }
})

test_that("vorn_fit() fills its defaults and keeps the settings", {
  fit <- vorn_fit(c(1, 2, 3), c(1, 1, 2), c(a = 1, b = 2), lambda1 = 0.1)
  expect_s3_class(fit, "vorn_fit")
  expect_named(fit$beta, c("a", "b"))
  expect_identical(fit$smooth.weights, 1)
  expect_identical(fit$penalty.factor, c(1, 1))
  expect_true(fit$converged)
  with_defaults <- vorn_fit(c(1, 2, 3), c(1, 1, 2), c(1, 2), rep(1, 3),
                            lambda1 = 0.1, lambda2 = 0, gamma = 3,
                            penalty.factor = c(1, 1), smooth.weights = 1,
                            beta = c(0, 0))
  expect_identical(unname(fit$beta), with_defaults$beta)
})

test_that("the caller's vectors are left as they were", {
  y <- c(1, 2, 3); x <- c(1, 1, 2); beta <- c(0.5, 0.5)
  keep <- list(y, x, beta)
  vorn_fit(y, x, c(1L, 2L), lambda1 = 0.1, beta = beta, lambda2 = 1)
  expect_identical(list(y, x, beta), keep)
})

test_that("the convexity check sees each block at its own scale", {
  # a block of large covariates next to a block of small ones
  big_first <- vorn_fit(c(1, 2, 3, 4), c(1e10, 1e10, 1, 2), c(2, 2),
                        lambda1 = 0.1)
  expect_true(big_first$converged)
  # the second block alone needs gamma > 1; the first must not hide that
  expect_error(vorn_fit(c(1, 2, 3, 4), c(1e8, 1e8, 1, 1), c(2, 2),
                        lambda1 = 0.1, gamma = 1),
               class = "vorn_error", regexp = "`gamma` must be greater than 1")
})

test_that("a non-finite fit is refused; one at the edge of range fits", {
  # the loss coefficients are finite, the minimiser is not: the routine
  # would stop on the NaN change as if it had converged
  expect_error(vorn_fit(c(1e307, -1e307), c(1e-5, -1e-5), 2, lambda1 = 0,
                        gamma = 1e12),
               class = "vorn_nonfinite_error", regexp = "coefficient 1")
  # covariates of 1e150 square to 1e300, still in range
  fit <- vorn_fit(c(1, 2), c(1e150, -1e150), 2, lambda1 = 0)
  expect_true(fit$converged)
  expect_equal(fit$beta, -5e-151, tolerance = 1e-14)
  fit <- vorn_fit(c(1, 2), c(1e-150, -1e-150), 2, lambda1 = 0, gamma = 1e302)
  expect_equal(fit$beta, -5e149, tolerance = 1e-14)
})

test_that("a fit run in several calls continues the sweeps of one call", {
  set.seed(33)
  later <- 0L
  for (rep in 1:20) {
    q <- sample(3:9, 1)
    y <- rnorm(q); w <- runif(q, 0.5, 2); a <- runif(q, 0, 1)
    b <- runif(q - 1, 0.5, 2)
    l1 <- rexp(1, 20); l2 <- runif(1, 1, 5)
    start <- rnorm(q) * rbinom(q, 1, 0.5)
    # `per` sweeps per call, from the same start values
    fit <- function(max.iter, eps, per) {
      VORN:::native_fit(y, rep(1, q), rep(1L, q), w, a, b, l1, l2, start,
                        3, max.iter, eps, work = per * q)
    }
    # with no stop on the change, every split runs the same sweeps
    for (per in c(1, 2, 5)) {
      expect_identical(fit(57, -1, per), fit(57, -1, Inf))
    }
    one <- fit(400, 1e-14, Inf)
    # one sweep per call: every change is measured in R, the stop is the same
    expect_identical(fit(400, 1e-14, 1), one)
    # a longer call measures its first sweep from zero, so it may stop later
    # than one call, never earlier, on the same sequence of sweeps
    for (per in c(2, 3, 7)) {
      split <- fit(400, 1e-14, per)
      expect_gte(split$iter, one$iter)
      expect_identical(split$beta, fit(split$iter, -1, Inf)$beta)
      later <- later + (split$iter > one$iter)
    }
  }
  expect_gt(later, 0L)
})
