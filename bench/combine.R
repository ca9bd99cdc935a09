# How close summaries combined from pieces come to those of the whole, and
# what the combination costs beside the pass over the data.
#
#   Rscript bench/combine.R [--n=2000] [--p=5000] [--pieces=4] [--times=3]
#
# The data: n samples x p markers (normal, 1% of the cells missing),
# weights uniform on 0.5-2, y from 50 markers of effect plus noise, folds
# from the sample ids by vorn_folds(), 10 folds. Pieces: the samples in
# `pieces` shards (by = "samples"), the markers in `pieces` sets (by =
# "markers") and the samples in `pieces` cohorts with shifted means of x
# and y (by = "cohorts", against the whole adjusted for the cohort
# factor, and each marker's slope against lm(y ~ cohort + x) on 200
# markers). The error is the largest difference of a sum (totals and
# folds) relative to the largest of its column; targets 1e-12 (markers,
# samples) and 1e-10 (cohorts). Time: vorn_stats_combine() against the
# pass over the whole (vorn_stats() on one thread), min and median of
# `times` runs side by side.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "common.R"))
})
opt <- bench_options(list(n = 2000, p = 5000, pieces = 4, times = 3))
n <- opt$n
p <- opt$p
set.seed(1)
X <- matrix(rnorm(n * p, mean = 1), n, p,
            dimnames = list(NULL, sprintf("m%05d", seq_len(p))))
X[sample(n * p, n * p / 100)] <- NA
w <- runif(n, 0.5, 2)
y <- drop(ifelse(is.na(X[, 1:50]), 0, X[, 1:50]) %*% rnorm(50, sd = 0.2)) +
  rnorm(n)
ids <- sample(1e9, n)
fold <- vorn_folds(ids, 10)
shard <- rep(seq_len(opt$pieces), length.out = n)

# The largest difference of a sum (totals and folds) relative to the size
# of its column: the largest value, or for sx and sy (near 0 about the
# means) their bound sqrt(sw sxx) and sqrt(sw syy).
err <- function(s, ref) {
  size <- function(m) {
    top <- apply(abs(m), 2L, max)
    top[["sx"]] <- sqrt(top[["sw"]] * top[["sxx"]])
    top[["sy"]] <- sqrt(top[["sw"]] * top[["syy"]])
    top
  }
  total <- max(sweep(abs(s$sums - ref$sums), 2L, size(ref$sums), "/"))
  folds <- max(vapply(seq_len(dim(ref$fold.sums)[3L]), function(f) {
    a <- s$fold.sums[, , f]
    b <- ref$fold.sums[, , f]
    colnames(b) <- colnames(a) <- colnames(ref$sums)
    max(sweep(abs(a - b), 2L, size(b), "/"))
  }, 0))
  max(total, folds)
}

whole <- vorn_stats(X, y, w, fold = fold, threads = 1)
rows <- split(seq_len(n), shard)
by_shard <- unlist(rows, use.names = FALSE)
ref_shard <- vorn_stats(X[by_shard, ], y[by_shard], w[by_shard],
                        fold = fold[by_shard], threads = 1)
shards <- lapply(rows, function(i) vorn_stats(X[i, ], y[i], w[i],
                                              fold = fold[i], threads = 1))
sets <- lapply(split(seq_len(p), cut(seq_len(p), opt$pieces)), function(j)
  vorn_stats(X[, j], y, w, fold = fold, threads = 1))

# cohorts: shifted means, and the whole adjusted for the cohort factor
shift <- seq_len(opt$pieces)
Xc <- X + shift[shard]
yc <- y + 2 * shift[shard]
cohorts <- lapply(rows, function(i) vorn_stats(Xc[i, ], yc[i], w[i],
                                               fold = fold[i], threads = 1))
ok <- !is.na(Xc)
wm <- function(v, m) colSums(w * v * m, na.rm = TRUE) / colSums(w * m)
Xa <- Xc
Ya <- matrix(yc, n, p)
pooled_x <- wm(ifelse(ok, Xc, 0), ok)
pooled_y <- wm(matrix(yc, n, p), ok)
for (k in seq_len(opt$pieces)) {
  in_k <- shard == k
  m <- ok & in_k
  Xa[in_k, ] <- sweep(Xc[in_k, , drop = FALSE], 2L,
                      wm(ifelse(ok, Xc, 0), m) - pooled_x)
  Ya[in_k, ] <- sweep(Ya[in_k, , drop = FALSE], 2L,
                      wm(matrix(yc, n, p), m) - pooled_y)
}
Xa <- Xa[by_shard, ]
Ya <- Ya[by_shard, ]
ref_coh <- vorn_stats(Xa, Ya, w[by_shard], fold = fold[by_shard],
                      threads = 1)

t_pass <- time_median(vorn_stats(X, y, w, fold = fold, threads = 1),
                      opt$times)
t_samples <- time_median(vorn_stats_combine(shards, by = "samples"),
                         opt$times)
t_markers <- time_median(vorn_stats_combine(sets), opt$times)
t_cohorts <- time_median(vorn_stats_combine(cohorts, by = "cohorts"),
                         opt$times)
s_samples <- attr(t_samples, "value")
s_markers <- attr(t_markers, "value")
s_cohorts <- attr(t_cohorts, "value")
cohort <- shard[by_shard]
j <- seq_len(200)
slope <- s_cohorts$sums[j, "sxy"] / s_cohorts$sums[j, "sxx"]
by_lm <- vapply(j, function(k) {
  coef(lm(yc[by_shard] ~ factor(cohort) + Xc[by_shard, k],
          weights = w[by_shard]))[[opt$pieces + 1L]]
}, 0)
lm_err <- max(abs(slope - by_lm) / max(abs(by_lm)))

say(sprintf("n %d, p %d, %d pieces; pass %.3f s (median)", n, p,
            opt$pieces, t_pass))
rows_out <- list(
  result_row("combine", "samples: largest relative error",
             err(s_samples, ref_shard), 1e-12, "max"),
  result_row("combine", "markers: largest relative error",
             err(s_markers, whole), 1e-12, "max"),
  result_row("combine", "cohorts: largest relative error",
             err(s_cohorts, ref_coh), 1e-10, "max"),
  result_row("combine", "cohorts: slopes against lm()", lm_err, 1e-10,
             "max"),
  result_row("combine", "samples: time / pass (median)",
             t_samples / t_pass, direction = "info", unit = "x"),
  result_row("combine", "markers: time / pass (median)",
             t_markers / t_pass, direction = "info", unit = "x"),
  result_row("combine", "cohorts: time / pass (median)",
             t_cohorts / t_pass, direction = "info", unit = "x"))
rows_out <- do.call(rbind, rows_out)
save_results("combine", rows_out)
for (t in list(samples = t_samples, markers = t_markers,
               cohorts = t_cohorts, pass = t_pass)) {
  cat(sprintf("min %.4f s, median %.4f s\n", min(attr(t, "all")),
              stats::median(attr(t, "all"))))
}
