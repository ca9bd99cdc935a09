#' Fit smooth sparse marker-wise regressions along a grid of penalties
#'
#' Fits one weighted least-squares regression of `y` on each marker (each
#' column of `X`, on that marker's available samples), with the minimax
#' concave penalty (MCP) on every slope and a smoothing penalty that pulls
#' the magnitudes of neighbouring slopes together. The fit runs along a
#' grid of MCP levels `lambda1` for each smoothing level `lambda2`, from
#' the largest `lambda1` down, each fit starting from the previous one.
#'
#' On the scale the penalty acts on (standardised, by default), the fit
#' minimises
#' \deqn{\sum_j L_j(\beta_j) + \sum_j a_j \rho(\beta_j) +
#'   \frac{\lambda_2}{2} \sum_j b_j (|\beta_j| - |\beta_{j+1}|)^2}{
#'   sum_j L_j(beta_j) + sum_j a_j rho(beta_j) +
#'   lambda2/2 sum_j b_j (|beta_j| - |beta_(j+1)|)^2}
#' with \eqn{L_j} marker j's weighted least-squares loss divided by its
#' number of samples \eqn{n_j}, \eqn{\rho}{rho} the MCP with level
#' `lambda1` and concavity `gamma`, \eqn{a_j} = `penalty.factor[j]` and
#' \eqn{b_j} = `smooth.weights[j]`.
#'
#' The data are reduced once to per-marker sums (see [vorn_stats()]), and
#' every grid point is fitted from those: the cost of a grid point does not
#' grow with the number of samples.
#'
#' @section Grids:
#' `lambda1` defaults to `nlambda1` values spaced evenly on the log scale
#' from `lambda1.max`, the smallest value at which every penalised slope is
#' exactly zero, down to `lambda1.min * lambda1.max` (from 1 down when no
#' marker is penalised, where `lambda1` has no effect). (With unpenalised
#' markers, `penalty.factor` 0, and `lambda2 > 0`, their neighbours can
#' leave zero slightly above `lambda1.max`.)
#'
#' `lambda2` defaults to 0 and 8 values doubling from 0.01 to 1.28. On the
#' standardised scale each marker's loss has curvature 1 (its loss is
#' \eqn{\frac12 t^2}{t^2/2} plus a linear term) and a marker with two
#' neighbours of weight 1 receives smoothing curvature \eqn{2\lambda_2}{2
#' lambda2}, so the grid spans smoothing from 2% of the loss curvature to
#' 2.56 times it. With `standardize = FALSE` the default grid is scaled by
#' twice the median of the markers' loss curvatures.
#'
#' @section Missing values and excluded markers:
#' `NA` in `X` drops that sample from that marker only; `n` reports each
#' marker's number of samples. Markers with fewer than two samples or no
#' variance (with `standardize = FALSE`: no sample or only zero
#' covariates) get slope 0, take no part in the smoothing, and are listed
#' in `excluded`.
#'
#' @section Names:
#' Per-sample arguments (`y`, `weights`) are matched to the rows of `X`, and
#' per-marker arguments (`penalty.factor`, `chr`, `pos`) to its columns, by
#' position. Where an argument and `X` both carry names (`rownames(X)`,
#' `colnames(X)` or the markers of a `"vorn_stats"` object; without row
#' names the weights are held to `names(y)`), the names must agree in
#' order, or the call is refused.
#'
#' @param X A numeric matrix, samples in rows and markers in columns in the
#'   markers' order (a single column works; with `standardize = TRUE` at
#'   least two rows), any other source that [vorn_stats()] reads (a sparse
#'   or file-backed matrix, the path of a PLINK `.bed` file, whose `.bim`
#'   then gives `chr` and `pos` unless they are given), or a
#'   `"vorn_stats"` object from [vorn_stats()], in which case `y` and
#'   `weights` are not given.
#' @param y Numeric responses, one per row of `X`, without `NA`, or a
#'   matrix like `X` of one response per cell (see [vorn_stats()]).
#' @param weights Non-negative observation weights, one per row of `X` (or
#'   per cell, see [vorn_stats()]), at least one positive; `NULL` (default)
#'   gives every sample weight 1. A sample of weight 0 still counts in each
#'   marker's n (see [vorn_stats()]).
#' @param lambda1 MCP levels; `NULL` (default) builds the grid described
#'   under Grids. A given grid is sorted into decreasing order.
#' @param nlambda1 Number of values in the default `lambda1` grid (default
#'   100).
#' @param lambda1.min Smallest default `lambda1` as a fraction of
#'   `lambda1.max`, in (0, 1]; default 0.001.
#' @param lambda2 Smoothing levels, \eqn{\ge 0}{>= 0}; `NULL` (default)
#'   gives the grid described under Grids. Sorted into increasing order.
#' @param gamma MCP concavity (default 3). Each coordinate problem must be
#'   strictly convex; a `gamma` that breaks this is refused with the bound
#'   it must exceed (on the standardised scale that bound is
#'   `max(penalty.factor)` at the smallest `lambda2`).
#' @param penalty.factor Non-negative multipliers of each marker's MCP,
#'   length p; `NULL` (default) means 1 for all, 0 leaves a marker
#'   unpenalised.
#' @param smooth.weights Weights of the neighbouring pairs: a numeric
#'   vector of length p - 1 (non-negative), `"equal"` (all 1; also what the
#'   default `NULL` gives) or `"cor"` (the absolute correlation of
#'   neighbouring markers over their common samples).
#' @param chr Chromosome (or any group) label of each marker, or `NULL`
#'   (default) for one group; pairs that straddle two labels get smoothing
#'   weight 0.
#' @param pos Numeric position of each marker, increasing within each
#'   `chr`, or `NULL` (default); used by [plot.vorn()].
#' @param standardize If `TRUE` (default), within each marker's samples x
#'   and y are centred at their weighted means and x is scaled to unit
#'   weighted mean square, so the penalty acts on the standardised scale;
#'   slopes and intercepts are reported on the original scale. If `FALSE`,
#'   the loss is on x and y as given, without intercept.
#' @param max.iter Most sweeps of coordinate descent per grid point, a
#'   whole number \eqn{\ge 1}{>= 1} (default 1000).
#' @param eps Tolerance \eqn{\ge 0}{>= 0} on the squared change of the
#'   standardised coefficients over a sweep (default `1e-10`).
#' @param warn If `TRUE` (default), warn once if any grid point reached
#'   `max.iter`.
#' @param threads Threads of the pass over the data (see [vorn_stats()]);
#'   `NULL` (default) takes the option `VORN.threads`, else 2.
#' @return An object of class `"vorn"`, a list with
#'   * `beta`: slopes on the original scale, an array p x
#'     `length(lambda1)` x `length(lambda2)` with the marker names as
#'     first dimnames;
#'   * `intercept`: the per-marker intercepts, same shape (zero with
#'     `standardize = FALSE`);
#'   * `lambda1`, `lambda2`, `lambda1.max`: the grids;
#'   * `iter`, `converged`: matrices `length(lambda1)` x `length(lambda2)`
#'     of sweeps run and whether the change test stopped them;
#'   * `n`: each marker's number of samples; `excluded`: the indices of
#'     excluded markers;
#'   * `gamma`, `penalty.factor`, `smooth.weights` (as used, after `chr`
#'     and exclusions), `chr`, `pos`, `standardize`, `max.iter`, `eps`,
#'     `markers` (the marker names) and `call`.
#'
#'   A grid point counts as converged when the sweeps stopped because the
#'   squared change fell to `eps`; one that used all `max.iter` sweeps
#'   counts as not converged even if its last sweep met `eps`.
#' @seealso [cv.vorn()] to choose the penalties by cross-validation,
#'   [coef.vorn()], [plot.vorn()], [vorn_stats()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' fit <- vorn(d$X, d$y, chr = d$chr, pos = d$pos)
#' fit
#' # the slopes at one grid point, against the true effects
#' b <- coef(fit, lambda1 = fit$lambda1[25], lambda2 = 0.64)
#' table(truth = d$beta != 0, fit = b != 0)
#'
#' # observation weights, for example inverse variances: here every second
#' # sample counts twice as much, with weights scaled to mean 1
#' w <- rep(c(2, 4), length.out = nrow(d$X)) / 3
#' fit_w <- vorn(d$X, d$y, weights = w, chr = d$chr, nlambda1 = 30,
#'               lambda2 = c(0, 0.64))
#' @export
vorn <- function(X, y, weights = NULL, lambda1 = NULL, nlambda1 = 100,
                 lambda1.min = 0.001, lambda2 = NULL, gamma = 3,
                 penalty.factor = NULL, smooth.weights = NULL, chr = NULL,
                 pos = NULL, standardize = TRUE, max.iter = 1000L,
                 eps = 1e-10, warn = TRUE, threads = NULL) {
  call <- match.call()
  X <- resolve_x(X)
  at <- marker_positions(X, chr, pos)
  path <- prepare_path(X, y, weights, missing(y), list(
    lambda1 = lambda1, nlambda1 = nlambda1, lambda1.min = lambda1.min,
    lambda2 = lambda2, gamma = gamma, penalty.factor = penalty.factor,
    smooth.weights = smooth.weights, chr = at$chr, pos = at$pos,
    standardize = standardize, max.iter = max.iter, eps = eps, warn = warn),
    threads = threads)
  fit <- fit_path(path, call)
  if (warn) warn_unconverged(fit$converged, max.iter)
  fit
}

# Everything a path needs before its first fit, every check done: the
# settings (`args`, the path arguments of vorn()), the data's sums, the
# block coefficients and the grids. Per-marker arguments with names are
# held to `markers` (see marker_ref()).
prepare_path <- function(X, y, weights, y_missing, args,
                         markers = marker_ref(X), threads = NULL) {
  settings <- do.call(check_path_settings,
                      c(list(p = marker_count(X), markers = markers), args))
  if (!inherits(X, "vorn_stats") && nrow(X) < 2L && settings$standardize) {
    vorn_abort("`X` must have at least 2 rows (samples) with `standardize` ",
               "= TRUE, not 1: each marker is centred over its samples, ",
               "which leaves nothing to fit from one.")
  }
  stats <- input_sums(X, y, weights, y_missing,
                      cor = identical(settings$smooth.weights, "cor"),
                      threads = threads)
  settings$smooth.weights <- resolve_pair_weights(settings, stats)
  blocks <- block_coefficients(stats$n, stats$sums, stats$center,
                               settings$standardize)
  grid <- path_grid(blocks, settings, args$lambda1, args$lambda2)
  check_convexity(blocks$quad[!blocks$excluded],
                  settings$penalty.factor[!blocks$excluded],
                  pair_weights(settings$smooth.weights, blocks$excluded),
                  grid$lambda2, args$gamma)
  list(args = args, settings = settings, stats = stats, blocks = blocks,
       grid = grid)
}

# Fits the grid of a prepared path: the "vorn" object.
fit_path <- function(path, call) {
  args <- path$args
  blocks <- path$blocks
  grid <- path$grid
  markers <- path$stats$markers
  fitted <- fit_grid(blocks, path$settings, grid$lambda1, grid$lambda2,
                     args$gamma)
  dimnames(fitted$beta) <- dimnames(fitted$intercept) <-
    list(markers, NULL, NULL)
  structure(list(beta = fitted$beta, intercept = fitted$intercept,
                 lambda1 = grid$lambda1, lambda2 = grid$lambda2,
                 lambda1.max = grid$lambda1.max,
                 iter = fitted$iter, converged = fitted$converged,
                 n = path$stats$n, excluded = which(blocks$excluded),
                 gamma = args$gamma,
                 penalty.factor = path$settings$penalty.factor,
                 smooth.weights = pair_weights(path$settings$smooth.weights,
                                               blocks$excluded, keep = TRUE),
                 chr = args$chr, pos = args$pos,
                 standardize = args$standardize, max.iter = args$max.iter,
                 eps = args$eps, markers = markers, call = call),
            class = "vorn")
}

# The data of vorn() and cv.vorn() as sufficient statistics: either a
# "vorn_stats" object given as X, or the sums of X, y and weights.
input_sums <- function(X, y, weights, y_missing, cor = FALSE,
                       threads = NULL) {
  if (inherits(X, "vorn_stats")) {
    if (!y_missing || !is.null(weights)) {
      vorn_abort("`y` and `weights` must not be given when `X` is a ",
                 "\"vorn_stats\" object: its sums already include them.")
    }
    return(X)
  }
  if (y_missing) vorn_abort("`y` must be given when `X` is a matrix.")
  vorn_stats(X, y, weights, neighbour.cor = cor, threads = threads)
}

# The number of markers of a matrix or of summaries, before reading data.
marker_count <- function(X) {
  if (inherits(X, "vorn_stats")) return(length(X$n))
  check_matrix_like(X, "X")
  ncol(X)
}

# The names per-marker arguments are held to, and where they come from:
# the column names of a matrix (none if it has none), or the markers of
# summaries.
marker_ref <- function(X) {
  if (inherits(X, "vorn_stats")) {
    # vorn_stats() names the columns of an unnamed matrix V1, V2, ...;
    # such names say nothing about the order the user meant.
    made_up <- identical(X$markers, paste0("V", seq_along(X$markers)))
    return(list(names = if (!made_up) X$markers, from = "X$markers"))
  }
  list(names = colnames(X), from = "colnames(X)")
}

# Checks every setting of a path for p markers before any data are read,
# and fills the defaults of the per-marker weights. `smooth.weights` stays
# "equal" or "cor" until resolve_pair_weights() turns it into numbers.
check_path_settings <- function(p, markers, lambda1, nlambda1, lambda1.min,
                                lambda2, gamma, penalty.factor,
                                smooth.weights, chr, pos, standardize,
                                max.iter, eps, warn) {
  for (grid in list(list(lambda1, "lambda1"), list(lambda2, "lambda2"))) {
    if (!is.null(grid[[1L]])) {
      check_numeric(grid[[1L]], grid[[2L]], lower = 0)
      if (length(grid[[1L]]) == 0L) {
        vorn_abort("`", grid[[2L]], "` must not be empty.")
      }
    }
  }
  check_count(nlambda1, "nlambda1", lower = 1, upper = 1e6)
  check_numeric(lambda1.min, "lambda1.min", len = 1L, lower = 0,
                strict = TRUE)
  if (lambda1.min > 1) {
    vorn_abort("`lambda1.min` must be in (0, 1]; got ", format(lambda1.min),
               ".")
  }
  check_numeric(gamma, "gamma", len = 1L, lower = 0, strict = TRUE)
  if (is.null(penalty.factor)) penalty.factor <- rep(1, p)
  check_numeric(penalty.factor, "penalty.factor", len = p, lower = 0)
  check_same_names(penalty.factor, "penalty.factor", markers, "marker")
  if (is.null(smooth.weights)) smooth.weights <- "equal"
  if (is.character(smooth.weights)) {
    if (length(smooth.weights) != 1L ||
        !smooth.weights %in% c("equal", "cor")) {
      vorn_abort("`smooth.weights` must be \"equal\", \"cor\" or a numeric ",
                 "vector of length p - 1 (", p - 1L, "), not ",
                 describe(smooth.weights), ".")
    }
  } else {
    check_numeric(smooth.weights, "smooth.weights", len = p - 1L, lower = 0)
    smooth.weights <- as.double(smooth.weights)
  }
  if (!is.null(chr)) {
    if (!is.atomic(chr) || length(chr) != p) {
      vorn_abort("`chr` must hold one label per marker (", p, "), not ",
                 describe(chr), ".")
    }
    if (anyNA(chr)) {
      vorn_abort("`chr` must not contain missing values (",
                 show_positions(is.na(chr)), ").")
    }
    check_same_names(chr, "chr", markers, "marker")
  }
  if (!is.null(pos)) {
    check_numeric(pos, "pos", len = p)
    check_same_names(pos, "pos", markers, "marker")
    group <- if (is.null(chr)) rep(1L, p) else chr
    same <- if (p > 1L) group[-1L] == group[-p] else logical()
    back <- same & diff(pos) <= 0
    if (any(back)) {
      vorn_abort("`pos` must increase within each chromosome; it does ",
                 "not at ", show_positions(c(FALSE, back), "marker"), ".")
    }
  }
  check_flag(standardize, "standardize")
  check_count(max.iter, "max.iter", lower = 1)
  check_numeric(eps, "eps", len = 1L, lower = 0)
  check_flag(warn, "warn")
  list(nlambda1 = nlambda1, lambda1.min = lambda1.min,
       penalty.factor = as.double(penalty.factor),
       smooth.weights = smooth.weights, chr = chr, standardize = standardize,
       max.iter = max.iter, eps = eps)
}

# The numeric pair weights of a path: "equal" or "cor" made numbers, and
# pairs that straddle two chromosomes set to zero.
resolve_pair_weights <- function(settings, stats) {
  p <- length(stats$n)
  b <- settings$smooth.weights
  if (identical(b, "cor")) {
    if (is.null(stats$cor)) {
      vorn_abort("`smooth.weights` = \"cor\" needs neighbour correlations, ",
                 "which these summaries do not have: build them with ",
                 "vorn_stats(..., neighbour.cor = TRUE) or give numeric ",
                 "weights.")
    }
    b <- stats$cor
  } else if (identical(b, "equal")) {
    b <- rep(1, p - 1L)
  }
  chr <- settings$chr
  if (!is.null(chr) && p > 1L) b[chr[-1L] != chr[-p]] <- 0
  b
}

# Pair weights among the markers that enter the fit: a pair keeps its
# weight when both markers are included and adjacent. With `keep`, the
# weights stay aligned with all p markers, zero where a marker is excluded.
pair_weights <- function(b, excluded, keep = FALSE) {
  p <- length(excluded)
  if (p < 2L) return(numeric())
  pair_ok <- !excluded[-1L] & !excluded[-p]
  b <- ifelse(pair_ok, b, 0)
  if (keep) return(b)
  inc <- which(!excluded)
  if (length(inc) < 2L) return(numeric())
  # consecutive included markers that are not neighbours share no pair
  ifelse(diff(inc) == 1L, b[inc[-length(inc)]], 0)
}

# The lambda1 and lambda2 grids of a path.
path_grid <- function(blocks, settings, lambda1, lambda2) {
  inc <- !blocks$excluded
  a <- settings$penalty.factor[inc]
  lambda1.max <- lambda1_max(pseudo_observations(blocks)$lin, a)
  if (is.null(lambda1)) {
    top <- if (lambda1.max > 0) lambda1.max else 1
    n1 <- settings$nlambda1
    lambda1 <- if (n1 == 1L) top else
      exp(seq(log(top), log(top * settings$lambda1.min), length.out = n1))
    lambda1[1L] <- top
  } else {
    lambda1 <- sort(as.double(lambda1), decreasing = TRUE)
  }
  if (is.null(lambda2)) {
    lambda2 <- c(0, 0.01 * 2^(0:7))
    if (!settings$standardize && any(inc)) {
      lambda2 <- lambda2 * 2 * stats::median(blocks$quad[inc])
    }
  } else {
    lambda2 <- sort(as.double(lambda2))
  }
  list(lambda1 = lambda1, lambda2 = lambda2, lambda1.max = lambda1.max)
}

# The smallest lambda1 at which the all-zero vector is a fixed point of a
# sweep for every penalised coefficient: with zero neighbours, coordinate j
# stays at zero when |lin_j| <= a_j * lambda1 as the routine rounds it.
lambda1_max <- function(lin, a) {
  pen <- a > 0
  if (!any(pen)) return(0)
  cand <- abs(lin[pen]) / a[pen]
  short <- a[pen] * cand < abs(lin[pen])
  while (any(short)) {
    cand[short] <- cand[short] * (1 + .Machine$double.eps)
    short <- a[pen] * cand < abs(lin[pen])
  }
  max(cand)
}

# Each included block enters the routine as one pseudo-observation with
# x = 1, w = 2 quad_j and y = -lin_j / (2 quad_j), which carries the same
# two loss coefficients: quad_j exactly, lin_j to within one rounding.
# `lin` is the linear coefficient as the routine will form it.
pseudo_observations <- function(blocks) {
  inc <- !blocks$excluded
  w <- 2 * blocks$quad[inc]
  y <- -blocks$lin[inc] / w
  list(y = y, w = w, lin = -(y * w))
}

# Fits every grid point from the block coefficients, each lambda1 path
# starting from zero and warm-started down the path.
fit_grid <- function(blocks, settings, lambda1, lambda2, gamma) {
  p <- length(blocks$quad)
  inc <- which(!blocks$excluded)
  pseudo <- pseudo_observations(blocks)
  w <- pseudo$w
  y <- pseudo$y
  x <- rep(1, length(inc))
  a <- settings$penalty.factor[inc]
  b <- pair_weights(settings$smooth.weights, blocks$excluded)
  n1 <- length(lambda1)
  n2 <- length(lambda2)
  beta <- array(0, c(p, n1, n2))
  # with no marker to fit, every grid point is all zeros after no sweep
  iter <- matrix(0L, n1, n2)
  nobs <- rep(1L, length(inc))
  for (k in seq_len(n2)) {
    start <- numeric(length(inc))
    for (l in seq_len(n1)[length(inc) > 0L]) {
      allow_interrupt()
      res <- native_fit(y, x, nobs, w, a, b, lambda1[l], lambda2[k], start,
                        gamma, settings$max.iter, settings$eps)
      start <- res$beta
      beta[inc, l, k] <- res$beta
      iter[l, k] <- res$iter
    }
  }
  beta <- beta / blocks$scale
  intercept <- blocks$ybar - beta * blocks$xbar
  list(beta = beta, intercept = intercept, iter = iter,
       converged = iter < settings$max.iter)
}

# Gives a pending user interrupt its turn. R checks for one only every so
# many evaluation steps, which a loop around long native calls may take many
# calls to reach; Sys.sleep() always checks.
allow_interrupt <- function() Sys.sleep(0)

warn_unconverged <- function(converged, max.iter) {
  if (!all(converged)) {
    warning(unconverged_text(converged, max.iter), call. = FALSE)
  }
}

unconverged_text <- function(converged, max.iter) {
  sprintf("%d of %d grid points reached max.iter (%d) before converging.",
          sum(!converged), length(converged), as.integer(max.iter))
}
