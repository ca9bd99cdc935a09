# Marker weights: does weighting each marker's term by its information
# (marker.weights = "information", n_j / mean n) lower the error of the
# slopes against equal weighting, on data where markers are typed on very
# different numbers of samples?
#
#   Rscript studies/2026-12-24-marker-weights/weighting.R [--reps=100]
#     [--n=400] [--seed=1] [--typed=selective]
#
# Every replicate simulates genotypes 0/1/2 drawn independently at each of
# 180 markers on three chromosomes (so the slope of a marker's own
# regression is, in the population, exactly its effect), effects in three
# regions whose neighbouring markers share a size (one region of equal
# sizes, one of equal sizes with random signs, one smooth bump), and
# missing calls at random at a rate drawn per marker from three tiers: a
# third of the markers typed on all samples, a third on 40% and a third
# on 10%, as after selective genotyping (--typed=mild instead: every
# marker typed on 88% to 100% of the samples, as in `vorn_example`, where
# the weights stay near 1). Both schemes get the same folds
# and the same grids (40 lambda1 x 15 lambda2, 0 and 0.01 to 81.92).
#
# Reported per scheme: the squared error of the slopes,
# sum((estimate - truth)^2), at the cross-validation choice and at the
# grid point of least error (the best the grid allows, which the CV does
# not know), min / median / mean over replicates; and paired: the ratio
# information / equal per replicate (min, median), the share of
# replicates where information is lower, and the paired Wilcoxon test.

local({
  home <- dirname(normalizePath(sub("^--file=", "",
    grep("^--file=", commandArgs(FALSE), value = TRUE)[1L])))
  source(file.path(home, "..", "..", "bench", "common.R"))
})

opt <- bench_options(list(reps = 100, n = 400, seed = 1,
                         typed = "selective"))
if (!opt$typed %in% c("selective", "mild")) {
  stop("--typed must be selective or mild", call. = FALSE)
}
lambda2 <- c(0, 0.01 * 2^(0:13))
schemes <- c("equal", "information")

simulate <- function(n, typed) {
  sizes <- c(70, 60, 50)
  p <- sum(sizes)
  chr <- rep(as.character(seq_along(sizes)), sizes)
  maf <- stats::runif(p, 0.1, 0.5)
  G <- matrix(stats::rbinom(n * p, 2, rep(maf, each = n)), n, p)
  beta <- numeric(p)
  beta[21:28] <- 0.3
  r2 <- 70 + 31:36
  beta[r2] <- 0.3 * sample(c(-1, 1), length(r2), replace = TRUE)
  r3 <- 130 + 20:31
  beta[r3] <- 0.4 * sin(pi * seq_along(r3) / (length(r3) + 1))
  y <- drop(sweep(G, 2, 2 * maf) %*% beta) + stats::rnorm(n)
  typed <- if (typed == "mild") stats::runif(p, 0.88, 1) else
    sample(rep(c(1, 0.4, 0.1), length.out = p))
  X <- G
  X[matrix(stats::runif(n * p), n, p) > rep(typed, each = n)] <- NA
  list(X = X, y = y, chr = chr, beta = beta, typed = typed)
}

sse <- function(b, truth) sum((b - truth)^2)

set.seed(opt$seed)
err <- array(NA_real_, c(opt$reps, 2, 2),
             list(NULL, schemes, c("cv", "best")))
l2_chosen <- matrix(NA_real_, opt$reps, 2, dimnames = list(NULL, schemes))
t0 <- proc.time()[["elapsed"]]
for (r in seq_len(opt$reps)) {
  d <- simulate(opt$n, opt$typed)
  fold <- sample(rep_len(1:10, opt$n))
  for (s in schemes) {
    cv <- withCallingHandlers(
      cv.vorn(d$X, d$y, chr = d$chr, fold = fold, nlambda1 = 40,
              lambda2 = lambda2, marker.weights = s, threads = 1),
      vorn_grid_edge = function(w) invokeRestart("muffleWarning"))
    err[r, s, "cv"] <- sse(coef(cv), d$beta)
    b <- as.array(cv$fit$beta)
    err[r, s, "best"] <- min(apply(b, c(2, 3), sse, truth = d$beta))
    l2_chosen[r, s] <- cv$lambda2.min
  }
  if (r %% 10 == 0) {
    say(sprintf("replicate %d of %d (%.0f s)", r, opt$reps,
                proc.time()[["elapsed"]] - t0))
  }
}

rows <- NULL
cat("\nSquared error of the slopes over", opt$reps, "replicates,",
    opt$typed, "typing\n")
for (at in c("cv", "best")) {
  for (s in schemes) {
    e <- err[, s, at]
    cat(sprintf("  %-4s %-11s min %.4f  median %.4f  mean %.4f\n", at, s,
                min(e), stats::median(e), mean(e)))
    for (f in c("min", "median", "mean")) {
      rows <- rbind(rows, result_row("weighting",
                                     paste(opt$typed, at, s, f),
                                     match.fun(f)(e), direction = "info"))
    }
  }
  ratio <- err[, "information", at] / err[, "equal", at]
  lower <- mean(err[, "information", at] < err[, "equal", at])
  w <- stats::wilcox.test(err[, "information", at], err[, "equal", at],
                          paired = TRUE, exact = FALSE)
  cat(sprintf(paste0("  %-4s information / equal per replicate: min %.3f ",
                     "median %.3f; information lower in %.0f%%; ",
                     "paired Wilcoxon p = %.2g\n"),
              at, min(ratio), stats::median(ratio), 100 * lower, w$p.value))
  rows <- rbind(rows,
    result_row("weighting", paste(opt$typed, at, "information / equal, min"),
               min(ratio), direction = "info", unit = "x"),
    result_row("weighting", paste(opt$typed, at,
                                  "information / equal, median"),
               stats::median(ratio), direction = "info", unit = "x"),
    result_row("weighting", paste(opt$typed, at, "share information lower"),
               lower,
               direction = "info"),
    result_row("weighting", paste(opt$typed, at, "paired Wilcoxon p"),
               w$p.value,
               direction = "info"))
}
cat("\nlambda2 chosen by cross-validation (replicates):\n")
print(apply(l2_chosen, 2, function(v) table(factor(v, lambda2))))
save_results(paste0("weighting-", opt$typed), rows,
             extra = list(err = err, lambda2 = l2_chosen))
