# Screening: whole paths from sums on one thread, swept only where a slope
# can move (what vorn() does from 10^4 markers) against full sweeps at
# every grid point (screening off), side by side in one process.
#
#   Rscript bench/screening.R [--p=1e5] [--times=3] [--share=]
#                             [--big=1e6] [--big.times=3]
#
# Paths, each run --times times in turn, full then screened:
#   default  the 100 x 9 grid at p markers, down to the default
#            lambda1.min.ratio (the noise level of the marginal slopes)
#   lambda1.min.ratio = 0.001
#            the same grid to 0.001 lambda1.max, the default before: the
#            bottom of the path is dense (most marginal slopes of markers
#            without effect are non-zero there)
#   sparse   the same grid to lambda1.min.ratio = 0.3, a path that stops
#            before the markers without effect enter
#   big      a 100 x 1 grid (lambda2 = 0.1) at --big markers (0: left out)
# The sums are made up as in result-memory.R. A grid point is screened
# when its strong set holds at most --share of the markers (default: the
# package's setting, fit_column() in R/path.R).
#
# Reported per path: full / screened time (min and median of the runs),
# the sweeps, the non-zero share of the grid, the worst slope difference
# between the two over the whole grid (the stop test, `eps` on the
# squared change of a sweep, allows such differences), and from the full
# runs the share of the time spent at grid points with more than 80% of
# the slopes non-zero, which screening cannot shorten: one over it bounds
# the speed-up of any screening of that path.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})
ns <- asNamespace("VORN")
for (f in c("fit_column", "path_settings", "marker_ref", "path_arguments",
            "prepare_path", "progress_stage")) assign(f, get(f, ns))

opt <- bench_options(list(p = 1e5, n = 1e4, times = 3, share = "",
                          big = 1e6, big.times = 3))

# The grid's time stamps, one per grid point, from the progress hook.
stamps <- new.env()
options(VORN.progress.reporter = function(event, name, done, total) {
  if (event == "tick") stamps$t[done] <- proc.time()[["elapsed"]]
})

# The whole grid column by column with screening from `screen.min`
# markers: the slopes as a sparse p x (n1 n2) matrix, the sweeps, the
# seconds, and the seconds and non-zero count of every grid point.
fit_all <- function(path, screen.min, share) {
  settings <- path$settings
  settings$screen.min <- screen.min
  if (!is.na(share)) settings$screen.share <- share
  n1 <- length(path$grid$lambda1)
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  point <- list()
  cols <- lapply(path$grid$lambda2, function(l2) {
    stamps$t <- numeric(n1)
    start <- proc.time()[["elapsed"]]
    bar <- progress_stage("grid", n1, TRUE)
    col <- fit_column(path$blocks, settings, path$grid$lambda1, l2, bar)
    point[[length(point) + 1L]] <<- diff(c(start, stamps$t))
    col
  })
  secs <- proc.time()[["elapsed"]] - t0
  index <- unlist(lapply(cols, `[[`, "index"))
  where <- rep(seq_len(n1 * length(cols)),
               unlist(lapply(cols, function(c) lengths(c$index))))
  beta <- Matrix::sparseMatrix(i = index, j = where,
                               x = unlist(lapply(cols, `[[`, "value")),
                               dims = c(length(path$blocks$quad),
                                        n1 * length(cols)))
  list(beta = beta, secs = secs, point = unlist(point),
       nnz = unlist(lapply(cols, function(c) lengths(c$index))),
       sweeps = sum(vapply(cols, function(c) sum(c$iter), 1)))
}

bench_path <- function(tag, p, times, lambda1.min, lambda2 = NULL,
                       share = NA) {
  st <- made_up_sums(p, opt$n, 9)
  args <- list(lambda2 = if (is.null(lambda2)) lambda2_9 else lambda2)
  args$lambda1.min.ratio <- lambda1.min
  settings <- path_settings(p, marker_ref(st),
                            path_arguments(args, progress = FALSE))
  path <- prepare_path(st, settings)
  rm(st)
  secs <- matrix(NA_real_, times, 2,
                 dimnames = list(NULL, c("full", "screened")))
  dense <- numeric(times)
  for (r in seq_len(times)) {
    full <- fit_all(path, Inf, share)
    scr <- fit_all(path, settings$screen.min, share)
    secs[r, ] <- c(full$secs, scr$secs)
    dense[r] <- sum(full$point[full$nnz > 0.8 * p]) / sum(full$point)
    say(sprintf("%s run %d: full %.2f s (%d sweeps), screened %.2f s (%d)",
                tag, r, full$secs, full$sweeps, scr$secs, scr$sweeps))
  }
  ratio <- secs[, "full"] / secs[, "screened"]
  diff <- max(abs(full$beta - scr$beta))
  share_nz <- sum(full$nnz) / (p * length(full$nnz))
  grid <- sprintf("%d x %d", length(path$grid$lambda1),
                  length(path$grid$lambda2))
  say(sprintf(paste("%s (p = %g, %s): full / screened %s; non-zero share",
                    "%.3f; worst slope difference %.2g; time at points",
                    "over 80%% non-zero %.2f"), tag, p, grid,
              paste(format(ratio, digits = 3), collapse = ", "), share_nz,
              diff, stats::median(dense)))
  label <- sprintf("%s, p = %g, %s", tag, p, grid)
  target <- if (tag == "default") 3 else NA
  rbind(
    result_row("screening", paste(label, "full / screened, median"),
               stats::median(ratio), target,
               if (is.na(target)) "info" else "min", "x"),
    result_row("screening", paste(label, "full / screened, min"),
               min(ratio), direction = "info", unit = "x"),
    result_row("screening", paste(label, "full s, median"),
               stats::median(secs[, "full"]), direction = "info", unit = "s"),
    result_row("screening", paste(label, "screened s, median"),
               stats::median(secs[, "screened"]), direction = "info",
               unit = "s"),
    result_row("screening", paste(label, "sweeps full / screened"),
               full$sweeps / scr$sweeps, direction = "info"),
    result_row("screening", paste(label, "non-zero share"), share_nz,
               direction = "info"),
    result_row("screening", paste(label, "time share over 80% non-zero"),
               stats::median(dense), direction = "info"),
    result_row("screening", paste(label, "worst slope difference"), diff,
               direction = "info"))
}

share <- if (nzchar(opt$share)) as.numeric(opt$share) else NA
rows <- rbind(
  bench_path("default", opt$p, opt$times, NULL, share = share),
  bench_path("lambda1.min = 0.001", opt$p, opt$times, 0.001, share = share),
  bench_path("sparse", opt$p, opt$times, 0.3, share = share),
  if (opt$big > 0) {
    bench_path("big", opt$big, opt$big.times, 0.001, lambda2 = 0.1,
               share = share)
  })
save_results("screening", rows)
