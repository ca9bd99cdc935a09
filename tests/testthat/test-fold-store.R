# The per-fold tables that cv.vorn() moves out of R's heap for its fits
# (hold_folds(), src/engine/store.cpp): every fold's training and held-out
# sums read from the store equal those of the R copy to the bit, with
# covariates too, and a store once freed is refused.

test_that("a fold's sums from the store equal the R copy's", {
  set.seed(7)
  n <- 90
  X <- matrix(rbinom(n * 30, 2, 0.3), n)
  X[sample(length(X), 40)] <- NA
  y <- rnorm(n)
  z <- cbind(age = rnorm(n), sex = rbinom(n, 1, 0.5))
  fold <- rep_len(1:5, n)
  for (cov in list(NULL, z)) {
    stats <- VORN:::compact_folds(vorn_stats(X, y, fold = fold,
                                             covariates = cov))
    held <- VORN:::hold_folds(stats)
    expect_null(held$fold.sums)
    expect_null(held$train.sums)
    for (f in 1:5) {
      expect_identical(VORN:::training_sums(held, f),
                       VORN:::training_sums(stats, f))
      expect_identical(VORN:::fold_sums(held, f), VORN:::fold_sums(stats, f))
    }
    VORN:::release_folds(held)
    expect_error(VORN:::training_sums(held, 1), "freed")
    expect_error(VORN:::fold_sums(held, 2), "freed")
  }
  s <- VORN:::ffi_engine_store(array(as.double(1:24), c(4, 3, 2)))
  expect_identical(VORN:::ffi_engine_store_slab(s, 2L, NULL),
                   matrix(as.double(13:24), 4))
  expect_error(VORN:::ffi_engine_store_slab(s, 3L, NULL), "no slab 3")
  expect_error(VORN:::ffi_engine_store_slab(s, 1L, 1), "must hold 12")
})

test_that("cv.vorn() of a matrix, read from the store, equals its summaries'", {
  set.seed(8)
  n <- 80
  X <- matrix(rbinom(n * 40, 2, 0.4), n)
  y <- X[, 5] - X[, 22] + rnorm(n)
  z <- cbind(age = rnorm(n))
  fold <- rep_len(1:4, n)
  for (cov in list(NULL, z)) {
    # forked workers read the store
    a <- cv.vorn(X, y, fold = fold, nlambda1 = 12, lambda2 = c(0, 0.5),
                 threads = 2, covariates = cov)
    b <- cv.vorn(vorn_stats(X, y, fold = fold, covariates = cov),
                 nlambda1 = 12, lambda2 = c(0, 0.5), threads = 1)
    expect_identical(a$fold.loss, b$fold.loss)
    expect_identical(a$cve, b$cve)
    expect_identical(a$fit$beta, b$fit$beta)
  }
})

test_that("stashed vectors come back identical, and a freed stash is refused", {
  set.seed(9)
  x <- list(
    d = matrix(rnorm(6000), 3000, dimnames = list(NULL, c("a", "b"))),
    i = factor(sample(letters[1:3], 5000, TRUE)),
    l = c(NA, rep(TRUE, 4999)), r = as.raw(rep(1:255, 20)),
    s = c(NA, sprintf("rs%d", 1:4999)), small = 1:3,
    f = data.frame(a = seq_len(4096), b = "x"), fun = sum,
    args = alist(x = , y = 1), # an empty argument among the elements
    deep = structure(list(v = seq(0, 1, length.out = 5000)), class = "k"))
  held <- VORN:::stash(x)
  expect_s3_class(held$d, "vorn_stash")
  expect_s3_class(held$s, "vorn_stash")
  expect_s3_class(held$f$a, "vorn_stash")
  expect_identical(held$small, 1:3)
  expect_identical(VORN:::unstash(held), x)
  VORN:::stash_free(held)
  expect_error(VORN:::unstash(held$d), "freed")
})
