# From 10^4 markers the fits step, every few sweeps, to the exact minimiser
# of their current pattern of signs and penalty regions (native_fit(), the
# engine's pattern_step). The step must lower the objective and keep the
# pattern; the paths must be those of the sweeps alone within the
# convergence tolerance.

# The objective on pseudo-observations: the routine's loss (covariate 1,
# one observation each), the MCP with factors a and the smoothing term.
pattern_objective <- function(beta, pr) {
  m <- abs(beta)
  edge <- pr$gamma * pr$lambda1
  mcp <- ifelse(m <= edge, pr$lambda1 * m - m^2 / (2 * pr$gamma),
                pr$gamma * pr$lambda1^2 / 2)
  sum(pr$w * (pr$y - beta)^2 / 2 + pr$a * mcp) +
    pr$lambda2 / 2 * sum(pr$b * diff(m)^2)
}

# Its gradient in the magnitudes of the non-zero slopes, on their pattern.
pattern_gradient <- function(beta, pr) {
  q <- length(beta)
  m <- abs(beta)
  s <- sign(beta)
  inner <- pr$a != 0 & m < pr$gamma * pr$lambda1
  g <- pr$w * m - pr$y * pr$w * s +
    ifelse(inner, pr$a * (pr$lambda1 - m / pr$gamma), 0)
  d <- pr$lambda2 * pr$b * diff(m)
  g[-q] <- g[-q] - d
  g[-1L] <- g[-1L] + d
  g[beta != 0]
}

pattern_step <- function(beta, pr) {
  .Call(VORN:::C_pattern_step$address, as.double(pr$y), as.double(pr$w),
        as.double(pr$a), as.double(pr$b), c(pr$lambda1, pr$lambda2),
        as.double(pr$gamma), as.double(beta))
}

# q markers: runs of zeros, both chain ends non-zero, broken pairs,
# unpenalised markers, some slopes beyond the MCP's inner region.
pattern_problem <- function(seed, q = 40, lambda2 = 2) {
  set.seed(seed)
  y <- rnorm(q, sd = 0.6)
  beta <- y * runif(q, 0.3, 1)
  beta[c(8:14, 25:27)] <- 0
  b <- runif(q - 1, 0.2, 1)
  b[c(5, 30)] <- 0
  a <- rep(1, q)
  a[c(3, 20)] <- 0
  list(y = y, w = runif(q, 0.5, 2), a = a, b = b, lambda1 = 0.2,
       lambda2 = lambda2, gamma = 3, beta = beta)
}

test_that("a pattern step lowers the objective and keeps the pattern", {
  for (seed in 701:706) {
    for (lambda2 in c(0, 0.5, 5, 50)) {
      pr <- pattern_problem(seed, lambda2 = lambda2)
      edge <- pr$gamma * pr$lambda1
      expect_true(any(abs(pr$beta) > edge))
      st <- pattern_step(pr$beta, pr)
      label <- sprintf("seed %d, lambda2 %g, step %g", seed, lambda2,
                       st$step)
      expect_true(st$step > 0 && st$step <= 1, label = label)
      out <- st$beta
      # zeros stay, signs hold, the objective falls
      expect_true(all(out[pr$beta == 0] == 0), label = label)
      expect_true(all(out == 0 | sign(out) == sign(pr$beta)), label = label)
      expect_lte(pattern_objective(out, pr), pattern_objective(pr$beta, pr))
      if (st$step == 1) {
        # the stationary point of the pattern, which it keeps
        expect_lt(max(abs(pattern_gradient(out, pr))), 1e-12, label = label)
        expect_true(all(out[pr$beta != 0] != 0), label = label)
      } else {
        # stopped where a magnitude reached zero or a region's edge
        moved <- pr$beta != 0
        at_edge <- abs(abs(out[moved]) - edge) <= 1e-12 * edge
        expect_true(any(out[moved] == 0 | at_edge), label = label)
      }
      # from its own stationary point a step stays put
      if (st$step == 1) {
        again <- pattern_step(out, pr)
        expect_equal(again$beta, out, tolerance = 1e-12, label = label)
      }
    }
  }
  # the inner region's curvature beats the loss's: no step
  pr <- pattern_problem(707, lambda2 = 0)
  pr$gamma <- 0.4
  pr$beta[] <- 0.01
  st <- pattern_step(pr$beta, pr)
  expect_identical(st$step, 0)
  expect_identical(st$beta, pr$beta)
  # no slope non-zero: nothing to solve
  st <- pattern_step(numeric(40), pattern_problem(708))
  expect_identical(st$step, 0)
})

test_that("paths with pattern steps equal the sweeps alone", {
  ns <- asNamespace("VORN")
  # fit_column()'s path of one lambda2 as a p x n1 matrix, and its sweeps
  column <- function(path, lambda2, ...) {
    settings <- utils::modifyList(path$settings, list(...))
    col <- ns$fit_column(path$blocks, settings, path$grid$lambda1, lambda2)
    out <- matrix(0, length(path$blocks$quad), length(col$index))
    for (l in seq_along(col$index)) out[col$index[[l]], l] <- col$value[[l]]
    list(beta = out, iter = col$iter, converged = col$converged)
  }
  cases <- list(
    list(seed = 711, lambda2 = c(0, 0.5, 20), args = list()),
    list(seed = 712, lambda2 = c(0.1, 5),
         args = list(chr = rep(1:3, c(60, 90, 50)),
                     penalty.factor = c(0, rep(1, 198), 0))),
    list(seed = 713, lambda2 = c(2, 50), args = list(standardize = FALSE)))
  for (cs in cases) {
    set.seed(cs$seed)
    n <- 80
    p <- 200
    X <- matrix(rnorm(n * p), n, p)
    truth <- numeric(p)
    # blocks of effect between long runs of zeros
    truth[c(30:41, 140:147)] <- 0.4
    y <- drop(X %*% truth) + rnorm(n)
    X[matrix(runif(n * p), n) > 0.8] <- NA
    settings <- ns$path_settings(p, list(names = NULL, from = "X"),
      ns$path_arguments(c(list(nlambda1 = 30, lambda2 = cs$lambda2,
                               eps = 1e-24, max.iter = 1e5), cs$args),
                        progress = FALSE))
    path <- ns$prepare_path(vorn_stats(X, y), settings)
    for (l2 in path$grid$lambda2) {
      label <- sprintf("seed %d, lambda2 %g", cs$seed, l2)
      sweeps <- column(path, l2, pattern.min = Inf)
      for (screen.min in c(Inf, 0)) {
        stepped <- column(path, l2, pattern.min = 0, screen.min = screen.min)
        expect_equal(stepped$beta, sweeps$beta, tolerance = 1e-9,
                     label = label)
        expect_true(all(stepped$converged), label = label)
      }
      if (l2 >= 5) expect_lt(sum(stepped$iter), sum(sweeps$iter) / 2)
      expect_true(any(sweeps$beta == 0) && any(sweeps$beta != 0))
    }
    # max.iter caps the sweeps of all calls together
    capped <- column(path, max(path$grid$lambda2), pattern.min = 0,
                     max.iter = 6L, screen.min = Inf)
    expect_true(all(capped$iter <= 6L))
    expect_false(all(capped$converged))
  }
})
