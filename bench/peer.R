# vorn() at lambda2 = 0 against ncvreg fitted marker by marker along the
# same lambda1 grid.
#
#   Rscript bench/peer.R [--n=500] [--p=2000] [--nlambda1=100]
#
# At lambda2 = 0 each marker's fit is an MCP regression on one standardised
# covariate; ncvreg standardises x with the 1/n variance and centres y, as
# vorn() does with unit weights and complete data, and its loss is
# (1/(2n))||y - X beta||^2, so the two must agree. Targets: at least 50
# times faster; coefficients equal to 1e-6.
#
# ncvreg is not a dependency of the package: when it is not installed, it
# is installed from CRAN into a private library (VORN_BENCH_LIB, default
# bench/.lib).

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(n = 500, p = 2000, nlambda1 = 100, gamma = 3))
n <- opt$n
p <- opt$p
gamma <- opt$gamma
eps <- 1e-10

lib <- Sys.getenv("VORN_BENCH_LIB", file.path(bench_home(), ".lib"))
if (!requireNamespace("ncvreg", quietly = TRUE)) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(lib, .libPaths()))
  if (!requireNamespace("ncvreg", quietly = TRUE)) {
    say("installing ncvreg into ", lib)
    repos <- getOption("repos")
    if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
      repos <- c(CRAN = "https://cloud.r-project.org")
    }
    utils::install.packages("ncvreg", lib = lib, repos = repos, quiet = TRUE)
  }
}
suppressPackageStartupMessages(library(ncvreg))
say("ncvreg ", format(utils::packageVersion("ncvreg")), ", VORN ",
    format(utils::packageVersion("VORN")))

say("p = ", p, ", n = ", n, ": simulating")
d <- simulate_markers(n, p, seed = 7)

t_vorn <- time_median(vorn(d$X, d$y, nlambda1 = opt$nlambda1, lambda2 = 0,
                           gamma = gamma, eps = eps), times = 5L)
fit <- attr(t_vorn, "value")
grid <- fit$lambda1
say("vorn(): ", format(t_vorn, digits = 3), " s for ", p, " markers x ",
    length(grid), " lambda1 values")

t_stats <- time_median(st <- vorn_stats(d$X, d$y), times = 5L)
t_grid <- time_median(vorn(st, lambda1 = grid, lambda2 = 0, gamma = gamma,
                           eps = eps), times = 5L)
say("  of which vorn_stats() ", format(t_stats, digits = 3),
    " s, the grid from the sums ", format(t_grid, digits = 3), " s")

# ncvreg requires a decreasing grid, which vorn's is.
stopifnot(all(diff(grid) < 0))
peer_path <- function(X, y, grid) {
  beta <- matrix(0, ncol(X), length(grid))
  icpt <- matrix(0, ncol(X), length(grid))
  for (j in seq_len(ncol(X))) {
    f <- ncvreg::ncvreg(X[, j, drop = FALSE], y, family = "gaussian",
                        penalty = "MCP", gamma = gamma, lambda = grid,
                        eps = eps, max.iter = 1e6, warn = FALSE)
    icpt[j, ] <- f$beta[1L, ]
    beta[j, ] <- f$beta[2L, ]
  }
  list(beta = beta, intercept = icpt)
}
t_peer <- elapsed(peer <- peer_path(d$X, d$y, grid))
say("ncvreg marker by marker: ", format(t_peer, digits = 3), " s")

diff_beta <- max(abs(fit$beta[, , 1L] - peer$beta))
diff_icpt <- max(abs(fit$intercept[, , 1L] - peer$intercept))
nz_vorn <- sum(fit$beta[, , 1L] != 0)
nz_agree <- mean((fit$beta[, , 1L] != 0) == (peer$beta != 0))
say("max |slope difference| ", format(diff_beta, digits = 3),
    ", max |intercept difference| ", format(diff_icpt, digits = 3),
    ", non-zero pattern agreement ", format(nz_agree, digits = 6),
    " (", nz_vorn, " non-zero slopes)")

if (diff_beta > 1e-6) {
  # Where they part: the ratio of the lambda at which each marker enters
  # tells whether the penalty scales differ.
  first <- function(B) apply(B != 0, 1L, function(z) match(TRUE, z))
  fv <- first(fit$beta[, , 1L])
  fp <- first(peer$beta)
  say("markers entering at a different grid point: ",
      sum(fv != fp, na.rm = TRUE), " of ", sum(!is.na(fv) | !is.na(fp)))
  worst <- which.max(apply(abs(fit$beta[, , 1L] - peer$beta), 1L, max))
  print(rbind(vorn = fit$beta[worst, , 1L], ncvreg = peer$beta[worst, ])[
    , 1:min(10, length(grid))])
}

rows <- rbind(
  result_row("peer", sprintf("ncvreg per marker / vorn(), p = %g, n = %g",
                             p, n), t_peer / t_vorn, 50, "min", "x"),
  result_row("peer", "max |slope(vorn) - slope(ncvreg)|", diff_beta, 1e-6,
             "max"),
  result_row("peer", "max |intercept(vorn) - intercept(ncvreg)|", diff_icpt,
             1e-6, "max"),
  result_row("peer", "vorn() seconds", t_vorn, direction = "info",
             unit = "s"),
  result_row("peer", "  of which vorn_stats() seconds", t_stats,
             direction = "info", unit = "s"),
  result_row("peer", "  of which the grid from the sums seconds", t_grid,
             direction = "info", unit = "s"),
  result_row("peer", "ncvreg per marker / the grid from the sums",
             t_peer / t_grid, direction = "info", unit = "x"),
  result_row("peer", "ncvreg seconds", t_peer, direction = "info",
             unit = "s"))
save_results("peer", rows)
