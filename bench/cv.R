# Ten-fold cross-validation against the full-data path on the same data.
#
#   Rscript bench/cv.R [--n=1000] [--p=10000] [--nfolds=10]
#
# Both use the grid of 100 lambda1 x 9 lambda2 (lambda2_9 in common.R).
# cv.vorn() reads the data once for the full and the per-fold sums, fits
# the full path and one path per fold. Target: cv.vorn() at most 12 times the full vorn() path.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(n = 1000, p = 1e4, nfolds = 10))
n <- opt$n
p <- opt$p
say("p = ", p, ", n = ", n, ": simulating")
d <- simulate_markers(n, p, seed = 3)

t_full <- time_median(vorn(d$X, d$y, lambda2 = lambda2_9), times = 2L)
fit <- attr(t_full, "value")
say("vorn() full path: ", format(t_full, digits = 3), " s (",
    length(fit$lambda1), " x ", length(fit$lambda2), " grid, ",
    sum(fit$iter), " sweeps)")

set.seed(5)
fold <- sample(rep_len(seq_len(opt$nfolds), n))
# The simulated effects are smooth enough that the minimum may sit at the
# largest lambda2, which cv.vorn() rightly points out; not a concern here.
t_cv <- elapsed(cv <- suppressWarnings(cv.vorn(d$X, d$y, fold = fold,
                                                lambda2 = lambda2_9)))
say("cv.vorn(): ", format(t_cv, digits = 3), " s; minimum at lambda1 = ",
    format(cv$lambda1.min, digits = 4), ", lambda2 = ", cv$lambda2.min)

# Where the time goes: the passes over the data and the fits from sums.
t_stats <- time_median(vorn_stats(d$X, d$y), times = 2L)
t_stats_fold <- time_median(st <- vorn_stats(d$X, d$y, fold = fold),
                            times = 2L)
st <- attr(t_stats_fold, "value")
t_grid <- elapsed(vorn(st, lambda2 = lambda2_9))
say("vorn_stats(): ", format(t_stats, digits = 3), " s; with folds ",
    format(t_stats_fold, digits = 3), " s; the full grid from sums ",
    format(t_grid, digits = 3), " s")

rows <- rbind(
  result_row("cv", sprintf("cv.vorn(%d folds) / vorn(), p = %g, n = %g",
                           as.integer(opt$nfolds), p, n),
             t_cv / t_full, 12, "max", "x"),
  result_row("cv", "cv.vorn() seconds", t_cv, direction = "info", unit = "s"),
  result_row("cv", "vorn() full path seconds", t_full, direction = "info",
             unit = "s"),
  result_row("cv", "vorn_stats() seconds", t_stats, direction = "info",
             unit = "s"),
  result_row("cv", "vorn_stats(fold =) seconds", t_stats_fold,
             direction = "info", unit = "s"),
  result_row("cv", "one 100 x 9 grid from sums seconds", t_grid,
             direction = "info", unit = "s"))
save_results("cv", rows)
