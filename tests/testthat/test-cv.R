test_that("held-out losses match refits on each training set", {
  set.seed(21)
  n <- 36; p <- 5
  X <- matrix(rnorm(n * p), n, p)
  X[sample(n * p, 15)] <- NA
  y <- rnorm(n) + 0.5 * ifelse(is.na(X[, 2]), 0, X[, 2])
  w <- runif(n, 0.5, 2)
  fold <- rep(1:3, length.out = n)
  # with information weights each training set weighs its markers by its
  # own numbers of samples, as a fit on it alone does
  for (mw in c("equal", "information")) {
    cv <- cv.vorn(X, y, w, fold = fold, lambda1 = c(0.2, 0.05),
                  lambda2 = c(0, 0.5), marker.weights = mw)
    loss <- array(0, c(2, 2, 3))
    held <- numeric(3)
    for (f in 1:3) {
      tr <- fold != f
      fit <- vorn(X[tr, ], y[tr], w[tr], lambda1 = c(0.2, 0.05),
                  lambda2 = c(0, 0.5), marker.weights = mw)
      te <- which(!tr)
      for (j in 1:p) {
        k <- te[!is.na(X[te, j])]
        held[f] <- held[f] + length(k)
        for (l in 1:2) for (m in 1:2) {
          r <- y[k] - fit$intercept[j, l, m] - fit$beta[j, l, m] * X[k, j]
          loss[l, m, f] <- loss[l, m, f] + sum(w[k] * r^2)
        }
      }
    }
    err <- sweep(loss, 3, held, "/")
    wt <- held / sum(held)
    cve <- apply(err, 1:2, function(e) sum(wt * e))
    cvse <- apply(err, 1:2, function(e) sqrt(sum(wt * (e - sum(wt * e))^2) / 2))
    expect_equal(cv$cve, cve, tolerance = 1e-10)
    expect_equal(cv$cvse, cvse, tolerance = 1e-10)
    expect_identical(cv$fold, as.integer(fold))
    best <- which(cve == min(cve), arr.ind = TRUE)
    expect_identical(cv$lambda1.min, c(0.2, 0.05)[best[1]])
    expect_identical(cv$lambda2.min, c(0, 0.5)[best[2]])
    d <- sweep(err, 3, err[best[1], best[2], ])
    se_diff <- apply(d, 1:2,
                     function(e) sqrt(sum(wt * (e - sum(wt * e))^2) / 2))
    expect_equal(cv$cvse.diff, se_diff, tolerance = 1e-10)
    within <- cve[, best[2]] - min(cve) <= se_diff[, best[2]]
    expect_identical(cv$lambda1.1se, max(c(0.2, 0.05)[within]))
    expect_s3_class(cv$fit, "vorn")
  }
})

test_that("the same seed gives the same folds and leaves the RNG alone", {
  set.seed(22)
  X <- matrix(rnorm(400), 40, 10)
  y <- rnorm(40)
  set.seed(99)
  before <- .Random.seed
  a <- cv.vorn(X, y, nfolds = 4, seed = 5, nlambda1 = 5, lambda2 = c(0, 1))
  expect_identical(.Random.seed, before)
  b <- cv.vorn(X, y, nfolds = 4, seed = 5, nlambda1 = 5, lambda2 = c(0, 1))
  expect_identical(a$cve, b$cve)
  expect_identical(a$fold, b$fold)
  expect_identical(as.vector(table(a$fold)), rep(10L, 4))
})

test_that("on smooth sparse signals CV chooses smoothing that helps", {
  set.seed(23)
  n <- 150; p <- 120
  X <- matrix(rbinom(n * p, 2, 0.3), n, p)
  truth <- numeric(p)
  truth[30:55] <- 0.45 * sin(seq(0.1, pi - 0.1, length.out = 26))
  truth[90:100] <- -0.35
  # each marker's response carries its own effect: marginal regressions
  y <- drop(X %*% truth) + rnorm(n)
  cv <- suppressWarnings(cv.vorn(X, y, nfolds = 5, seed = 1))
  expect_gt(cv$lambda2.min, 0)
  l0 <- which.min(cv$cve[, 1])
  err_cv <- sum((coef(cv) - truth)^2)
  err_l0 <- sum((cv$fit$beta[, l0, 1] - truth)^2)
  expect_lt(err_cv, err_l0)
})

test_that("a minimum at the top of the lambda2 grid is flagged", {
  set.seed(24)
  n <- 100; p <- 60
  X <- matrix(rnorm(n * p), n, p)
  y <- drop(X %*% rep(0.3, p)) + rnorm(n)
  expect_warning(cv.vorn(X, y, nfolds = 5, seed = 1, nlambda1 = 10,
                         lambda1.min.ratio = 0.001, lambda2 = c(0, 0.01)),
                 "largest lambda2")
})

test_that("a minimum at an end of the lambda2 grid says what that end means", {
  set.seed(2)
  X <- matrix(rnorm(60 * 8), 60, 8)
  even <- drop(X %*% rep(0.4, 8)) + rnorm(60)
  alternate <- drop(X %*% rep(c(1.5, 0), 4)) + rnorm(60)
  top <- format(VORN:::lambda2_tied)
  cases <- list(
    # the default grid ends where neighbours tie
    list(even, NULL, paste0("largest lambda2 of the grid \\(", top, "\\), ",
                            "where neighbouring magnitudes are effectively ",
                            "tied.*fully smooth profile")),
    list(even, c(0, 0.01),
         paste0("largest.*\\(0.01\\), below lambda2.max = ", top)),
    list(alternate, c(0.5, 1), "smallest.*\\(0.5\\).*less smoothing"))
  for (case in cases) {
    expect_warning(cv.vorn(X, case[[1]], nfolds = 5, seed = 1, nlambda1 = 10,
                           lambda1.min.ratio = 0.001, lambda2 = case[[2]]),
                   case[[3]], class = "vorn_grid_edge")
  }
})

test_that("a minimum at the end of the default lambda1 path is flagged", {
  # every marker has an effect: the fit gains down to the noise level
  set.seed(24)
  n <- 100; p <- 60
  X <- matrix(rnorm(n * p), n, p)
  y <- drop(X %*% rep(0.3, p)) + rnorm(n)
  args <- list(X, y, nfolds = 5, seed = 1, nlambda1 = 10, lambda2 = 0)
  expect_warning(cv <- do.call(cv.vorn, args),
                 "smallest lambda1.*lambda1.min.ratio",
                 class = "vorn_grid_edge")
  expect_identical(cv$index.min[1L], 10L)
  # a grid the user chose is left alone
  expect_silent(do.call(cv.vorn, c(args, list(lambda1.min.ratio = 0.1))))
})

test_that("a single marker and character fold labels work", {
  set.seed(25)
  x <- matrix(rnorm(30))
  y <- 0.5 * x[, 1] + rnorm(30)
  fold <- rep(c("a", "b", "c"), 10)
  cv <- cv.vorn(x, y, fold = fold, nlambda1 = 5, lambda2 = 0)
  ref <- cv.vorn(x, y, fold = match(fold, c("a", "b", "c")), nlambda1 = 5,
                 lambda2 = 0)
  expect_identical(cv$cve, ref$cve)
  expect_identical(dim(cv$cve), c(5L, 1L))
})

test_that("unconverged grid points give one warning for the fit and folds", {
  set.seed(26)
  X <- matrix(rnorm(600), 40, 15)
  y <- drop(X %*% rep(0.4, 15)) + rnorm(40)
  seen <- character()
  withCallingHandlers(
    cv.vorn(X, y, nfolds = 3, seed = 1, nlambda1 = 5, lambda2 = c(0, 1),
            max.iter = 1, eps = 0),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(grep("reached max.iter", seen), 1L)
})

test_that("the one-standard-error rule is not swamped by the folds' responses", {
  # Every marker is scored on the same held-out y, so the fold losses move
  # together; the rule compares grid points fold by fold and keeps the
  # strong effects, where one cvse of the minimum would admit the empty fit.
  set.seed(31)
  n <- 300; p <- 40
  X <- matrix(rbinom(n * p, 2, 0.4), n, p)
  X[sample(n * p, 300)] <- NA
  y <- rnorm(n) + 0.6 * ifelse(is.na(X[, 10]), 0.8, X[, 10]) -
    0.6 * ifelse(is.na(X[, 30]), 0.8, X[, 30])
  cv <- cv.vorn(X, y, nfolds = 5, seed = 1, nlambda1 = 40, lambda2 = 0)
  b <- coef(cv, lambda1 = "lambda1.1se")
  expect_true(all(b[c(10, 30)] != 0))
  expect_true(cv$lambda1.1se >= cv$lambda1.min)
  expect_identical(cv$cvse.diff[cv$index.min[1], 1], 0)
  # the fixture shows the fault: within one cvse lies the empty fit
  l <- cv$index.min[1]
  expect_identical(max(cv$lambda1[cv$cve[, 1] <= cv$cve[l, 1] + cv$cvse[l, 1]]),
                   max(cv$lambda1))
})

test_that("fold scores weigh folds by their held-out counts", {
  # errors per held-out observation, lambda1 x lambda2 x fold; fold 2 holds
  # out three times as many observations as fold 1
  err <- array(c(5, 4, 3.5, 5, 2.9, 3,
                 5, 4.2, 3.6, 5, 3.2, 3), c(3, 2, 2))
  held <- c(10, 30)
  score <- VORN:::score_folds(err * rep(held, each = 6), held, c(3, 2, 1))
  expect_equal(score$cve[, 2], c(5, 3.125, 3))
  expect_identical(score$index.min, c(3L, 2L))
  expect_identical(score$cvse.diff[3, 2], 0)
  # lambda1 = 2 is 0.125 above the minimum, within the 0.13 standard error
  # of its fold-by-fold difference from it
  expect_equal(score$cvse.diff[2, 2], sqrt(0.016875))
  expect_identical(score$lambda1.1se, 2)
  # a fold with nothing held out carries no weight
  empty <- array(c(err * rep(held, each = 6), numeric(6)), c(3, 2, 3))
  expect_identical(VORN:::score_folds(empty, c(held, 0), c(3, 2, 1)), score)
})

test_that("fold-sum losses match refits without standardize", {
  # the loss of each fold is its base plus terms of the non-zero slopes
  # only; with standardize = FALSE the intercept is zero and the sums'
  # centre enters alone
  set.seed(27)
  n <- 30; p <- 6
  X <- matrix(rnorm(n * p, 1), n, p)
  X[sample(n * p, 12)] <- NA
  y <- 2 + rnorm(n) + 0.7 * ifelse(is.na(X[, 4]), 0, X[, 4])
  w <- runif(n, 0.5, 2)
  fold <- rep(1:3, length.out = n)
  args <- list(nlambda1 = 3, lambda1.min.ratio = 0.05, lambda2 = c(0, 0.3),
               standardize = FALSE)
  # where the minimum falls does not matter here
  cv <- withCallingHandlers(
    do.call(cv.vorn, c(list(X, y, w, fold = fold), args)),
    vorn_grid_edge = function(w) invokeRestart("muffleWarning"))
  args$lambda1 <- cv$lambda1
  loss <- array(0, c(3, 2, 3))
  held <- numeric(3)
  for (f in 1:3) {
    tr <- fold != f
    fit <- do.call(vorn, c(list(X[tr, ], y[tr], w[tr]), args))
    expect_true(all(fit$intercept[, , ] == 0))
    for (j in 1:p) {
      k <- which(!tr & !is.na(X[, j]))
      held[f] <- held[f] + length(k)
      for (l in 1:3) for (m in 1:2) {
        r <- y[k] - fit$beta[j, l, m] * X[k, j]
        loss[l, m, f] <- loss[l, m, f] + sum(w[k] * r^2)
      }
    }
  }
  # the grid holds zero and non-zero slopes
  expect_true(any(cv$fit$beta == 0) && any(cv$fit$beta != 0))
  err <- sweep(loss, 3, held, "/")
  wt <- held / sum(held)
  expect_equal(cv$cve, apply(err, 1:2, function(e) sum(wt * e)),
               tolerance = 1e-10)
})

test_that("a marker constant in a training set is left out as in a refit", {
  d <- rare_fixture(1)
  cv <- cv.vorn(d$X, d$y, fold = d$fold, nlambda1 = 8,
                lambda2 = c(0, 0.5, 4), warn = FALSE)
  ref <- refit_cve(d$X, d$y, d$fold, cv)
  expect_lt(max_rel_diff(cv$cve, ref), 1e-8)
  expect_identical(cv$index.min,
                   unname(which(ref == min(ref), arr.ind = TRUE)[1, ]))
  # the ranges that tell it: marker 4 varies only in fold 2
  s <- vorn_stats(d$X, d$y, fold = d$fold)
  expect_identical(unname(s$fold.range[4, , ]),
                   rbind(c(0, 0, 0), c(0, 1, 0)))
  expect_identical(unname(s$range[4, ]), c(0, 1))
  # a sample of weight 0 adds nothing to the range, as to the sums
  X <- d$X
  X[1, 4] <- 2
  w <- replace(rep(1, nrow(X)), 1, 0)
  expect_identical(unname(vorn_stats(X, d$y, w)$range[4, ]), c(0, 1))
})

test_that("samples left out have no fold", {
  set.seed(41)
  x <- matrix(rnorm(40 * 3), 40, dimnames = list(paste0("s", 1:40), NULL))
  y <- stats::setNames(x[, 1] + rnorm(40), rownames(x))
  y[3] <- NA
  y <- y[-7]
  z <- data.frame(age = rnorm(40), row.names = rownames(x))
  z$age[11] <- NA
  args <- list(x, y, nfolds = 4, seed = 1, nlambda1 = 3, lambda2 = 0)
  cases <- list(list(args = args, out = c(3, 7)),
                list(args = c(args, list(covariates = z)), out = c(3, 7, 11)))
  for (case in cases) {
    cv <- suppressMessages(do.call(cv.vorn, case$args))
    expect_identical(which(is.na(cv$fold)), as.integer(case$out))
    expect_true(all(cv$fold[-case$out] %in% 1:4))
    expect_identical(sum(cv$held.out), 3 * (40 - length(case$out)))
  }
  # given folds: the labels of samples left out are dropped alike
  cv <- suppressMessages(cv.vorn(x, y, fold = rep_len(1:4, 40), nlambda1 = 3,
                                 lambda2 = 0))
  expect_identical(which(is.na(cv$fold)), c(3L, 7L))
})
