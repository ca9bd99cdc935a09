simulate_markers <- function(n, p, seed, na = 0) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  if (na > 0) X[sample(n * p, round(na * n * p))] <- NA
  truth <- numeric(p)
  truth[seq_len(p) %in% round(p / 3):round(p / 2)] <- 0.8
  y <- rnorm(n) + rowSums(sweep(ifelse(is.na(X), 0, X), 2, truth, "*")) / 2
  list(X = X, y = y, w = runif(n, 0.5, 2))
}

test_that("at lambda2 = 0 every slope is its own block's 1-D MCP minimiser", {
  d <- simulate_markers(40, 6, seed = 1, na = 0.1)
  blocks <- standardised_blocks(d$X, d$y, d$w)
  fit <- vorn(d$X, d$y, d$w, lambda1 = c(0.3, 0.1, 0.02), lambda2 = 0)
  scale <- vapply(blocks, `[[`, numeric(1), "scale")
  for (l in seq_along(fit$lambda1)) {
    std <- fit$beta[, l, 1] * scale
    for (j in seq_along(blocks)) {
      f <- function(t) objective(t, blocks[j], fit$lambda1[l], 0, 3)
      best <- optimize(f, c(-5, 5), tol = 1e-12)
      cand <- c(best$minimum, 0)
      expect_equal(unname(std[j]), cand[which.min(c(best$objective, f(0)))],
                   tolerance = 1e-6)
    }
  }
})

test_that("at lambda2 > 0 no single coordinate can lower the objective", {
  d <- simulate_markers(50, 8, seed = 2, na = 0.05)
  blocks <- standardised_blocks(d$X, d$y, d$w)
  scale <- vapply(blocks, `[[`, numeric(1), "scale")
  b <- c(1, 0.5, 2, 1, 1, 0, 1)
  fit <- vorn(d$X, d$y, d$w, lambda1 = c(0.2, 0.05), lambda2 = c(0.3, 1.5),
              smooth.weights = b)
  m <- information_weights(blocks)
  for (k in 1:2) for (l in 1:2) {
    std <- fit$beta[, l, k] * scale
    f <- function(beta) objective(beta, blocks, fit$lambda1[l],
                                  fit$lambda2[k], 3, b = b, m = m)
    here <- f(std)
    for (j in seq_along(std)) {
      expect_gte(coordinate_minimum(std, j, f), here - 1e-9)
    }
  }
})

test_that("information weights minimise the weighted objective", {
  # every marker on all samples: the weights are all 1 and change nothing
  d <- simulate_markers(50, 8, seed = 2)
  equal <- vorn(d$X, d$y, d$w, nlambda1 = 10, lambda2 = c(0, 0.5),
                marker.weights = "equal")
  info <- vorn(d$X, d$y, d$w, nlambda1 = 10, lambda2 = c(0, 0.5))
  expect_identical(info$beta, equal$beta)
  expect_identical(info$lambda1, equal$lambda1)
  expect_identical(info$marker.weights, rep(1, 8))
  # markers typed on 100% down to 15% of the samples, one excluded (a
  # single sample), which takes no part in the mean
  set.seed(21)
  typed <- c(1, 0.9, 0.4, 0.15, 1, 0.5, 0.3, 1)
  X <- d$X
  X[matrix(runif(length(X)), nrow(X)) > rep(typed, each = nrow(X))] <- NA
  X[-1, 8] <- NA
  blocks <- standardised_blocks(X[, -8], d$y, d$w)
  m <- information_weights(blocks)
  scale <- vapply(blocks, `[[`, numeric(1), "scale")
  b <- c(1, 0.5, 2, 1, 1, 1)
  args <- list(X, d$y, d$w, lambda1 = c(0.2, 0.05), lambda2 = c(0, 0.3, 1.5),
               smooth.weights = c(b, 1), eps = 1e-14)
  fit <- do.call(vorn, args)
  expect_equal(fit$marker.weights, c(m, 0))
  for (k in 2:3) for (l in 1:2) {
    std <- fit$beta[-8, l, k] * scale
    f <- function(beta) objective(beta, blocks, fit$lambda1[l],
                                  fit$lambda2[k], 3, b = b, m = m)
    here <- f(std)
    for (j in seq_along(std)) {
      expect_gte(coordinate_minimum(std, j, f), here - 1e-9)
    }
  }
  # without smoothing each marker alone keeps its problem; with it, the
  # weights matter
  plain <- do.call(vorn, c(args, marker.weights = "equal"))
  expect_equal(fit$beta[, , 1], plain$beta[, , 1], tolerance = 1e-10)
  expect_gt(max(abs(fit$beta[, , 3] - plain$beta[, , 3])), 1e-3)
})

test_that("lambda1.max is the edge of the all-zero region", {
  d <- simulate_markers(60, 12, seed = 3)
  S <- vorn_stats(d$X, d$y, d$w)
  # a_j * (|lin_j| / a_j) can round below |lin_j|, which would leave that
  # marker non-zero at the top of the grid; with penalty factors that are
  # not powers of two it does in a few of these draws
  set.seed(31)
  for (standardize in c(TRUE, FALSE)) for (draw in 1:100) {
    pf <- runif(12, 0.2, 2.5)
    top <- vorn(S, nlambda1 = 1, lambda2 = 0, penalty.factor = pf,
                standardize = standardize, gamma = 8)
    expect_true(all(top$beta == 0))
  }
  for (standardize in c(TRUE, FALSE)) {
    # gamma 8: without standardisation the blocks' curvature, about 0.5,
    # needs gamma > 4 for penalty factors of 2
    fit <- vorn(d$X, d$y, d$w, nlambda1 = 20, lambda2 = c(0, 0.5),
                penalty.factor = rep(c(1, 2), 6), standardize = standardize,
                gamma = 8)
    expect_identical(fit$lambda1[1], fit$lambda1.max)
    expect_true(all(fit$beta[, 1, ] == 0))
    expect_true(all(colSums(fit$beta[, 2, ] != 0) > 0))
    below <- vorn(d$X, d$y, d$w, lambda1 = fit$lambda1.max * (1 - 1e-9),
                  lambda2 = 0, penalty.factor = rep(c(1, 2), 6),
                  standardize = standardize, gamma = 8)
    expect_true(any(below$beta != 0))
  }
})

test_that("warm-started paths agree with cold single fits", {
  d <- simulate_markers(50, 10, seed = 4)
  path <- vorn(d$X, d$y, nlambda1 = 15, lambda2 = c(0, 0.4), eps = 1e-14)
  for (k in 1:2) for (l in c(3, 8, 15)) {
    cold <- vorn(d$X, d$y, lambda1 = path$lambda1[l], lambda2 =
                   path$lambda2[k], eps = 1e-14)
    expect_equal(path$beta[, l, k], cold$beta[, 1, 1], tolerance = 1e-6)
  }
})

test_that("pseudo-observation fits agree with fits on the raw blocks", {
  d <- simulate_markers(30, 7, seed = 5, na = 0.15)
  ok <- !is.na(d$X)
  nobs <- colSums(ok)
  raw_y <- unlist(lapply(1:7, function(j) d$y[ok[, j]]))
  # each marker's weights at mean 1 over its samples, as vorn() takes them
  raw_w <- unlist(lapply(1:7, function(j) d$w[ok[, j]] / mean(d$w[ok[, j]])))
  raw_x <- d$X[ok]
  b <- c(1, 2, 0.5, 1, 1, 3)
  lambda1 <- c(0.1, 0.03)
  lambda2 <- c(0, 0.2)
  fit <- vorn(d$X, d$y, d$w, lambda1 = lambda1, lambda2 = lambda2,
              smooth.weights = b, standardize = FALSE, eps = 0,
              marker.weights = "equal")
  for (k in 1:2) for (l in 1:2) {
    one <- vorn_fit(raw_y, raw_x, nobs, raw_w, lambda1 = lambda1[l],
                    lambda2 = lambda2[k], smooth.weights = b, eps = 0,
                    beta = if (l > 1) fit$beta[, l - 1, k])
    expect_equal(fit$beta[, l, k], one$beta, tolerance = 1e-12,
                 ignore_attr = TRUE)
  }
  # standardised: the same on blocks standardised by hand
  blocks <- standardised_blocks(d$X, d$y, d$w)
  std <- vorn(d$X, d$y, d$w, lambda1 = 0.05, lambda2 = 0.3,
              smooth.weights = b, eps = 0, marker.weights = "equal")
  one <- vorn_fit(unlist(lapply(blocks, `[[`, "y")),
                  unlist(lapply(blocks, `[[`, "x")), nobs,
                  unlist(lapply(blocks, `[[`, "w")), lambda1 = 0.05,
                  lambda2 = 0.3, smooth.weights = b, eps = 0)
  scale <- vapply(blocks, `[[`, numeric(1), "scale")
  expect_equal(std$beta[, 1, 1] * scale, one$beta, tolerance = 1e-12,
               ignore_attr = TRUE)
})

test_that("a marker with missing values is fitted on its complete cases", {
  d <- simulate_markers(40, 5, seed = 6, na = 0.2)
  fit <- vorn(d$X, d$y, d$w, lambda1 = c(0.2, 0.05), lambda2 = 0)
  for (j in 1:5) {
    ok <- !is.na(d$X[, j])
    alone <- vorn(d$X[ok, j, drop = FALSE], d$y[ok], d$w[ok],
                  lambda1 = c(0.2, 0.05), lambda2 = 0)
    expect_equal(fit$beta[j, , 1], alone$beta[1, , 1], tolerance = 1e-12)
    expect_equal(fit$intercept[j, , 1], alone$intercept[1, , 1],
                 tolerance = 1e-12)
    expect_identical(fit$n[j], sum(ok) + 0)
  }
})

test_that("slopes and intercepts are on the data's scale", {
  set.seed(7)
  x <- rnorm(200, mean = 5, sd = 3)
  y <- 2 + 0.7 * x + rnorm(200, sd = 0.1)
  fit <- vorn(cbind(m = x), y, lambda1 = 1e-8, lambda2 = 0, gamma = 3)
  ls <- coef(lm(y ~ x))
  expect_equal(unname(fit$intercept[1, 1, 1]), unname(ls[1]),
               tolerance = 1e-6)
  expect_equal(unname(fit$beta[1, 1, 1]), unname(ls[2]), tolerance = 1e-6)
  expect_identical(dimnames(fit$beta)[[1]], "m")
})

test_that("excluded markers get zero and break the smoothing chain", {
  d <- simulate_markers(30, 6, seed = 8)
  X <- d$X
  X[, 3] <- 1                      # no variance
  X[-1, 5] <- NA                   # one sample
  fit <- vorn(X, d$y, lambda1 = 0.05, lambda2 = 0.5)
  expect_identical(fit$excluded, c(3L, 5L))
  expect_true(all(fit$beta[c(3, 5), , ] == 0))
  expect_identical(fit$smooth.weights, c(1, 0, 0, 0, 0))
  # the rest is the fit of markers 1-2, 4 and 6 with no pairs across gaps
  rest <- vorn(X[, c(1, 2, 4, 6)], d$y, lambda1 = 0.05, lambda2 = 0.5,
               smooth.weights = c(1, 0, 0))
  expect_equal(fit$beta[c(1, 2, 4, 6), 1, 1], rest$beta[, 1, 1],
               tolerance = 1e-14, ignore_attr = TRUE)
})

test_that("chr zeroes the pairs across chromosomes and cor weights pairs", {
  d <- simulate_markers(30, 6, seed = 9)
  fit <- vorn(d$X, d$y, lambda1 = 0.1, lambda2 = 0.2,
              chr = c(1, 1, 1, 2, 2, 3), pos = c(1, 5, 9, 2, 4, 1))
  expect_identical(fit$smooth.weights, c(1, 1, 0, 1, 0))
  X <- d$X
  X[2, 1] <- NA
  fit <- vorn(X, d$y, lambda1 = 0.1, lambda2 = 0.2, smooth.weights = "cor")
  expect_equal(fit$smooth.weights[1], abs(cor(X[-2, 1], X[-2, 2])))
  expect_equal(fit$smooth.weights[2:5],
               abs(diag(cor(X[, 2:5], X[, 3:6]))))
})

test_that("max.iter caps the sweeps and one warning counts the misses", {
  d <- simulate_markers(40, 30, seed = 10)
  expect_warning(fit <- vorn(d$X, d$y, nlambda1 = 10, lambda2 = c(0, 1),
                             max.iter = 2, eps = 0),
                 "^1[0-9] of 20 grid points reached max.iter \\(2\\)")
  expect_true(all(fit$iter <= 2))
  expect_identical(fit$converged, fit$iter < 2L)
  expect_silent(vorn(d$X, d$y, nlambda1 = 10, max.iter = 2, warn = FALSE))
})

test_that("a single marker and the default grids work", {
  d <- simulate_markers(25, 1, seed = 11)
  fit <- vorn(d$X, d$y)
  expect_identical(dim(fit$beta), c(1L, 100L, 7L))
  expect_identical(fit$lambda2, c(0, 0.01 * 4^(0:5)))
  # the path ends at the slope's noise level sd(y) / sqrt(n), kept to
  # between 0.001 and 0.1 of lambda1.max
  x <- d$X[, 1L]
  sd_pop <- function(v) sqrt(mean((v - mean(v))^2))
  top <- abs(mean((x - mean(x)) * (d$y - mean(d$y)))) / sd_pop(x)
  ratio <- min(0.1, max(0.001, sd_pop(d$y) / sqrt(25) / top))
  expect_equal(fit$lambda1[1], top)
  expect_equal(fit$lambda1[100] / fit$lambda1[1], ratio)
  expect_equal(vorn(d$X, d$y, lambda1.min.ratio = 0.001)$lambda1[100] /
                 fit$lambda1[1], 0.001)
  expect_true(all(diff(fit$lambda1) < 0))
  # the smoothing level is irrelevant with one marker
  expect_identical(fit$beta[, , 1], fit$beta[, , 7])
})

test_that("the default lambda2 grid is in units of the blocks' curvature", {
  d <- simulate_markers(40, 8, seed = 12, na = 0.2)
  grid <- function(...) vorn(..., nlambda1 = 2)$lambda2
  unit <- c(0, 0.01 * 4^(0:5))
  # standardised: curvature 1 whatever the scale of X
  for (s in c(1, 1e-3, 7e5)) expect_identical(grid(d$X * s, d$y), unit)
  # on x as given: the median curvature, which scales with X^2
  q <- apply(d$X, 2, function(x) mean(x[!is.na(x)]^2))
  raw <- grid(d$X, d$y, standardize = FALSE)
  expect_equal(raw, unit * median(q), tolerance = 1e-14)
  expect_equal(grid(d$X * 3, d$y, standardize = FALSE), 9 * raw,
               tolerance = 1e-14)
  # pair weights a quarter as strong: a grid four times as high, which
  # smooths alike
  fit <- vorn(d$X, d$y, nlambda1 = 5)
  quarter <- vorn(d$X, d$y, nlambda1 = 5, smooth.weights = rep(0.25, 7))
  expect_identical(quarter$lambda2, 4 * fit$lambda2)
  expect_identical(quarter$lambda2.max, 4 * fit$lambda2.max)
  expect_identical(quarter$beta, fit$beta)
  # the same grid for both marker weights, which have mean 1
  for (mw in c("equal", "information")) {
    expect_identical(grid(d$X, d$y, marker.weights = mw), unit)
  }
})

test_that("fits depend on the weights' ratios only, and on X up to its scale", {
  d <- simulate_markers(60, 8, seed = 11, na = 0.1)
  args <- list(nlambda1 = 8, lambda2 = c(0, 0.3))
  ref <- do.call(vorn, c(list(d$X, d$y, d$w), args))
  # weights of any size, each marker's normalised to mean 1 over its samples
  for (c in c(1e200, 3, 2^-40, 1e-150)) {
    f <- do.call(vorn, c(list(d$X, d$y, d$w * c), args))
    expect_length(f$excluded, 0L)
    expect_equal(f$lambda1, ref$lambda1, tolerance = 1e-13)
    expect_equal(f$beta, ref$beta, tolerance = 1e-12)
  }
  # a given lambda1 means the same with weights scaled
  at <- vorn(d$X, d$y, d$w * 7, lambda1 = 0.05, lambda2 = 0.3)
  expect_equal(at$beta, vorn(d$X, d$y, d$w, lambda1 = 0.05,
                             lambda2 = 0.3)$beta, tolerance = 1e-12)
  # covariates far below and above the usual range: the same slopes,
  # scaled, where squares of 1e-170 underflow and of 1e160 overflow
  for (s in c(1e-160, 1e-170, 1e-300, 1e160, 1e300)) {
    f <- do.call(vorn, c(list(d$X * s, d$y, d$w), args))
    expect_length(f$excluded, 0L)
    expect_equal(f$beta * s, ref$beta, tolerance = 1e-12)
    expect_equal(f$intercept, ref$intercept, tolerance = 1e-12)
  }
  # one column only, and the cross-validation from the same sums
  Xs <- d$X
  Xs[, 3] <- Xs[, 3] * 1e-170
  cv <- function(X) {
    suppressWarnings(classes = "vorn_grid_edge",
                     do.call(cv.vorn, c(list(X, d$y, d$w, nfolds = 3,
                                             seed = 2), args)))
  }
  cv_ref <- cv(d$X)
  cv_s <- cv(Xs)
  expect_equal(cv_s$cve, cv_ref$cve, tolerance = 1e-12)
  expect_equal(cv_s$fit$beta[3, , ] * 1e-170, cv_ref$fit$beta[3, , ],
               tolerance = 1e-12)
  # without standardisation x is taken as given: squares out of range
  # are refused, not excluded
  expect_error(vorn(Xs, d$y, standardize = FALSE), class = "vorn_error",
               regexp = "`X`.*too small.*column 3")
})

test_that("grid points run in several calls agree with one call each", {
  d <- simulate_markers(50, 30, seed = 12)
  stats <- vorn_stats(d$X, d$y)
  column <- function(sweep.work, max.iter) {
    settings <- VORN:::path_settings(30, list(names = NULL, from = "X"),
      VORN:::path_arguments(list(nlambda1 = 10, lambda1.min.ratio = 0.001,
                                 lambda2 = 2, eps = 1e-16,
                                 max.iter = max.iter), progress = FALSE))
    path <- VORN:::prepare_path(stats, settings)
    path$settings$sweep.work <- sweep.work
    VORN:::fit_column(path$blocks, path$settings, path$grid$lambda1, 2)
  }
  # three sweeps per call: the counter goes on across the calls, and a
  # grid point stops a sweep or two late at most
  whole <- column(Inf, 1000)
  split <- column(3 * 30, 1000)
  expect_true(all(split$iter >= whole$iter & split$iter <= whole$iter + 2L))
  expect_true(any(split$iter > 3L) && all(split$converged))
  expect_identical(lapply(split$index, sort), lapply(whole$index, sort))
  expect_equal(split$value, whole$value, tolerance = 1e-7)
  # max.iter still caps the sweeps of all calls together
  short <- column(3 * 30, 45)
  expect_true(all(short$iter <= 45L))
  expect_identical(short$converged, short$iter < 45L)
  expect_true(any(!short$converged) && any(short$converged))
  expect_warning(VORN:::warn_unconverged(short$converged, 45),
                 "^2 of 10 grid points reached max.iter \\(45\\)",
                 class = "vorn_unconverged")
})

test_that("the default path ends where markers without effect leave zero", {
  set.seed(21)
  n <- 400
  X <- matrix(rnorm(n * 2000), n)
  y <- 3 * X[, 1L] + rnorm(n)
  fit <- vorn(X, y, nlambda1 = 20, lambda2 = 0)
  # at lambda2 = 0 a marker is non-zero where |lin_j| exceeds lambda1: at
  # the noise level about a third of the markers without effect
  last <- mean(fit$beta[-1L, 20L, 1L] != 0)
  expect_gt(last, 0.25)
  expect_lt(last, 0.4)
  # and few at about twice that level
  expect_lt(mean(fit$beta[-1L, 15L, 1L] != 0), 0.06)

  # the bounds of the ratio, and markers left unpenalised
  cases <- list(
    list(noise = c(1, 2, 3), a = c(1, 1, 1), top = 40, ratio = 0.05),
    list(noise = c(1, 2, 3), a = c(1, 2, 1), top = 40, ratio = 0.025),
    list(noise = c(1, 2, 3), a = c(1, 1, 1), top = 5, ratio = 0.1),
    list(noise = c(1, 2, 3), a = c(1, 1, 1), top = 1e6, ratio = 0.001),
    list(noise = c(1, 2, 3), a = c(0, 0, 0), top = 0, ratio = 0.001),
    list(noise = c(9, 2, 2), a = c(0, 1, 1), top = 40, ratio = 0.05))
  for (cs in cases) {
    expect_equal(VORN:::noise_ratio(cs$noise, cs$a, cs$top), cs$ratio)
  }

  # information weights scale each marker's linear term, its noise and its
  # MCP alike: markers typed on 30% of the samples leave the path's end
  # where it is, inside the bounds
  set.seed(31)
  p <- 150
  X <- matrix(rnorm(n * p), n)
  y <- 10 * X[, 1L] + rnorm(n)
  X[matrix(runif(n * p), n) > rep(rep_len(c(1, 1, 0.3), p), each = n)] <- NA
  path <- function(mw) {
    vorn(X, y, nlambda1 = 5, lambda2 = 0, marker.weights = mw)$lambda1
  }
  info <- path("information")
  expect_equal(info, path("equal"), tolerance = 1e-12)
  expect_true(info[5] / info[1] > 0.002 && info[5] / info[1] < 0.09)
})

test_that("a zero covariance pulled away from zero takes the tied slope", {
  # marker z has covariance exactly 0 with y; its neighbours pull it out
  y <- seq(1, 15, by = 2)
  X <- cbind(a = c(0, 0, 1, 1, 1, 2, 2, 2), z = c(2, 0, 1, 1, 1, 1, 0, 2),
             b = c(0, 1, 0, 1, 1, 2, 2, 2))
  fit <- vorn(X, y, lambda1 = 0.05, lambda2 = c(1, 10))
  blocks <- standardised_blocks(X, y)
  scale <- vapply(blocks, `[[`, numeric(1), "scale")
  for (d in c(1e-9, -1e-9)) {
    near <- X
    near[1, "z"] <- 2 + d
    moved <- vorn(near, y, lambda1 = 0.05, lambda2 = c(1, 10))
    # the same magnitudes as a 1e-9 change gives, whose sign it sets; the
    # tie itself takes the positive sign
    expect_equal(abs(fit$beta[, 1, ]), abs(moved$beta[, 1, ]),
                 tolerance = 1e-6)
  }
  expect_true(all(fit$beta["z", 1, ] > 0.5))
  for (k in 1:2) {
    std <- fit$beta[, 1, k] * scale
    f <- function(beta) objective(beta, blocks, 0.05, fit$lambda2[k], 3)
    for (j in 1:3) expect_gte(coordinate_minimum(std, j, f), f(std) - 1e-9)
  }
  # a zero covariance that nothing pulls stays at zero exactly
  alone <- vorn(X, y, lambda1 = 0.05, lambda2 = 0)
  expect_identical(unname(alone$beta["z", 1, 1]), 0)
})

test_that("slopes scale with y and the flatness test with the data", {
  d <- simulate_markers(60, 10, seed = 7, na = 0.05)
  args <- list(nlambda1 = 12, lambda2 = c(0, 0.64, 10.24), warn = FALSE)
  # the stop test is relative to y's scale: y * 1e-8 gives slopes * 1e-8
  ref <- do.call(vorn, c(list(d$X, d$y), args))
  small <- do.call(vorn, c(list(d$X, d$y * 1e-8), args))
  expect_equal(small$beta[, , ] / 1e-8, ref$beta[, , ], tolerance = 1e-7)
  expect_equal(small$lambda1 / 1e-8, ref$lambda1, tolerance = 1e-12)
  # exact genotypes far from zero are not taken for constants
  set.seed(8)
  g <- matrix(sample(0:2, 3000 * 6, TRUE), 3000, 6)
  yg <- g[, 2] - g[, 5] + rnorm(3000)
  shifted <- vorn(g + 1e12, yg, nlambda1 = 5, lambda2 = c(0, 1))
  plain <- vorn(g, yg, nlambda1 = 5, lambda2 = c(0, 1))
  expect_length(shifted$excluded, 0L)
  expect_equal(shifted$beta[, , ], plain$beta[, , ], tolerance = 1e-8)
})

test_that("a huge lambda2 ends at the tied minimiser, not after one sweep", {
  set.seed(9)
  X <- matrix(rnorm(200), 100, 2)
  y <- drop(X %*% c(1, -1)) + rnorm(100)
  blocks <- standardised_blocks(X, y)
  scale <- vapply(blocks, `[[`, numeric(1), "scale")
  fit <- vorn(X, y, lambda1 = 0.01, lambda2 = 1e12)
  std <- fit$beta[, 1, 1] * scale
  # the minimiser on the tie |b1| = |b2|, by a line search over it
  tied <- optimize(function(t) objective(c(t, -t), blocks, 0.01, 0, 3),
                   c(0, 5), tol = 1e-12)$minimum
  expect_equal(abs(unname(std)), c(tied, tied), tolerance = 1e-6)
  expect_true(fit$converged[1, 1])
  # 30 markers at 1e10: the first sweeps leave zeros between tiny slopes,
  # which must not cut the runs the fit is checked on
  d <- simulate_markers(80, 30, seed = 11)
  blocks <- standardised_blocks(d$X, d$y)
  scale <- vapply(blocks, `[[`, numeric(1), "scale")
  sgn <- vapply(blocks, function(bl) sign(sum(bl$x * bl$y)), numeric(1))
  # (at 1e12 the pattern's tridiagonal solve, pivots of 1e12 against a
  # curvature of 20 along the tie, holds about four digits)
  for (case in list(c(0.03, 1e10, 1e-6), c(0.1, 1e12, 1e-3))) {
    fit <- vorn(d$X, d$y, lambda1 = case[1], lambda2 = case[2])
    tied <- optimize(function(t) objective(t * sgn, blocks, case[1], 0, 3),
                     c(0, 2), tol = 1e-12)$minimum
    expect_gt(tied, 0.05)
    expect_equal(unname(fit$beta[, 1, 1] * scale), tied * sgn,
                 tolerance = case[3])
  }
})
