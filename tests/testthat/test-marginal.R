# Each marker's slope, standard error and p-value against lm() on that
# marker's samples.
lm_marginal <- function(X, y, w = NULL) {
  t(vapply(seq_len(ncol(X)), function(j) {
    yj <- if (is.matrix(y)) y[, j] else y
    wj <- if (is.matrix(w)) w[, j] else w
    ok <- !is.na(X[, j]) & !is.na(yj)
    if (!is.null(wj)) ok <- ok & !is.na(wj)
    if (sum(ok) < 3L || stats::var(X[ok, j]) == 0) return(rep(NA_real_, 3L))
    fit <- if (is.null(wj)) lm(yj[ok] ~ X[ok, j]) else
      lm(yj[ok] ~ X[ok, j], weights = wj[ok])
    unname(coef(summary(fit))[2L, c(1L, 2L, 4L)])
  }, numeric(3)))
}

expect_marginal <- function(tab, ref, label) {
  got <- unname(as.matrix(tab[, c("beta.marginal", "se.marginal",
                                 "p.marginal")]))
  expect_identical(is.na(got), is.na(ref), label = label)
  expect_equal(unname(got), ref, tolerance = 1e-9, label = label)
}

test_that("marginal statistics are lm()'s, with missing calls and weights", {
  set.seed(2501)
  n <- 60
  p <- 9
  X <- matrix(rbinom(n * p, 2, 0.3), n, p,
              dimnames = list(NULL, paste0("m", 1:p)))
  X[sample(n * p, 70)] <- NA
  X[, 4] <- 1              # constant: no line
  X[-(1:2), 7] <- NA       # two samples: no residual degree of freedom
  y <- 1 + 0.5 * ifelse(is.na(X[, 2]), 0, X[, 2]) + rnorm(n)
  w <- runif(n, 0.2, 3)
  ycell <- matrix(y + rnorm(n * p, sd = 0.1), n, p)
  ycell[sample(n * p, 30)] <- NA
  # large offsets, so that the sums about the centre are what keeps them
  far <- X + 1e6
  cases <- list(
    plain = list(X, y, NULL),
    weighted = list(X, y, w),
    cells = list(X, ycell, NULL),
    offset = list(far, y * 10 + 1e5, w)
  )
  for (case in names(cases)) {
    a <- cases[[case]]
    s <- vorn_stats(a[[1]], a[[2]], a[[3]])
    ref <- lm_marginal(a[[1]], a[[2]], a[[3]])
    expect_marginal(as.data.frame(s), ref, case)
    fit <- vorn(s, nlambda1 = 3, lambda2 = 0)
    tab <- as.data.frame(fit, lambda1 = fit$lambda1[3], lambda2 = 0)
    expect_marginal(tab, ref, paste(case, "fit"))
    expect_identical(names(tab)[1:9], c("marker", "chr", "pos", "a1", "a2",
                                        "n", "slope", "intercept",
                                        "selected"))
  }
  # freq only for genotype sources, and the folds' sums give the same table
  expect_true(all(is.na(as.data.frame(vorn_stats(X, y))$freq)))
  cv <- cv.vorn(X, y, w, nlambda1 = 4, lambda2 = 0, nfolds = 3, seed = 1)
  expect_marginal(as.data.frame(cv), lm_marginal(X, y, w), "cv")
})

test_that("a .bed source gives allele frequencies, as PLINK counts them", {
  set.seed(2502)
  n <- 41
  p <- 6
  G <- matrix(rbinom(n * p, 2, rep(c(0.1, 0.3, 0.5), each = n)), n, p)
  G[sample(n * p, 20)] <- NA
  y <- rnorm(n)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bed <- write_plink_set(G, dir)
  s <- vorn_stats(bed, y)
  tab <- as.data.frame(s)
  expect_equal(tab$freq, colMeans(G, na.rm = TRUE) / 2, tolerance = 1e-12)
  expect_identical(tab$marker, sprintf("rs%d", 1:p))
  expect_marginal(tab, lm_marginal(G, y), "bed")
  fit <- vorn(bed, y, nlambda1 = 3, lambda2 = 0)
  expect_equal(as.data.frame(fit, lambda1 = fit$lambda1[2],
                             lambda2 = 0)$freq, tab$freq)
})

test_that("the statistics of centred sums need only those and the df", {
  # a covariate partialled out of x and y: the adjusted sums with one
  # degree of freedom fewer are lm(y ~ x + z)'s coefficient of x
  set.seed(2503)
  n <- 25
  z <- rnorm(n)
  x <- rnorm(n) + z
  y <- x - z + rnorm(n)
  rx <- residuals(lm(x ~ z))
  ry <- residuals(lm(y ~ z))
  m <- marginal_stats(sum(rx^2), sum(rx * ry), sum(ry^2), n - 3)
  ref <- coef(summary(lm(y ~ x + z)))["x", c(1L, 2L, 4L)]
  expect_equal(unname(unlist(m)), unname(ref), tolerance = 1e-10)
  expect_true(all(is.na(unlist(marginal_stats(c(1, 0), c(1, 1), c(2, 2),
                                              c(0, 5))))))
})
