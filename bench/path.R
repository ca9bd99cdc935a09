# The lambda1 path from per-marker sums against the naive loop that hands
# the routine every raw observation at every grid point.
#
#   Rscript bench/path.R [--n=1000] [--p=10000] [--nlambda1=100]
#                        [--lambda2=0.1] [--sizes=1000,3000,10000]
#
# Targets: the path by vorn() at least 20 times faster than the raw loop,
# and at most 3 times one raw-block fit at a single lambda1; both give the
# same coefficients (to about 1e-8). The time against p goes to
# bench/figures/path-vs-p.png.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(n = 1000, p = 1e4, nlambda1 = 100, lambda2 = 0.1,
                          sizes = "1000,3000,10000", gamma = 3))
sizes <- as.numeric(strsplit(opt$sizes, ",")[[1L]])
n <- opt$n
gamma <- opt$gamma
max.iter <- 1000L
eps <- 1e-10

# The raw blocks of standardised data: marker j's block holds x_j centred
# and scaled to mean square 1 and y centred, all observations weight 1.
raw_blocks <- function(X, y) {
  n <- nrow(X)
  xc <- sweep(X, 2L, colMeans(X))
  scale <- sqrt(colSums(xc * xc) / n)
  xs <- sweep(xc, 2L, scale, "/")
  rm(xc)
  list(y = rep(y - mean(y), ncol(X)), x = as.vector(xs),
       w = rep(1, length(xs)), nobs = rep(as.integer(n), ncol(X)),
       scale = scale)
}

# The path by one call of the routine per grid point on all raw
# observations, each starting from the previous solution.
raw_path <- function(blocks, lambda1, lambda2) {
  p <- length(blocks$nobs)
  a <- rep(1, p)
  b <- rep(1, p - 1L)
  beta <- matrix(0, p, length(lambda1))
  iter <- integer(length(lambda1))
  start <- numeric(p)
  for (l in seq_along(lambda1)) {
    res <- .C("VORN", blocks$y, blocks$x, blocks$nobs, blocks$w, a, b,
              c(lambda1[l], lambda2), beta = start, as.double(gamma),
              c(p, max.iter - 1L), eps, iter = 0L, NAOK = TRUE,
              PACKAGE = "VORN")
    start <- res$beta
    beta[, l] <- res$beta
    iter[l] <- res$iter
  }
  list(beta = beta, iter = iter)
}

one_size <- function(p, full = FALSE) {
  say("p = ", p, ", n = ", n, ": simulating")
  d <- simulate_markers(n, p, seed = p)
  t_path <- time_median(vorn(d$X, d$y, nlambda1 = opt$nlambda1,
                             lambda2 = opt$lambda2, gamma = gamma,
                             max.iter = max.iter, eps = eps), times = 3L)
  fit <- attr(t_path, "value")
  say("  vorn() path: ", format(t_path, digits = 3), " s (runs: ",
      paste(format(attr(t_path, "all"), digits = 3), collapse = ", "), ")")
  t_stats <- time_median(vorn_stats(d$X, d$y), times = 3L)
  st <- attr(t_stats, "value")
  t_grid <- time_median(vorn(st, lambda1 = fit$lambda1,
                             lambda2 = opt$lambda2, gamma = gamma,
                             max.iter = max.iter, eps = eps), times = 3L)
  rm(st)
  blocks <- raw_blocks(d$X, d$y)
  rm(d)
  gc(FALSE)
  t_raw <- elapsed(raw <- raw_path(blocks, fit$lambda1, opt$lambda2))
  say("  raw loop: ", format(t_raw, digits = 3), " s over ",
      length(fit$lambda1), " grid points on ", length(blocks$x),
      " observations")
  std_beta <- fit$beta[, , 1L] * blocks$scale
  diff <- max(abs(std_beta - raw$beta))
  same_iter <- mean(raw$iter == fit$iter[, 1L])
  out <- list(p = p, t_path = t_path, t_stats = t_stats, t_grid = t_grid,
              t_raw = t_raw,
              diff = diff, same_iter = same_iter,
              sweeps = sum(fit$iter[, 1L]), lambda1 = fit$lambda1)
  if (full) {
    mid <- fit$lambda1[ceiling(length(fit$lambda1) / 2)]
    t_fit <- time_median(vorn_fit(blocks$y, blocks$x, blocks$nobs,
                                  weights = blocks$w, lambda1 = mid,
                                  lambda2 = opt$lambda2, gamma = gamma,
                                  max.iter = max.iter, eps = eps), times = 3L)
    f1 <- attr(t_fit, "value")
    pp <- length(blocks$nobs)
    t_call <- time_median(.C("VORN", blocks$y, blocks$x, blocks$nobs,
                             blocks$w, rep(1, pp), rep(1, pp - 1L),
                             c(mid, opt$lambda2), beta = numeric(pp),
                             as.double(gamma), c(pp, max.iter - 1L), eps,
                             iter = 0L, NAOK = TRUE, PACKAGE = "VORN"),
                          times = 3L)
    say("  one raw-block fit at lambda1 = ", format(mid, digits = 4),
        ": vorn_fit() ", format(t_fit, digits = 3), " s (", f1$iter,
        " sweeps), bare .C ", format(t_call, digits = 3), " s")
    out$t_fit <- t_fit
    out$t_call <- t_call
    out$fit_iter <- f1$iter
  }
  out
}

runs <- lapply(sizes, function(p) one_size(p, full = p == opt$p))
main <- runs[[which(sizes == opt$p)[1L]]]

tab <- data.frame(p = sapply(runs, `[[`, "p"),
                  vorn_s = sapply(runs, `[[`, "t_path"),
                  stats_s = sapply(runs, `[[`, "t_stats"),
                  grid_s = sapply(runs, `[[`, "t_grid"),
                  raw_loop_s = sapply(runs, `[[`, "t_raw"),
                  speedup = sapply(runs, function(r) r$t_raw / r$t_path),
                  max_abs_diff = sapply(runs, `[[`, "diff"),
                  same_sweeps = sapply(runs, `[[`, "same_iter"))
cat("\nTime against p (n = ", n, ", ", opt$nlambda1, " lambda1 values, ",
    "lambda2 = ", opt$lambda2, "):\n", sep = "")
print(tab, row.names = FALSE, digits = 4)

fig <- file.path(bench_home(), "figures", "path-vs-p.png")
dir.create(dirname(fig), showWarnings = FALSE, recursive = TRUE)
grDevices::png(fig, width = 900, height = 650, res = 120)
yr <- range(c(tab$vorn_s, tab$raw_loop_s, tab$grid_s))
graphics::plot(tab$p, tab$raw_loop_s, log = "xy", type = "b", pch = 19,
               col = "firebrick", ylim = yr * c(0.7, 3), yaxt = "n",
               xlab = "markers p", ylab = "",
               main = sprintf(paste0("%d-value lambda1 path, n = %d samples,",
                                     " lambda2 = %g"),
                              as.integer(opt$nlambda1), as.integer(n),
                              opt$lambda2))
ticks <- c(1, 3) * rep(10^(-3:3), each = 2)
graphics::axis(2, at = ticks, labels = format(ticks, scientific = FALSE,
                                              drop0trailing = TRUE),
               las = 1, cex.axis = 0.8)
graphics::lines(tab$p, tab$vorn_s, type = "b", pch = 17, col = "navy")
graphics::lines(tab$p, tab$grid_s, type = "b", pch = 2, col = "navy",
                lty = 2)
graphics::mtext("seconds for the whole path", side = 2, line = 3)
graphics::legend("topleft", bty = "n", pch = c(19, 17, 2),
                 col = c("firebrick", "navy", "navy"), lty = c(1, 1, 2),
                 legend = c("raw blocks, one routine call per grid point",
                            "vorn(): per-marker sums, then the grid",
                            "  of which the grid from the sums"))
graphics::text(tab$p, tab$vorn_s, sprintf("%.0fx", tab$speedup), pos = 1,
               cex = 0.8)
grDevices::dev.off()
say("figure: ", fig)

rows <- rbind(
  result_row("path", sprintf("raw loop / vorn() path, p = %g", opt$p),
             main$t_raw / main$t_path, 20, "min", "x"),
  result_row("path", "vorn() path / one vorn_fit() on raw blocks",
             main$t_path / main$t_fit, 3, "max", "x"),
  result_row("path", "vorn() path / one bare .C call on raw blocks",
             main$t_path / main$t_call, direction = "info", unit = "x"),
  result_row("path", "max |beta(vorn) - beta(raw)| (standardised)",
             max(tab$max_abs_diff), 1e-8, "max"),
  result_row("path", sprintf("vorn() path seconds, p = %g", opt$p),
             main$t_path, direction = "info", unit = "s"),
  result_row("path", "  of which vorn_stats() seconds", main$t_stats,
             direction = "info", unit = "s"),
  result_row("path", "  of which the grid from the sums seconds",
             main$t_grid, direction = "info", unit = "s"),
  result_row("path", "raw loop / the grid from the sums",
             main$t_raw / main$t_grid, direction = "info", unit = "x"),
  result_row("path", sprintf("raw loop seconds, p = %g", opt$p), main$t_raw,
             direction = "info", unit = "s"),
  result_row("path", "one vorn_fit() on raw blocks seconds", main$t_fit,
             direction = "info", unit = "s"),
  result_row("path", "one bare .C call on raw blocks seconds", main$t_call,
             direction = "info", unit = "s"))
save_results("path", rows, extra = list(by_p = tab))
