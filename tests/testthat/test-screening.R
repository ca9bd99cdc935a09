# From 10^4 markers a grid point with few non-zero slopes is swept only
# where a slope can move (fit_column()); the slopes must be those of the
# full sweep within the convergence tolerance.

# The lambda1 path of one lambda2 as a matrix p x n1, with screening from
# `screen.min` markers on, of grid points whose strong set holds at most
# `share` of the markers.
screened_path <- function(path, lambda2, screen.min,
                          share = path$settings$screen.share) {
  settings <- path$settings
  settings$screen.min <- screen.min
  settings$screen.share <- share
  col <- VORN:::fit_column(path$blocks, settings, path$grid$lambda1,
                           lambda2)
  out <- matrix(0, length(path$blocks$quad), length(col$index))
  for (l in seq_along(col$index)) out[col$index[[l]], l] <- col$value[[l]]
  list(beta = out, converged = col$converged)
}

# `typed`: the share of the samples each marker is typed on (recycled).
screening_problem <- function(p, runs, seed, ..., typed = 1) {
  set.seed(seed)
  n <- 60
  X <- matrix(rnorm(n * p), n, p)
  truth <- numeric(p)
  # short blocks of effect between long runs of zeros
  for (start in runs) truth[start + 0:7] <- 0.5 * sin(seq(0.3, 2.8,
                                                        length.out = 8))
  y <- drop(X %*% truth) + rnorm(n)
  X[, 11] <- 3
  X[matrix(runif(n * p), n) > rep(rep_len(typed, p), each = n)] <- NA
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
    list(seed = 603, args = list(nlambda1 = 25, lambda1.min.ratio = 0.05,
                                 lambda2 = c(0, 2), standardize = FALSE)),
    # markers typed on all, 40% or 15% of the samples: information weights
    # from 0.2 to 1.9 on the linear terms, curvatures and MCP alike
    list(seed = 605, args = list(nlambda1 = 25, lambda2 = c(0.5, 5),
                                 penalty.factor = c(0, rep(1, 398), 0),
                                 typed = c(1, 0.4, 0.15))))
  calls <- new.env()
  ns <- asNamespace("VORN")
  # the markers of every call of the routine
  suppressMessages(trace("column_step", exit = bquote(
    assign("sizes", c(get("sizes", envir = .(calls)), returnValue()$swept),
           envir = .(calls))), where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("column_step", where = ns)))
  for (cs in cases) {
    path <- do.call(screening_problem,
                    c(list(p = 400, runs = c(40, 250), seed = cs$seed),
                      c(cs$args, eps = 1e-24, max.iter = 1e5)))
    q <- sum(!path$blocks$excluded)
    if (cs$seed == 605) expect_gt(diff(range(path$blocks$weight[-11])), 1)
    for (l2 in path$grid$lambda2) {
      calls$sizes <- integer()
      full <- screened_path(path, l2, Inf)
      expect_true(all(calls$sizes == q))
      # the package's share, and every grid point screened
      for (share in c(path$settings$screen.share, 1)) {
        calls$sizes <- integer()
        scr <- screened_path(path, l2, 0, share)
        label <- sprintf("seed %d, lambda2 %g, share %g", cs$seed, l2, share)
        expect_equal(scr$beta, full$beta, tolerance = 1e-9, label = label)
        expect_true(all(scr$converged) && all(full$converged))
        # few markers were swept where few slopes were non-zero
        expect_lt(min(calls$sizes), q / 4, label = label)
      }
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
  suppressMessages(trace("column_step", exit = bquote(
    assign("sizes", c(get("sizes", envir = .(calls)), returnValue()$swept),
           envir = .(calls))), where = ns, print = FALSE))
  fit <- local({
    on.exit(suppressMessages(untrace("column_step", where = ns)))
    vorn(st, nlambda1 = 20, lambda1.min.ratio = 0.02, lambda2 = c(0, 1),
         eps = 1e-24, max.iter = 1e5, threads = 1)
  })
  settings <- VORN:::path_settings(p, list(names = NULL, from = "X"),
    VORN:::path_arguments(list(nlambda1 = 20, lambda1.min.ratio = 0.02,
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

# The screening helpers' arithmetic in R, on a dense solution `beta`: the
# neighbour pull (right neighbour's term first), the strong set, the
# markers held at zero that break their condition, and the subset problem.
ref_pull <- function(beta, b, lambda2) {
  q <- length(beta)
  pull <- numeric(q)
  if (lambda2 > 0 && q > 1L) {
    m <- lambda2 * abs(beta)
    pull[-q] <- pull[-q] + b * m[-1L]
    pull[-1L] <- pull[-1L] + b * m[-q]
  }
  pull
}

ref_subset <- function(y, w, lin, a, b, keep, beta, lambda2) {
  q <- length(lin)
  held <- !seq_len(q) %in% keep
  out_l <- keep > 1L & held[pmax(keep - 1L, 1L)]
  out_r <- keep < q & held[pmin(keep + 1L, q)]
  added <- ifelse(out_l, c(0, b)[keep], 0) + ifelse(out_r, c(b, 0)[keep], 0)
  moved <- added > 0 & lambda2 > 0
  w_s <- w[keep]
  w_s[moved] <- w_s[moved] + lambda2 * added[moved]
  y_s <- y[keep]
  y_s[moved] <- -lin[keep][moved] / w_s[moved]
  m <- length(keep)
  b_s <- if (m > 1L) ifelse(diff(keep) == 1L, b[keep[-m]], 0) else numeric()
  list(y = y_s, w = w_s, a = a[keep], b = b_s, beta = beta[keep])
}

test_that("the compiled screening helpers agree with R to the bit", {
  set.seed(605)
  q <- 300
  for (case in 1:12) {
    lambda2 <- c(0, 0.3, 50)[(case - 1L) %% 3L + 1L]
    lin <- rnorm(q, sd = 0.1)
    a <- ifelse(runif(q) < 0.05, 0, runif(q, 0.5, 1.5))
    # chromosome breaks and pairs next to excluded markers weigh 0
    b <- ifelse(runif(q - 1L) < 0.1, 0, runif(q - 1L))
    beta <- numeric(q)
    # a few runs of non-zeros between long runs of zeros, some at the ends
    starts <- sample(c(1, q - 2, sample(q - 2, 3)), 3)
    for (s in starts) beta[s + 0:2] <- rnorm(3)
    # the sparse solution may list zeros too, also between two non-zeros
    beta[starts[1L] + 1L] <- 0
    at <- sort(union(which(beta != 0), c(starts[1L] + 1L, sample(q, 5))))
    lambda1 <- runif(1, 0.02, 0.2)
    prev <- lambda1 * runif(1, 1, 1.3)
    pull <- ref_pull(beta, b, lambda2)
    lab <- sprintf("case %d", case)
    strong <- which(abs(lin) + pull >= a * (2 * lambda1 - prev) |
                      a == 0 | beta != 0)
    expect_identical(VORN:::screen_strong(lin, a, b, at, beta[at],
                                          c(lambda1, prev, lambda2), q),
                     strong, label = lab)
    expect_null(VORN:::screen_strong(lin, a, b, at, beta[at],
                                     c(lambda1, prev, lambda2),
                                     length(strong) - 1))
    viol <- which(abs(lin) > a * lambda1 - pull & !seq_len(q) %in% at)
    expect_identical(VORN:::screen_violators(lin, a, b, at, beta[at],
                                             c(lambda1, lambda2)),
                     viol, label = lab)
    keep <- sort(union(strong, sample(q, 20)))
    w <- runif(q, 0.5, 2)
    y <- -lin / w
    expect_identical(VORN:::screen_subset(list(y = y, w = w, lin = lin), a,
                                          b, keep, at, beta[at], lambda2),
                     ref_subset(y, w, lin, a, b, keep, beta, lambda2),
                     label = lab)
  }
  # every marker violates: the list outgrows its first room
  expect_identical(VORN:::screen_violators(rep(1, 5000), rep(1, 5000),
                                           rep(1, 4999), integer(),
                                           numeric(), c(0.5, 1)), 1:5000)
})
