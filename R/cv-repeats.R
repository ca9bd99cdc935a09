# cv.vorn(nrepeats = R): the cross-validation of R fold assignments,
# averaged (see the section Repeated cross-validation of ?cv.vorn).

# The "cv.vorn" object of R assignments drawn from `seed`: each one's
# cv.vorn() with its folds given, their errors combined. `y_missing` as
# cv.vorn() saw it.
cv_repeated <- function(X, y, weights, args, nfolds, fold, seed, R,
                        progress, threads, call, y_missing) {
  if (!is.null(fold)) {
    vorn_abort("`nrepeats` must be 1 with `fold`: the folds given are one ",
               "assignment; repeats draw their own.", arg = "nrepeats")
  }
  X <- resolve_x(X)
  check_X(X)
  if (inherits(X, "vorn_stats")) {
    vorn_abort("`nrepeats` must be 1 when `X` is a \"vorn_stats\" object: ",
               "its folds are fixed. Give the data to draw others.",
               arg = "nrepeats")
  }
  if (y_missing) vorn_abort("`y` must be given when `X` is a matrix.",
                            arg = "y")
  n <- nrow(X)
  # checked before the folds are drawn, so that a refused call leaves the
  # random number stream alone
  check_response(y, weights, n, rownames(X), ncol(X))
  check_count(nfolds, "nfolds", lower = 2, upper = n)
  if (!is.null(seed)) check_count(seed, "seed", lower = -.Machine$integer.max)
  folds <- with_seed(seed, lapply(seq_len(R), function(r) {
    sample(rep_len(seq_len(nfolds), n))
  }))
  runs <- lapply(folds, function(f) {
    # the grid's ends are judged once, on the mean
    withCallingHandlers(
      do.call(cv.vorn, c(list(X, y, weights), args,
                         list(fold = f, progress = progress,
                              threads = threads))),
      vorn_grid_edge = function(w) invokeRestart("muffleWarning"))
  })
  out <- combine_repeats(runs)
  # the runs were called with the data themselves
  out$call <- out$fit$call <- call
  fit <- out$fit
  k <- out$index.min[2L]
  n2 <- length(fit$lambda2)
  if (n2 > 1L && (k == n2 || k == 1L && fit$lambda2[1L] > 0)) {
    vorn_warn(grid_edge_text(fit$lambda2, k, fit$lambda2.max),
              class = "vorn_grid_edge")
  }
  out
}

# One "cv.vorn" object from the runs of several fold assignments on the
# same grid: `cve` their mean, the minimum and the one-standard-error
# choice taken on it, the fold-wise standard errors averaged over runs.
combine_repeats <- function(runs) {
  first <- runs[[1L]]
  R <- length(runs)
  cves <- simplify2array(lapply(runs, `[[`, "cve"))
  dim(cves) <- c(dim(first$cve), R)
  cve <- rowMeans(cves, dims = 2L)
  best <- which(cve == min(cve), arr.ind = TRUE)[1L, ]
  l <- best[[1L]]
  k <- best[[2L]]
  diff_se <- lapply(runs, function(run) {
    used <- run$held.out > 0
    wt <- run$held.out[used] / sum(run$held.out[used])
    err <- run$fold.loss[, , used, drop = FALSE] /
      rep(run$held.out[used], each = length(cve))
    fold_se(sweep(err, 3L, err[l, k, ]), wt)
  })
  cvse.diff <- Reduce(`+`, diff_se) / R
  cvse <- Reduce(`+`, lapply(runs, `[[`, "cvse")) / R
  within <- cve[, k] - cve[l, k] <= cvse.diff[, k]
  spread <- apply(cves, c(1L, 2L), stats::sd) / sqrt(R)
  dim(spread) <- dim(cve)
  first$cve <- cve
  first$cvse <- cvse
  first$cvse.diff <- cvse.diff
  first$index.min <- c(l, k)
  first$lambda1.min <- first$lambda1[l]
  first$lambda2.min <- first$lambda2[k]
  first$lambda1.1se <- max(first$lambda1[within])
  first$fold <- simplify2array(lapply(runs, `[[`, "fold"))
  first$fold.loss <- NULL
  first$held.out <- NULL
  first$nrepeats <- as.integer(R)
  first$cve.repeats <- cves
  first$cvse.repeats <- spread
  first
}
