# Cross-validation from sums at genome scale, on one and on several
# workers, against one serial vorn() path on the same sums.
#
#   Rscript bench/cv-sums.R [--n=500] [--p=1e5] [--nfolds=10]
#                           [--nlambda1=30] [--threads=4] [--times=3]
#
# The data (n samples x p markers, simulated) are reduced once to per-fold
# sums with vorn_stats(fold =); every figure below is a fit from those
# sums, so it measures the fits and the held-out scoring alone. Each run
# times, side by side: one vorn() path (threads = 1, the baseline), then
# cv.vorn() with threads = 1 and with --threads workers; the ratios are
# taken within a run, and their min and median over --times runs are
# reported. The grid is 9 lambda2 values (lambda2_9) x --nlambda1
# lambda1 values (fewer than the default 100 to keep the run short; the
# ratios do not depend on it). Targets: at most 12x on one thread and at
# most 4x on four.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})

opt <- bench_options(list(n = 500, p = 1e5, nfolds = 10, nlambda1 = 30,
                          threads = 4, times = 3))
say("p = ", opt$p, ", n = ", opt$n, ": simulating")
d <- simulate_markers(opt$n, opt$p, seed = 7)
set.seed(8)
fold <- sample(rep_len(seq_len(opt$nfolds), opt$n))
st <- vorn_stats(d$X, d$y, fold = fold)
rm(d)
invisible(gc())

runs <- list()
for (r in seq_len(opt$times)) {
  t_path <- elapsed(fit <- vorn(st, nlambda1 = opt$nlambda1,
                                lambda2 = lambda2_9, threads = 1))
  # the minimum may sit at an edge of the lambda2 grid; not a concern here
  t_cv1 <- elapsed(cv1 <- suppressWarnings(
    cv.vorn(st, nlambda1 = opt$nlambda1, lambda2 = lambda2_9, threads = 1)))
  t_cvt <- elapsed(cvt <- suppressWarnings(
    cv.vorn(st, nlambda1 = opt$nlambda1, lambda2 = lambda2_9,
            threads = opt$threads)))
  same <- identical(cv1$cve, cvt$cve) && identical(cv1$cvse, cvt$cvse) &&
    identical(cv1$fit$beta, cvt$fit$beta) &&
    identical(cv1$fit$iter, cvt$fit$iter)
  say(sprintf(paste0("run %d: vorn() %.2f s; cv.vorn() 1 thread %.2f s ",
                     "(%.2fx), %d threads %.2f s (%.2fx); identical: %s"),
              r, t_path, t_cv1, t_cv1 / t_path, as.integer(opt$threads),
              t_cvt, t_cvt / t_path, same))
  runs[[r]] <- c(path = t_path, cv1 = t_cv1, cvt = t_cvt, same = same)
}
runs <- do.call(rbind, runs)
r1 <- runs[, "cv1"] / runs[, "path"]
rt <- runs[, "cvt"] / runs[, "path"]
nz <- sum(fit$beta != 0)
say("non-zero slopes of the full fit: ", nz, " of ", length(fit$beta))

label <- sprintf("p = %g, %d folds, %d x %d grid", opt$p,
                 as.integer(opt$nfolds), length(fit$lambda1),
                 length(fit$lambda2))
rows <- rbind(
  result_row("cv-sums", paste("cv.vorn() 1 thread / vorn(), median,", label),
             stats::median(r1), 12, "max", "x"),
  result_row("cv-sums", "cv.vorn() 1 thread / vorn(), min", min(r1),
             direction = "info", unit = "x"),
  result_row("cv-sums", sprintf("cv.vorn() %d threads / vorn(), median",
                                as.integer(opt$threads)),
             stats::median(rt), 4, "max", "x"),
  result_row("cv-sums", sprintf("cv.vorn() %d threads / vorn(), min",
                                as.integer(opt$threads)), min(rt),
             direction = "info", unit = "x"),
  result_row("cv-sums", "vorn() seconds, median", stats::median(runs[, "path"]),
             direction = "info", unit = "s"),
  result_row("cv-sums", "same results on 1 and more threads (1 = yes)",
             as.numeric(all(runs[, "same"] == 1)), 1, "min"))
save_results("cv-sums", rows, extra = list(runs = runs))
