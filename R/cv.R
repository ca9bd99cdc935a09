#' Cross-validation over both penalty levels
#'
#' Splits the samples (rows of `X`) into folds, fits the grid of [vorn()]
#' on every training set and scores each grid point by its held-out loss.
#' The data are read once: per-fold sums come from one pass over `X`
#' ([vorn_stats()] with `fold`), and each training set's sums are the
#' totals minus its fold's.
#'
#' The held-out loss of a fold at a grid point is the weighted squared
#' error of every marker's fitted line (intercept and slope from the
#' training fit) on the fold's available samples, summed over markers and
#' divided by the number of held-out observations (sample-marker pairs).
#' `cve` is the mean of the fold losses weighted by those numbers and
#' `cvse` its standard error.
#'
#' All markers are scored on the same held-out responses, so a fold whose
#' responses are hard to predict raises the loss at every grid point alike,
#' and `cvse` is wide compared with the differences between grid points.
#' The one-standard-error rule therefore compares grid points fold by
#' fold: `cvse.diff` is the standard error of each grid point's difference
#' in loss from the minimum, and `lambda1.1se` is the largest `lambda1` at
#' `lambda2.min` whose `cve` exceeds the minimum by at most its
#' `cvse.diff`.
#'
#' @inheritParams vorn
#' @param X A numeric matrix as in [vorn()] with at least two rows, or a
#'   `"vorn_stats"` object built with `fold`, in which case `y`, `weights`,
#'   `nfolds`, `fold` and `seed` are not given.
#' @param ... Arguments passed on to [vorn()] that set the grid and the
#'   model: `lambda1`, `nlambda1`, `lambda1.min`, `lambda2`, `gamma`,
#'   `penalty.factor`, `smooth.weights`, `chr`, `pos`, `standardize`,
#'   `max.iter`, `eps`, `warn`. Every fold uses the full-data fit's grid.
#' @param nfolds Number of folds, a whole number from 2 to the number of
#'   samples (default 10). Ignored when `fold` is given.
#' @param fold Fold labels, one per sample, with at least two distinct
#'   labels (if named, in the order of `rownames(X)`, or without row names
#'   of `names(y)`); `NULL` (default) draws `nfolds` folds of equal size at
#'   random.
#' @param seed A whole number, or `NULL` (default) to draw the folds from
#'   the current random number stream. With a seed the folds are drawn
#'   after `set.seed(seed)` and the stream is restored afterwards, so the
#'   same `seed` and data give identical results. `nfolds` and `seed` are
#'   refused together with `fold`.
#' @return An object of class `"cv.vorn"`, a list with `cve`, `cvse` and
#'   `cvse.diff` (matrices `length(lambda1)` x `length(lambda2)`; `cvse.diff`
#'   is 0 at the minimum), `lambda1` and `lambda2` (the grids),
#'   `lambda1.min` and `lambda2.min` (the grid point of smallest `cve`),
#'   `index.min` (its row and column), `lambda1.1se` (the largest `lambda1`
#'   whose `cve` at `lambda2.min` is within one `cvse.diff` of the
#'   minimum), `fold` (the fold of each sample), `nfolds`, `fit` (the
#'   full-data `"vorn"` fit) and `call`.
#'
#'   A warning is given when the minimum lies at the largest `lambda2`, or
#'   at the smallest when that is above zero: the grid may not reach the
#'   best smoothing level.
#' @seealso [vorn()], [coef.cv.vorn()], [plot.cv.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, pos = d$pos, nfolds = 5, seed = 1)
#' cv
#' b <- coef(cv)
#' table(truth = d$beta != 0, selected = b != 0)
#' # folds given by the user, for example families kept together
#' fam <- rep(1:5, length.out = nrow(d$X))
#' cv_fam <- cv.vorn(d$X, d$y, chr = d$chr, fold = fam, nlambda1 = 30,
#'                   lambda2 = c(0, 0.64, 2.56))
#' cv_fam$lambda1.min
#' @export
cv.vorn <- function(X, y, weights = NULL, ..., nfolds = 10, fold = NULL,
                    seed = NULL, threads = NULL) {
  call <- match.call()
  X <- resolve_x(X)
  path_args <- check_path_args(list(...))
  path_args[c("chr", "pos")] <- marker_positions(X, path_args$chr,
                                                 path_args$pos)
  p <- marker_count(X)
  markers <- marker_ref(X)
  checked <- do.call(check_path_settings,
                     c(list(p = p, markers = markers), path_args))
  if (inherits(X, "vorn_stats")) {
    if (is.null(X$fold.sums)) {
      vorn_abort("`X` must be a \"vorn_stats\" object built with `fold` ",
                 "for cross-validation.")
    }
    if (!is.null(fold) || !is.null(seed) || !missing(nfolds)) {
      vorn_abort("`fold`, `nfolds` and `seed` must not be given when `X` ",
                 "is a \"vorn_stats\" object: its folds are fixed.")
    }
    stats <- input_sums(X, y, weights, missing(y))
  } else {
    n <- nrow(X)
    if (n < 2L) {
      vorn_abort("`X` must have at least 2 rows (samples) for ",
                 "cross-validation; got ", n, ".")
    }
    if (missing(y)) vorn_abort("`y` must be given when `X` is a matrix.")
    # the data are checked before the folds are drawn, so that a refused
    # call leaves the random number stream alone
    samples <- rownames(X)
    check_response(y, weights, n, samples, p = p)
    if (is.null(fold)) {
      check_count(nfolds, "nfolds", lower = 2, upper = n)
      if (!is.null(seed)) {
        check_count(seed, "seed", lower = -.Machine$integer.max)
      }
      fold <- with_seed(seed, sample(rep_len(seq_len(nfolds), n)))
    } else if (!missing(nfolds) || !is.null(seed)) {
      vorn_abort("`nfolds` and `seed` must not be given with `fold`: the ",
                 "folds are already chosen.")
    } else {
      check_fold(fold, n, sample_names(samples, y))
    }
    stats <- vorn_stats(X, y, weights, fold = fold, neighbour.cor =
                          identical(checked$smooth.weights, "cor"),
                        threads = threads)
  }

  path <- prepare_path(stats, NULL, NULL, TRUE, path_args, markers)
  # every fold is fitted with the full fit's resolved weights
  full <- path$settings
  settings <- list(penalty.factor = full$penalty.factor,
                   smooth.weights = pair_weights(full$smooth.weights,
                                                 path$blocks$excluded,
                                                 keep = TRUE),
                   max.iter = path_args$max.iter, eps = path_args$eps)
  K <- ncol(stats$fold.n)
  # every training set is checked before the first fit
  for (f in seq_len(K)) {
    train <- training_set(stats, f, path_args$standardize)$blocks
    inc <- !train$excluded
    withCallingHandlers(
      check_convexity(train$quad[inc], settings$penalty.factor[inc],
                      pair_weights(settings$smooth.weights, train$excluded),
                      path$grid$lambda2, path_args$gamma),
      vorn_error = function(e) {
        vorn_abort("Without fold ", f, ": ", conditionMessage(e))
      })
  }

  fit <- fit_path(path, call)
  n1 <- length(fit$lambda1)
  n2 <- length(fit$lambda2)
  fold_loss <- array(0, c(n1, n2, K))
  held_out <- colSums(stats$fold.n)
  converged <- fit$converged
  for (f in seq_len(K)) {
    allow_interrupt()
    part <- training_set(stats, f, fit$standardize)
    path_f <- fit_grid(part$blocks, settings, fit$lambda1, fit$lambda2,
                       fit$gamma)
    converged <- converged & path_f$converged
    fold_loss[, , f] <- held_out_loss(path_f, part$held, stats$center)
  }
  if (path_args$warn) warn_unconverged(converged, fit$max.iter)

  err <- fold_loss / rep(held_out, each = n1 * n2)
  used <- held_out > 0
  wt <- held_out[used] / sum(held_out[used])
  err <- err[, , used, drop = FALSE]
  cve <- apply(err, c(1, 2), function(e) sum(wt * e))
  cvse <- fold_se(err, wt)
  dim(cve) <- c(n1, n2)
  best <- which(cve == min(cve), arr.ind = TRUE)[1L, ]
  l <- best[[1L]]
  k <- best[[2L]]
  # Every marker is scored on the same held-out responses, so much of a
  # fold's loss is common to all grid points; differences from the minimum
  # taken fold by fold leave that out.
  cvse.diff <- fold_se(sweep(err, 3L, err[l, k, ]), wt)
  within <- cve[, k] - cve[l, k] <= cvse.diff[, k]
  lambda1.1se <- max(fit$lambda1[within])
  if (n2 > 1L && (k == n2 || k == 1L && fit$lambda2[1L] > 0)) {
    warning(sprintf(paste0("The cross-validation minimum lies at the %s ",
                           "lambda2 of the grid (%g); consider a wider ",
                           "lambda2 grid."),
                    if (k == n2) "largest" else "smallest", fit$lambda2[k]),
            call. = FALSE)
  }
  structure(list(cve = cve, cvse = cvse, cvse.diff = cvse.diff,
                 lambda1 = fit$lambda1,
                 lambda2 = fit$lambda2, lambda1.min = fit$lambda1[l],
                 lambda2.min = fit$lambda2[k], index.min = c(l, k),
                 lambda1.1se = lambda1.1se, fold = stats$fold,
                 nfolds = K, fit = fit, call = call),
            class = "cv.vorn")
}

# Standard error over folds of the weighted mean of `err` (grid x grid x
# folds), with fold weights `wt` summing to 1.
fold_se <- function(err, wt) {
  K <- dim(err)[3L]
  se <- apply(err, c(1, 2), function(e) {
    sqrt(sum(wt * (e - sum(wt * e))^2) / max(K - 1, 1))
  })
  dim(se) <- dim(err)[1:2]
  se
}

# The sums of fold f (`held`, p x 6) and the block coefficients of the
# training set without it.
training_set <- function(stats, f, standardize) {
  held <- stats$fold.sums[, , f, drop = FALSE]
  dim(held) <- dim(stats$sums)
  dimnames(held) <- dimnames(stats$sums)
  blocks <- block_coefficients(stats$n - stats$fold.n[, f],
                               stats$sums - held, stats$center, standardize)
  list(held = held, blocks = blocks)
}

# Weighted squared error of every marker's fitted line on one fold, summed
# over markers, for each grid point. The fold's sums are about `center`, so
# the intercept is shifted there first.
held_out_loss <- function(path, sums, center) {
  n2 <- dim(path$beta)[3L]
  loss <- matrix(0, dim(path$beta)[2L], n2)
  # one lambda2 at a time keeps the temporaries at p x length(lambda1)
  for (k in seq_len(n2)) {
    beta <- path$beta[, , k, drop = FALSE]
    c0 <- path$intercept[, , k, drop = FALSE] + beta * center[, "x"] -
      center[, "y"]
    cell <- sums[, "syy"] - 2 * c0 * sums[, "sy"] -
      2 * beta * sums[, "sxy"] + c0 * c0 * sums[, "sw"] +
      2 * c0 * beta * sums[, "sx"] + beta * beta * sums[, "sxx"]
    loss[, k] <- colSums(cell, dims = 1L)
  }
  loss
}

# Evaluates `expr` after set.seed(seed) and puts the random number stream
# back as it was; with a NULL seed, evaluates it as it stands.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  env <- globalenv()
  old <- if (exists(".Random.seed", envir = env, inherits = FALSE))
    get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (is.null(old)) rm(".Random.seed", envir = env) else
    assign(".Random.seed", old, envir = env))
  set.seed(seed)
  expr
}

# The arguments cv.vorn() passes on to vorn(), named and known, with
# vorn()'s defaults for the rest.
check_path_args <- function(args) {
  known <- setdiff(names(formals(vorn)), c("X", "y", "weights", "threads"))
  given <- names(args) %||% rep("", length(args))
  bad <- given == "" | !given %in% known
  if (any(bad)) {
    shown <- ifelse(given[bad] == "", "(unnamed)", given[bad])
    vorn_abort("`...` must hold named arguments of vorn() (",
               paste(known, collapse = ", "), "); got ",
               paste(shown, collapse = ", "), ".")
  }
  defaults <- lapply(formals(vorn)[known], eval)
  utils::modifyList(defaults, args, keep.null = TRUE)
}
