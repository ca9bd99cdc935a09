# From 10^4 markers a grid point with few non-zero slopes is swept only
# where a slope can move (fit_screened()); the slopes must be those of the
# full sweep within the convergence tolerance.

# The lambda1 path of one lambda2 as a matrix p x n1, with screening from
# `screen.min` markers on.
screened_path <- function(path, lambda2, screen.min) {
  settings <- path$settings
  settings$screen.min <- screen.min
  col <- VORN:::fit_column(path$blocks, settings, path$grid$lambda1,
                           lambda2)
  out <- matrix(0, length(path$blocks$quad), length(col$index))
  for (l in seq_along(col$index)) out[col$index[[l]], l] <- col$value[[l]]
  list(beta = out, converged = col$converged)
}

screening_problem <- function(p, runs, seed, ...) {
  set.seed(seed)
  n <- 60
  X <- matrix(rnorm(n * p), n, p)
  truth <- numeric(p)
  # short blocks of effect between long runs of zeros
  for (start in runs) truth[start + 0:7] <- 0.5 * sin(seq(0.3, 2.8,
                                                        length.out = 8))
  y <- drop(X %*% truth) + rnorm(n)
  X[, 11] <- 3
  args <- list(...)
  settings <- VORN:::path_settings(p, list(names = NULL, from = "X"),
                                   VORN:::path_arguments(args,
                                                         progress = FALSE))
  VORN:::prepare_path(vorn_stats(X, y), settings)
}

test_that("screened paths equal full sweeps: runs of zeros, large lambda2", {
  cases <- list(
    list(seed = 601, args = list(nlambda1 = 25, lambda2 = c(0, 0.5, 20))),
    list(seed = 602, args = list(nlambda1 = 25, lambda2 = c(0.1, 5),
                                 chr = rep(1:3, c(100, 150, 150)),
                                 penalty.factor = c(0, rep(1, 398), 0))),
    list(seed = 603, args = list(nlambda1 = 25, lambda1.min = 0.05,
                                 lambda2 = c(0, 2), standardize = FALSE)))
  calls <- new.env()
  ns <- asNamespace("VORN")
  suppressMessages(trace("native_fit", bquote(
    assign("sizes", c(get("sizes", envir = .(calls)), length(y)),
           envir = .(calls))), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("native_fit", where = ns)))
  for (cs in cases) {
    path <- do.call(screening_problem,
                    c(list(p = 400, runs = c(40, 250), seed = cs$seed),
                      c(cs$args, eps = 1e-24, max.iter = 1e5)))
    q <- sum(!path$blocks$excluded)
    for (l2 in path$grid$lambda2) {
      calls$sizes <- integer()
      full <- screened_path(path, l2, Inf)
      expect_true(all(calls$sizes == q))
      calls$sizes <- integer()
      scr <- screened_path(path, l2, 0)
      label <- sprintf("seed %d, lambda2 %g", cs$seed, l2)
      expect_equal(scr$beta, full$beta, tolerance = 1e-9, label = label)
      expect_true(all(scr$converged) && all(full$converged))
      # few markers were swept where few slopes were non-zero
      expect_lt(min(calls$sizes), q / 4, label = label)
      expect_true(any(full$beta == 0) && any(full$beta != 0))
    }
  }
})

test_that("vorn() screens from 10^4 markers and agrees with full sweeps", {
  set.seed(604)
  p <- 1e4
  n <- 1e3
  r <- pmin(pmax(rnorm(p) / sqrt(n) + rep(c(0, 0.2, 0), c(4000, 20, 5980)),
                 -0.9), 0.9)
  st <- as_vorn_stats(data.frame(marker = paste0("m", 1:p), n = n, sw = n,
                                 sx = 0, sy = 0, sxx = n, sxy = n * r,
                                 syy = n))
  calls <- new.env()
  calls$sizes <- integer()
  ns <- asNamespace("VORN")
  suppressMessages(trace("native_fit", bquote(
    assign("sizes", c(get("sizes", envir = .(calls)), length(y)),
           envir = .(calls))), where = ns, print = FALSE))
  fit <- local({
    on.exit(suppressMessages(untrace("native_fit", where = ns)))
    vorn(st, nlambda1 = 20, lambda1.min = 0.02, lambda2 = c(0, 1),
         eps = 1e-24, max.iter = 1e5, threads = 1)
  })
  settings <- VORN:::path_settings(p, list(names = NULL, from = "X"),
    VORN:::path_arguments(list(nlambda1 = 20, lambda1.min = 0.02,
                               lambda2 = c(0, 1), eps = 1e-24,
                               max.iter = 1e5), progress = FALSE))
  path <- VORN:::prepare_path(st, settings)
  for (k in 1:2) {
    full <- screened_path(path, fit$lambda2[k], Inf)
    expect_equal(fit$beta[, , k], full$beta, tolerance = 1e-9,
                 ignore_attr = TRUE)
  }
  expect_true(all(fit$converged))
  expect_true(any(fit$beta == 0) && any(fit$beta != 0))
  expect_lt(min(calls$sizes), p / 10)
})
