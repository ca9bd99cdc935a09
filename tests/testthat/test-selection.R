test_that("without smoothing a marker is selected exactly below its entry level", {
  set.seed(2531)
  n <- 80
  p <- 60
  X <- matrix(rbinom(n * p, 2, 0.4), n, p)
  X[sample(n * p, 200)] <- NA
  X[, 7] <- 1
  y <- 0.5 * ifelse(is.na(X[, 10]), 1, X[, 10]) -
    0.4 * ifelse(is.na(X[, 40]), 1, X[, 40]) + rnorm(n)
  pf <- rep(1, p)
  pf[3] <- 0
  pf[50] <- 2
  for (weights in c("information", "equal")) {
    fit <- vorn(X, y, nlambda1 = 25, lambda2 = c(0, 0.5), penalty.factor = pf,
                marker.weights = weights)
    B <- as.array(fit$beta)[, , 1L]
    expect_identical(B != 0, outer(fit$entry, fit$lambda1, `>`),
                     ignore_attr = TRUE, label = weights)
    expect_identical(fit$entry[c(3, 7)], c(Inf, 0))
  }
})

test_that("lambda1_bh() keeps the selection without smoothing within the BH set", {
  set.seed(2532)
  n <- 200
  p <- 300
  X <- matrix(rnorm(n * p), n, p)
  y <- drop(X[, c(20, 21, 150, 151, 152)] %*% c(0.5, 0.4, 0.3, 0.3, 0.2)) +
    rnorm(n)
  fit <- vorn(X, y, nlambda1 = 60, lambda1.min.ratio = 0.01,
              lambda2 = c(0, 0.2, 1))
  for (level in c(0.01, 0.05, 0.2)) {
    l <- lambda1_bh(fit, level = level)
    passing <- p.adjust(fit$marginal$p.marginal, "BH") <= level
    expect_identical(attr(l, "passing"), sum(passing))
    sel <- coef(fit, lambda1 = l, lambda2 = 0) != 0
    expect_true(all(passing[sel]), label = paste("within, level", level))
    expect_gt(sum(sel), 0)
    # the next grid value down would select a marker that does not pass
    i <- match(l, fit$lambda1)
    below <- coef(fit, lambda1 = fit$lambda1[i + 1L], lambda2 = 0) != 0
    expect_false(all(passing[below]), label = paste("smallest, level", level))
  }
  # a CV run takes its full-data fit's
  cv <- suppressWarnings(cv.vorn(X, y, nlambda1 = 60, lambda1.min.ratio = 0.01,
                                 lambda2 = c(0, 0.2, 1), nfolds = 3,
                                 seed = 1))
  expect_identical(lambda1_bh(cv), lambda1_bh(cv$fit))
  # nothing passes: the top of the grid, where nothing is selected
  null <- vorn(X, rnorm(n), nlambda1 = 10, lambda2 = 0)
  l0 <- lambda1_bh(null, level = 1e-6)
  expect_identical(attr(l0, "passing"), 0L)
  expect_identical(sum(coef(null, lambda1 = l0, lambda2 = 0) != 0), 0L)
})
