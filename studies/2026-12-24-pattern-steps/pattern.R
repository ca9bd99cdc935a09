# Pattern steps: the default path from sums on one thread, lambda2 column
# by column, with the fits' steps to the exact minimiser of their pattern
# of signs and penalty regions (what vorn() does from 10^4 markers) against
# the sweeps alone (the steps off), side by side in one process.
#
#   Rscript studies/2026-12-24-pattern-steps/pattern.R [--p=1e5] [--n=1e4]
#     [--times=3]
#                           [--stats=<a saved vorn_stats object>]
#
# The sums are made up as in result-memory.R, or read from --stats (for
# example the sums of cv-file.R's genotypes, saveRDS(vorn_stats(X, y))).
# The grid is the default one (100 lambda1 x 7 lambda2, to lambda2.max).
# Each column runs --times times in turn, steps off then on. Reported per
# column and for the whole grid: off / on time (min and median of the
# runs), the sweeps, and the worst slope difference of each against a
# reference fitted with the steps at eps = 1e-30 (which stops only where a
# sweep leaves the slopes all but unchanged): how far the stop test at the
# default eps leaves either from the minimiser.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "..", "..", "bench", "common.R"))
})
ns <- asNamespace("VORN")

opt <- bench_options(list(p = 1e5, n = 1e4, times = 3, stats = ""))
st <- if (nzchar(opt$stats)) readRDS(opt$stats) else
  made_up_sums(as.integer(opt$p), opt$n, 9)
p <- length(st$n)
settings <- ns$path_settings(p, ns$marker_ref(st),
                             ns$path_arguments(list(), progress = FALSE))
path <- ns$prepare_path(st, settings)
rm(st)
grid <- path$grid
say(sprintf("%d markers, %d x %d grid, lambda2 up to %g", p,
            length(grid$lambda1), length(grid$lambda2), max(grid$lambda2)))

column <- function(lambda2, ...) {
  s <- utils::modifyList(path$settings, list(...))
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  col <- ns$fit_column(path$blocks, s, grid$lambda1, lambda2)
  list(col = col, secs = proc.time()[["elapsed"]] - t0)
}
# worst |slope difference| between two columns over their grid points
worst <- function(a, b) {
  d <- 0
  for (l in seq_along(a$index)) {
    x <- numeric(p)
    z <- numeric(p)
    x[a$index[[l]]] <- a$value[[l]]
    z[b$index[[l]]] <- b$value[[l]]
    d <- max(d, abs(x - z))
  }
  d
}

rows <- NULL
total <- matrix(0, opt$times, 2, dimnames = list(NULL, c("off", "on")))
sweeps <- c(off = 0, on = 0)
dist <- c(off = 0, on = 0)
for (l2 in grid$lambda2) {
  secs <- matrix(NA_real_, opt$times, 2, dimnames = list(NULL, c("off", "on")))
  for (r in seq_len(opt$times)) {
    off <- column(l2, pattern.min = Inf)
    on <- column(l2)
    secs[r, ] <- c(off$secs, on$secs)
  }
  ref <- column(l2, eps = 1e-30, max.iter = 1e6)$col
  d <- c(off = worst(off$col, ref), on = worst(on$col, ref))
  it <- c(off = sum(off$col$iter), on = sum(on$col$iter))
  total <- total + secs
  sweeps <- sweeps + it
  dist <- pmax(dist, d)
  ratio <- secs[, "off"] / secs[, "on"]
  say(sprintf(paste("lambda2 %g: off / on %s (min / median); %.2f / %.2f s;",
                    "sweeps %d / %d; distance from the minimiser %.2g / %.2g"),
              l2, paste(format(c(min(ratio), stats::median(ratio)),
                               digits = 3), collapse = " / "),
              stats::median(secs[, "off"]), stats::median(secs[, "on"]),
              it[["off"]], it[["on"]], d[["off"]], d[["on"]]))
  label <- sprintf("lambda2 %g", l2)
  rows <- rbind(rows,
    result_row("pattern", paste(label, "off / on, median"),
               stats::median(ratio), direction = "info", unit = "x"),
    result_row("pattern", paste(label, "distance off"), d[["off"]],
               direction = "info"),
    result_row("pattern", paste(label, "distance on"), d[["on"]],
               direction = "info"))
}
ratio <- total[, "off"] / total[, "on"]
say(sprintf(paste("whole grid: off / on %s (min / median); %.1f / %.1f s;",
                  "sweeps %d / %d; distance from the minimiser %.2g / %.2g"),
            paste(format(c(min(ratio), stats::median(ratio)), digits = 3),
                  collapse = " / "),
            stats::median(total[, "off"]), stats::median(total[, "on"]),
            sweeps[["off"]], sweeps[["on"]], dist[["off"]], dist[["on"]]))
rows <- rbind(rows,
  result_row("pattern", sprintf("p = %g, whole grid off / on, median", p),
             stats::median(ratio), direction = "info", unit = "x"),
  result_row("pattern", sprintf("p = %g, whole grid off / on, min", p),
             min(ratio), direction = "info", unit = "x"),
  result_row("pattern", "worst distance from the minimiser, off", dist[["off"]],
             direction = "info"),
  result_row("pattern", "worst distance from the minimiser, on", dist[["on"]],
             direction = "info"))
save_results("pattern", rows)
