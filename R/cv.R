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
#' @section What the choice optimises:
#' The error scores every marker's own line on held-out samples, so the
#' choice is the one that predicts the markers' lines best, not the one
#' that selects the causal markers. In linkage every marker near a signal
#' predicts a little, and the minimum keeps many of them: on simulated
#' genomes most of its selections lay more than ten markers from any
#' causal one (see the vignette). `lambda1.1se` is sparser, and
#' [lambda1_bh()] gives a level aimed at selection.
#'
#' @section Repeated cross-validation:
#' The choice moves with the fold assignment: grid points whose errors
#' differ in the 6th or 7th digit trade places from one seed to the next.
#' With `nrepeats` = R, R assignments are drawn one after the other (after
#' `set.seed(seed)` where a seed is given; the first is the one
#' `nrepeats = 1` draws), each is cross-validated as above (its own pass
#' over the data and its own full-data fit, the same each time: R
#' assignments cost about R times one), and `cve` is the mean of
#' their `cve`. `cvse` and `cvse.diff` are the means of the repeats' own
#' (fold-wise) standard errors, `cvse.diff` about the common minimum, so
#' the one-standard-error rule is as wide as for one assignment but is
#' centred on a steadier minimum; `cvse.repeats`, the standard error of
#' `cve` across the repeats (their standard deviation over
#' \eqn{\sqrt{R}}{sqrt(R)}), says how far the mean itself still moves.
#'
#' @inheritParams vorn
#' @param X A numeric matrix as in [vorn()] with at least two rows, or a
#'   `"vorn_stats"` object built with `fold`, in which case `y`, `weights`,
#'   `nfolds`, `fold` and `seed` are not given.
#' @param ... Arguments passed on to [vorn()] that set the grid and the
#'   model: `lambda1`, `nlambda1`, `lambda1.min.ratio`, `lambda2`, `gamma`,
#'   `penalty.factor`, `smooth.weights`, `marker.weights`, `chr`, `pos`,
#'   `standardize`, `max.iter`, `eps`, `warn`, `keep.data`. Every fold uses
#'   the full-data fit's grid; its paths and the full fit's run side by side
#'   (see `threads`).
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
#' @param keep,extract The samples and markers of `X` to use, `NULL`
#'   (default) for all; see [vorn_stats()]. Folds are drawn over the
#'   samples used.
#' @param nrepeats Number of fold assignments to average over, a whole
#'   number \eqn{\ge 1}{>= 1} (default 1); see Repeated cross-validation.
#'   Refused above 1 with `fold` or summaries as `X`.
#' @param progress If `TRUE`, show a progress bar for each stage that runs
#'   longer than about two seconds (the pass over the data; the full
#'   fit's grid and the folds, which run side by side, as one stage named
#'   for the folds and counted in grid points); default `interactive()`,
#'   or the option `VORN.progress` when set.
#' @return An object of class `"cv.vorn"`, a list with `cve`, `cvse` and
#'   `cvse.diff` (matrices `length(lambda1)` x `length(lambda2)`; `cvse.diff`
#'   is 0 at the minimum), `lambda1` and `lambda2` (the grids),
#'   `lambda1.min` and `lambda2.min` (the grid point of smallest `cve`),
#'   `index.min` (its row and column), `lambda1.1se` (the largest `lambda1`
#'   whose `cve` at `lambda2.min` is within one `cvse.diff` of the
#'   minimum), `fold` (the fold of each sample, `NA` for a sample left
#'   out: one that a `y` or `weights` matched by id gives no value or `NA`,
#'   or one with a missing covariate), `nfolds`, `fit` (the
#'   full-data `"vorn"` fit), `call`, `fold.loss` (each fold's held-out
#'   loss, `length(lambda1)` x `length(lambda2)` x `nfolds`) and
#'   `held.out` (each fold's number of held-out observations). With
#'   `nrepeats` above 1 also `nrepeats`, `cve.repeats` (every repeat's
#'   `cve`, an array with a third dimension of `nrepeats`) and
#'   `cvse.repeats` (the standard error of `cve` across the repeats), and
#'   `fold` is a matrix, one column per repeat.
#'
#'   A warning of class `"vorn_grid_edge"` is given when the minimum lies
#'   at the largest `lambda2`, or at the smallest when that is above zero,
#'   and says what that end means: from `fit$lambda2.max` on (the top of
#'   the default grid) neighbouring magnitudes are effectively tied and the
#'   data prefer a fully smooth profile, where larger `lambda2` change
#'   little; below it more smoothing may fit better; at the smallest, less
#'   smoothing or none (`lambda2 = 0`). Another is given when it lies at
#'   the smallest `lambda1` of the default grid, which ends at the noise
#'   level of the marginal slopes (see [vorn()], Grids).
#' @seealso [vorn()], [coef.cv.vorn()], [predict.cv.vorn()],
#'   [plot.cv.vorn()].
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
                    seed = NULL, nrepeats = 1,
                    progress = getOption("VORN.progress", interactive()),
                    threads = getOption("VORN.threads", default_threads()),
                    keep = NULL, extract = NULL, covariates = NULL) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  call <- match.call()
  if (!identical(nrepeats, 1)) {
    check_count(nrepeats, "nrepeats", lower = 1)
    if (nrepeats > 1) {
      return(cv_repeated(X, y, weights, list(...), nfolds, fold, seed,
                         nrepeats, progress, threads, call, missing(y)))
    }
  }
  X <- resolve_x(X)
  check_X(X)
  X <- select_data(X, keep, extract)
  check_covariates_with(X, covariates)
  args <- path_arguments(list(...), progress)
  at <- marker_positions(X, args$chr, args$pos)
  args[c("chr", "pos")] <- at
  args$pos.ties <- attr(at, "ties")
  args$threads <- threads
  settings <- path_settings(marker_count(X), marker_ref(X), args)
  stats <- cv_sums(X, y, weights, missing(y), nfolds, missing(nfolds), fold,
                   seed, settings, covariates)
  path <- prepare_path(stats, settings)
  # what the tasks read of the summaries, compacted before the workers
  # start: they inherit this process's heap, and R lets each of them
  # allocate about as much again before it collects
  stats <- compact_folds(stats)
  grid <- path$grid
  n1 <- length(grid$lambda1)
  n2 <- length(grid$lambda2)
  K <- ncol(stats$fold.n)
  p <- length(stats$n)
  tasks <- expand.grid(k = seq_len(n2), f = c(0L, seq_len(K)))
  threads <- grid_threads(settings$threads, as.double(p) * n1 * nrow(tasks))
  # (workers are forked only where the platform forks; elsewhere
  # parallel_map() runs the tasks in this process)
  forked <- threads > 1L && .Platform$OS.type == "unix"
  # In this process the per-fold sums, the largest of the summaries, move
  # out of R's heap for the time of the fits when they were made here (a
  # "vorn_stats" object's stay with the caller's copy); with forked
  # workers they are read before the workers start, and freed then.
  if (!forked && !inherits(X, "vorn_stats")) {
    stats <- hold_folds(stats)
    folds <- stats["store"]
    on.exit(release_folds(folds), add = TRUE)
  }
  path$stats <- stats

  # The full path and every fold's are independent, lambda2 column by
  # column: all run side by side (the full fit's columns first when they
  # run one after another, the largest lambda2 first in parallel), in one
  # progress stage counted in grid points. A fold's columns come back as
  # their held-out losses only. Every fold is fitted with the full fit's
  # resolved pair weights. The tasks of a fold run one after another on
  # one or two workers (`group`). Every training set is checked for
  # convexity before the first fit. In this process (one thread) a fold's
  # training blocks are built when its first task runs (fold_training()),
  # so that no more than one is held at a time; for forked workers they
  # are all built here, one after another, and held outside R's heap with
  # everything else (stash(), R/stash.R), so that the workers inherit
  # little of R's heap and each copies back only the one it fits.
  fold_settings <- path$settings
  fold_settings$smooth.weights <- pair_weights(
    path$settings$smooth.weights, path$blocks$excluded, keep = TRUE)
  bar <- progress_stage(sprintf("Fitting %d folds", K), nrow(tasks) * n1,
                        settings$progress)
  on.exit(progress_close(bar), add = TRUE)
  held <- NULL
  if (forked) {
    sets <- check_training(path, keep = TRUE)
    # the per-fold sums are read no more
    stats$fold.sums <- stats$train.sums <- NULL
    path$stats <- stats
    # (a matrix or summaries given stay: they are the caller's, and no
    # task reads them)
    moved <- c(if (!is.matrix(X) && !inherits(X, "vorn_stats")) "X", "y",
               "weights", "covariates", "at", "args", "settings", "stats",
               "path", "fold_settings")
    held <- stash(mget(moved))
    on.exit(stash_free(held), add = TRUE)
    on.exit(stash_free(sets), add = TRUE)
    rm(list = moved)
    inputs <- task_inputs(
      function() list(blocks = unstash(held$path$blocks[fit_fields]),
                      settings = fit_settings(unstash(held$path$settings))),
      function(f) unstash(sets[[f]]),
      function() fit_settings(unstash(held$fold_settings)))
    settle_heap()
  } else {
    check_training(path)
    training <- fold_training(path)
    inputs <- task_inputs(function() path[c("blocks", "settings")],
                          training, function() fold_settings)
  }
  main <- Sys.getpid()
  spill <- tempfile("vorn-columns-")
  on.exit(unlink(spill, recursive = TRUE), add = TRUE)
  columns <- parallel_map(seq_len(nrow(tasks)), function(t, bar) {
    k <- tasks$k[t]
    f <- tasks$f[t]
    if (f == 0L) {
      full <- inputs$full()
      column <- grid_column(fit_column(full$blocks, full$settings,
                                       grid$lambda1, grid$lambda2[k], bar),
                            p)
      # a worker sends its results when its share is done: the full fit's
      # slopes, the one large result, wait in a file instead of its memory
      if (!identical(Sys.getpid(), main)) column <- spill_column(column, spill)
      return(column)
    }
    train <- inputs$fold(f)
    col <- fit_column(train$blocks, inputs$fold_settings(), grid$lambda1,
                      grid$lambda2[k], bar, point = function(j, b) {
                        point_loss(j, b, train$terms)
                      })
    list(loss = unlist(col$point), converged = col$converged)
  }, threads, cost = grid$lambda2[tasks$k], bar = bar,
  ticks = rep(n1, nrow(tasks)), group = tasks$f)
  progress_close(bar)
  rm(inputs)
  if (!is.null(held)) {
    list2env(unstash(held), environment())
    stash_free(held)
    stash_free(sets)
    held <- sets <- NULL
  }
  full <- tasks$f == 0L
  columns[full] <- lapply(columns[full], unspill_column)
  unlink(spill, recursive = TRUE)
  fit <- covariate_fit(fit_path(path, call, grid_results(columns[full],
                                                          stats$markers, n1)),
                       stats)
  train <- training_response(X, y, weights)
  fit$training <- training_data(X, train$y, train$weights,
                                settings$keep.data)
  if (!is.null(covariates)) fit$training$covariates <- covariates
  fold_loss <- vapply(columns[!full], `[[`, numeric(n1), "loss")
  dim(fold_loss) <- c(n1, n2, K)
  # a grid point counts as unconverged if the full fit or any fold's is
  converged <- vapply(columns, `[[`, logical(n1), "converged")
  dim(converged) <- c(n1, n2, K + 1L)
  converged <- apply(converged, c(1L, 2L), all)
  if (settings$warn) warn_unconverged(converged, settings$max.iter)

  score <- score_folds(fold_loss, colSums(stats$fold.n), fit$lambda1)
  k <- score$index.min[2L]
  n2 <- length(fit$lambda2)
  if (n2 > 1L && (k == n2 || k == 1L && fit$lambda2[1L] > 0)) {
    vorn_warn(grid_edge_text(fit$lambda2, k, fit$lambda2.max),
              class = "vorn_grid_edge")
  }
  n1 <- length(fit$lambda1)
  if (n1 > 1L && score$index.min[1L] == n1 && is.null(settings$lambda1) &&
      is.null(settings$lambda1.min.ratio)) {
    vorn_warn(sprintf(paste0("The cross-validation minimum lies at the ",
                             "smallest lambda1 of the grid (%g), where the ",
                             "default path ends at the noise level of the ",
                             "marginal slopes; consider a smaller ",
                             "`lambda1.min.ratio`."), fit$lambda1[n1]),
              class = "vorn_grid_edge")
  }
  structure(list(cve = score$cve, cvse = score$cvse,
                 cvse.diff = score$cvse.diff, lambda1 = fit$lambda1,
                 lambda2 = fit$lambda2,
                 lambda1.min = fit$lambda1[score$index.min[1L]],
                 lambda2.min = fit$lambda2[k], index.min = score$index.min,
                 lambda1.1se = score$lambda1.1se, fold = stats$fold,
                 nfolds = K, fit = fit, call = call,
                 fold.loss = fold_loss, held.out = colSums(stats$fold.n)),
            class = "cv.vorn")
}

# What a cross-validation minimum at column k, an end of the lambda2 grid,
# says about the smoothing the data prefer. From `tied` (lambda2.max) on,
# neighbouring magnitudes are effectively tied.
grid_edge_text <- function(lambda2, k, tied) {
  at <- sprintf("The cross-validation minimum lies at the %s lambda2 of %s",
                if (k == 1L) "smallest" else "largest",
                sprintf("the grid (%s)", format(lambda2[k], digits = 6)))
  if (k == 1L) {
    return(paste0(at, ": the data prefer less smoothing than the grid ",
                  "offers, perhaps none; lambda2 = 0 fits without ",
                  "smoothing."))
  }
  if (lambda2[k] < tied) {
    return(paste0(at, ", below lambda2.max = ", format(tied, digits = 6),
                  " where neighbouring magnitudes are effectively tied: ",
                  "the data prefer more smoothing; give lambda2 values up ",
                  "to lambda2.max."))
  }
  paste0(at, ", where neighbouring magnitudes are effectively tied ",
         "(from lambda2.max = ", format(tied, digits = 6), " on): the data ",
         "prefer a fully smooth profile, neighbours sharing the size of ",
         "their effects. Larger lambda2 only flatten it over longer ",
         "stretches of markers, and take more sweeps (see `max.iter`).")
}

# The data of a cross-validation as sums with folds: a "vorn_stats" object
# built with them, or the sums of X, y and weights over folds drawn (or
# given) here. The data are checked before the folds are drawn, so that a
# refused call leaves the random number stream alone.
cv_sums <- function(X, y, weights, y_missing, nfolds, nfolds_missing, fold,
                    seed, settings, covariates = NULL) {
  if (inherits(X, "vorn_stats")) {
    if (is.null(X$fold.sums)) {
      vorn_abort("`X` must be a \"vorn_stats\" object built with `fold` ",
                 "for cross-validation.", arg = "X")
    }
    if (!is.null(fold) || !is.null(seed) || !nfolds_missing) {
      vorn_abort("`fold`, `nfolds` and `seed` must not be given when `X` ",
                 "is a \"vorn_stats\" object: its folds are fixed.",
                 arg = c("fold", "nfolds", "seed")[c(!is.null(fold),
                                                     !nfolds_missing,
                                                     !is.null(seed))][1L])
    }
    return(input_sums(X, y, weights, y_missing, settings))
  }
  n <- nrow(X)
  if (n < 2L) {
    vorn_abort("`X` must have at least 2 rows (samples) for ",
               "cross-validation; got ", n, ".", arg = "X")
  }
  if (y_missing) vorn_abort("`y` must be given when `X` is a matrix.",
                            arg = "y")
  samples <- rownames(X)
  matched <- response_of(X, y, weights)
  y <- matched$y
  weights <- matched$weights
  if (is.null(fold)) {
    check_count(nfolds, "nfolds", lower = 2, upper = n)
    if (!is.null(seed)) {
      check_count(seed, "seed", lower = -.Machine$integer.max)
    }
    fold <- draw_folds(nfolds, n, matched$kept, seed)
  } else if (!nfolds_missing || !is.null(seed)) {
    vorn_abort("`nfolds` and `seed` must not be given with `fold`: the ",
               "folds are already chosen.",
               arg = if (nfolds_missing) "seed" else "nfolds")
  } else {
    fold <- check_fold(fold, n, sample_names(samples, y))
  }
  note_binary_response(y)
  # samples that take no part (no y matched to them, or NA) have no fold
  out <- if (is.null(matched$kept)) logical(n) else !matched$kept
  if (!is.null(covariates)) {
    design <- covariate_design(covariates, n, sample_names(samples, y)$names)
    stats <- covariate_sums(X, y, weights, fold, design, neighbour.cor =
                              identical(settings$smooth.weights, "cor"),
                            threads = settings$threads,
                            progress = settings$progress)
    # nor do those with a missing covariate
    out <- out | !stats::complete.cases(design$Z)
  } else {
    stats <- matrix_sums(X, y, weights, fold, neighbour.cor =
                           identical(settings$smooth.weights, "cor"),
                         threads = settings$threads,
                         progress = settings$progress)
  }
  stats$fold[out] <- NA_integer_
  stats
}

# Checks every training set (all folds but one) for convexity before the
# first fit, one at a time, keeping none of them; with `keep`, returns
# what the tasks of each fold read (fold_training()), held outside R's
# heap (stash()), one element per fold.
check_training <- function(path, keep = FALSE) {
  K <- ncol(path$stats$fold.n)
  if (!keep) {
    for (f in seq_len(K)) training_block(path, f)
    return(invisible())
  }
  lapply(seq_len(K), function(f) {
    stash(training_set(path, training_block(path, f), f))
  })
}

# The block coefficients of training set f (all folds but f), checked for
# convexity with `check`.
training_block <- function(path, f, check = TRUE) {
  stats <- path$stats
  settings <- path$settings
  n <- as.double(stats$n) - stats$fold.n[, f]
  # constancy in the training set from its range of x, where known
  range <- if (!is.null(stats$training.constant)) {
    replace(logical(length(n)), stats$training.constant[[f]], TRUE)
  } else if (!is.null(stats$fold.range)) {
    union_range(stats$fold.range, seq_len(ncol(stats$fold.n))[-f])
  }
  blocks <- weight_blocks(block_coefficients(n, training_sums(stats, f),
                                             stats$center,
                                             settings$standardize,
                                             stats$scale, range = range),
                          n, settings$marker.weights,
                          settings$penalty.factor)
  if (!check) return(blocks)
  inc <- !blocks$excluded
  pairs <- pair_weights(settings$smooth.weights, path$blocks$excluded,
                        keep = TRUE)
  withCallingHandlers(
    check_convexity(blocks$quad[inc], blocks$mcp[inc],
                    pair_weights(pairs, blocks$excluded),
                    path$grid$lambda2, settings$gamma),
    vorn_error = function(e) {
      vorn_abort("Without fold ", f, ": ", conditionMessage(e),
                 arg = e$arg, class = setdiff(class(e), c(
                   "vorn_error", "error", "condition")))
    })
  blocks
}

# The summaries of a cross-validation as its tasks read them: the ranges
# of x per fold (p x 2 x K doubles) replaced by what the training sets
# take of them, the markers constant in each (`training.constant`, one
# vector of positions per fold, mostly empty), and the per-fold counts
# held as integers where they are whole numbers (they are counts of
# samples), which training_block() subtracts from the totals as doubles.
compact_folds <- function(stats) {
  K <- ncol(stats$fold.n)
  if (!is.null(stats$fold.range)) {
    stats$training.constant <- lapply(seq_len(K), function(f) {
      r <- union_range(stats$fold.range, seq_len(K)[-f])
      which(!(r[, 2L] > r[, 1L]))
    })
    stats$fold.range <- NULL
  }
  n <- stats$fold.n
  if (is.double(n) &&
      all(n >= 0 & n <= .Machine$integer.max & n == trunc(n))) {
    storage.mode(stats$fold.n) <- "integer"
  }
  stats
}

# What the tasks of a fold need, as a function of the fold f: its training
# blocks (training_block()) and the terms of its held-out loss
# (fold_loss_terms()). The last fold asked for is kept, in each process
# apart (a forked worker changes only its own copy), so the columns of one
# fold that run one after another build them once; asking for another
# fold drops it first.
fold_training <- function(path) {
  last <- new.env(parent = emptyenv())
  function(f) {
    if (!identical(last$f, f)) {
      last$f <- NULL
      last$train <- NULL
      # check_training() has checked it
      last$train <- training_set(path, training_block(path, f,
                                                      check = FALSE), f)
      last$f <- f
    }
    last$train
  }
}

# A fitted column (grid_column()) written to a file of the directory
# `dir`, made if need be, as the name of that file; unspill_column() reads
# it back and removes the file, and gives any other column as it is.
spill_column <- function(column, dir) {
  dir.create(dir, showWarnings = FALSE)
  file <- tempfile("column-", tmpdir = dir, fileext = ".rds")
  saveRDS(column, file, compress = FALSE)
  list(spilled = file)
}

unspill_column <- function(column) {
  if (is.null(column$spilled)) return(column)
  on.exit(unlink(column$spilled))
  readRDS(column$spilled)
}

# What the tasks of fold f read: of its training blocks what the fit
# reads (`fit_fields`), and the terms of its held-out loss
# (fold_loss_terms()).
training_set <- function(path, blocks, f) {
  terms <- fold_loss_terms(blocks, fold_sums(path$stats, f),
                           path$stats$center, path$stats$scale)
  list(blocks = blocks[intersect(fit_fields, names(blocks))], terms = terms)
}

# The inputs of a cross-validation's tasks: the full fit's blocks and
# settings (`full()`), fold f's training set (`fold(f)`) and the folds'
# settings (`fold_settings()`), each made once per process and kept (a
# forked worker keeps its own), a fold's training set until another's is
# asked for; the full fit's are dropped then, since a worker runs the full
# fit's tasks first (parallel_map()'s `group`).
task_inputs <- function(full, fold, fold_settings) {
  made <- new.env(parent = emptyenv())
  mine <- function(what) identical(made[[paste0(what, ".pid")]], Sys.getpid())
  get <- function(what, make) {
    if (!mine(what)) {
      made[[what]] <- NULL
      made[[what]] <- make()
      made[[paste0(what, ".pid")]] <- Sys.getpid()
    }
    made[[what]]
  }
  list(full = function() get("full", full),
       fold = function(f) {
         if (!mine("fold") || !identical(made$fold.f, f)) {
           made$full <- made$full.pid <- made$fold <- made$fold.pid <- NULL
           made$fold.f <- f
         }
         get("fold", function() fold(f))
       },
       fold_settings = function() get("settings", fold_settings))
}

# The settings as fit_column() reads them: without the markers' places.
fit_settings <- function(settings) {
  settings[c("chr", "pos")] <- NULL
  settings
}

# The fields of a path's blocks that fit_column() reads.
fit_fields <- c("quad", "lin", "excluded", "mcp", "scale", "tol.unit", "tie")

# The sums of training set f (all folds but f), p x 6 like the totals: the
# totals less fold f's, or with covariates the training set's own
# adjustment (covariate_sums()), read from the store (hold_folds()) where
# they are held there.
training_sums <- function(stats, f) {
  store <- stats$store
  if (is.null(stats$train.sums) && is.null(store$train.sums)) {
    if (is.null(store$fold.sums)) return(stats$sums - fold_sums(stats, f))
    sums <- stats$sums
    if (!is.double(sums)) storage.mode(sums) <- "double"
    return(store_slab(store$fold.sums, f, stats$sums, sums))
  }
  if (!is.null(store$train.sums)) {
    return(store_slab(store$train.sums, f, stats$sums))
  }
  train <- stats$train.sums[, , f, drop = FALSE]
  dim(train) <- dim(stats$sums)
  dimnames(train) <- dimnames(stats$sums)
  train
}

# The sums of fold f, p x 6 like the totals.
fold_sums <- function(stats, f) {
  if (!is.null(stats$store$fold.sums)) {
    return(store_slab(stats$store$fold.sums, f, stats$sums))
  }
  held <- stats$fold.sums[, , f, drop = FALSE]
  dim(held) <- dim(stats$sums)
  dimnames(held) <- dimnames(stats$sums)
  held
}

# The summaries with their per-fold tables (`fold.sums`, and with
# covariates `train.sums`, p x 6 x K) moved into stores outside R's heap
# (`store`, src/engine/store.cpp), from which training_sums() and
# fold_sums() read a fold's slab with the same arithmetic. R sets the
# memory a process may allocate before it next collects from its live
# heap: the tables, half of that heap, would let the fits' garbage grow
# by as much again.
# release_folds() frees the stores; reading one after is refused.
hold_folds <- function(stats) {
  for (name in intersect(c("fold.sums", "train.sums"), names(stats))) {
    stats$store[[name]] <- ffi_engine_store(stats[[name]])
    stats[[name]] <- NULL
  }
  stats
}

release_folds <- function(stats) {
  for (store in stats$store) ffi_engine_store_free(store)
  invisible()
}

# Slab f of a store as a matrix shaped and named like `like`, or where
# `from` (doubles of that shape) is given, `from` less the slab.
store_slab <- function(store, f, like, from = NULL) {
  out <- ffi_engine_store_slab(store, as.integer(f), from)
  dimnames(out) <- dimnames(like)
  out
}

# A full collection, repeated while it lowers R's allowance of new memory
# before the next (a collection lowers it by a fifth at most while less
# than 30% of it is live), so that workers forked next start from an
# allowance that follows the live heap.
settle_heap <- function(rounds = 8L) {
  last <- gc()[, 3L]
  for (i in seq_len(rounds)) {
    now <- gc()[, 3L]
    if (all(now >= last)) break
    last <- now
  }
  # and the C heap's free pages back to the system: after the pass over
  # the data they are most of this process's heap, and glibc keeps them
  # mapped and resident, in every worker forked next too
  ffi_engine_trim_heap()
  invisible()
}

# The cross-validation scores of a grid from the held-out loss of every
# fold (`fold_loss`, n1 x n2 x K, each fold's loss summed over its
# `held_out` observations): the weighted mean error `cve`, its standard
# error `cvse`, the grid point of smallest `cve` and the one-standard-error
# choice of lambda1 at its lambda2. Folds with nothing held out carry no
# weight.
score_folds <- function(fold_loss, held_out, lambda1) {
  d <- dim(fold_loss)
  n1 <- d[1L]
  n2 <- d[2L]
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
  list(cve = cve, cvse = cvse, cvse.diff = cvse.diff, index.min = c(l, k),
       lambda1.1se = max(lambda1[within]))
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

# The held-out loss of one fold at a grid point of a training fit, from
# the fold's sums alone: `j` are the markers of non-zero slope and `b`
# their slopes (as fit_column() gives them). With the training fit's
# intercept ybar_j - t xbar_j, marker j's weighted squared error on the
# fold is a quadratic in its slope t, base_j + t lin_j + t^2 quad_j
# (fold_loss_terms()); a marker at slope 0 adds base_j at every grid point,
# so a grid point's loss is the fold's base plus the terms of its non-zero
# slopes, and the work grows with the non-zeros, not with p times the
# grid. The quadratic is in the slope per unit of the sums' `scale`
# (t scale_j), which stays in range where t and scale_j are far from 1.
point_loss <- function(j, b, terms) {
  s <- terms$scale
  if (!is.null(s)) b <- b * s[j]
  terms$base + sum(b * (terms$lin[j] + b * terms$quad[j]))
}

# The coefficients of point_loss()'s quadratic per marker, from the fold's
# sums about `center` in units of `scale` (x = center + scale u, the sums
# of u; NULL: 1, see block_coefficients()) and the training set's centres
# xbar, ybar (`blocks`): the intercept shifted to the sums' centre is
# u0 + t v, u0 = ybar - cy and v = cx - xbar, so with the slope per unit
# tu = t scale and vu = v / scale, sum(w (y - u0 - tu (u + vu))^2) expands
# into the sums. `base` is already summed over markers.
fold_loss_terms <- function(blocks, sums, center, scale = NULL) {
  u0 <- blocks$ybar - center[, "y"]
  vu <- center[, "x"] - blocks$xbar
  if (!is.null(scale)) vu <- vu / scale
  sw <- sums[, "sw"]
  sx <- sums[, "sx"]
  sy <- sums[, "sy"]
  list(base = sum(sums[, "syy"] - 2 * u0 * sy + u0 * u0 * sw),
       lin = 2 * (u0 * (vu * sw + sx) - vu * sy - sums[, "sxy"]),
       quad = vu * vu * sw + 2 * vu * sx + sums[, "sxx"], scale = scale)
}
