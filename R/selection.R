# A lambda1 chosen for selection rather than prediction: the
# Benjamini-Hochberg rule on the marginal p-values, carried over to the
# penalty level.

# Each marker's level of entry without smoothing: at lambda2 = 0 the
# markers separate, and marker j's objective m_j (quad_j t^2 + lin_j t +
# a_j rho(t)) is convex with quad_j = m_j / 2 on the standardised scale
# (gamma > 1), so its slope is zero exactly when |lin_j| <= lambda1 a_j.
# Inf for a marker without penalty (a_j = 0), 0 for excluded markers.
entry_levels <- function(blocks) {
  lin <- abs(blocks$lin)
  a <- blocks$mcp
  out <- choose_where(a > 0, lin / choose_where(a > 0, a, 1), Inf)
  out[blocks$excluded] <- 0
  out
}

#' A selection-oriented choice of lambda1
#'
#' Cross-validation chooses the penalties that predict each marker's line
#' best on held-out samples; in linkage that favours many small slopes
#' around every signal, and says nothing about how many selections are
#' false. `lambda1_bh()` gives a level aimed at selection instead: the
#' smallest `lambda1` of the fit's grid at which, without smoothing
#' (`lambda2 = 0`), every selected marker passes the Benjamini-Hochberg
#' threshold at `level` on the marginal p-values (`p.marginal` of
#' [as.data.frame.vorn()]).
#'
#' Without smoothing the markers separate and marker j has a non-zero
#' slope exactly when `lambda1` is below its level of entry `x$entry[j]`
#' (see [vorn()]), which grows with the size of its marginal slope on the
#' standardised scale. The rule takes the largest entry level among the
#' markers that do not pass the Benjamini-Hochberg threshold, and then the
#' smallest grid value at or above it, so that without smoothing the
#' selection is the set that passes, less any marker that the grid's step
#' or a different ordering of entry levels and p-values (from differing
#' numbers of samples per marker) leaves out. With smoothing
#' (`lambda2 > 0`) at the same `lambda1`, neighbours of strong markers can
#' join them: the selection is no longer the Benjamini-Hochberg set, but
#' the level of the penalty is one that, marker by marker, admits only
#' effects that a false-discovery-rate control at `level` would admit.
#'
#' The Benjamini-Hochberg procedure controls the false discovery rate of
#' the marginal tests for independent or positively dependent tests; in
#' linkage a "discovery" is a marker whose marginal effect is not zero,
#' which includes markers in linkage with a causal one.
#'
#' @param object A `"vorn"` fit from [vorn()] or a `"cv.vorn"` object from
#'   [cv.vorn()] (its full-data fit).
#' @param level The false discovery rate of the Benjamini-Hochberg
#'   procedure, a number in (0, 1) (default 0.05).
#' @return A single `lambda1` of the fit's grid, with attributes `level`,
#'   `threshold` (the largest entry level among the markers that do not
#'   pass, the exact level the rule asks for before rounding up to the
#'   grid) and `passing` (the number of markers that pass the
#'   Benjamini-Hochberg threshold). When no marker passes, the top of the
#'   grid, where no marker is selected.
#' @seealso [cv.vorn()] for the choice by prediction,
#'   [as.data.frame.vorn()] for the marginal p-values.
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, nfolds = 5, seed = 1)
#' l <- lambda1_bh(cv, level = 0.05)
#' l
#' # without smoothing, the markers that pass the Benjamini-Hochberg rule
#' sum(coef(cv, lambda1 = l, lambda2 = 0) != 0)
#' # with the smoothing of the CV choice
#' sum(coef(cv, lambda1 = l) != 0)
#' sum(coef(cv) != 0)
#' @export
lambda1_bh <- function(object, level = 0.05) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  fit <- if (inherits(object, "cv.vorn")) object$fit else object
  if (!inherits(fit, "vorn")) {
    vorn_abort("`object` must be a \"vorn\" or \"cv.vorn\" object, not ",
               describe(object), ".", arg = "object")
  }
  check_numeric(level, "level", len = 1L, lower = 0, strict = TRUE)
  if (level >= 1) {
    vorn_abort("`level` must be a false discovery rate below 1, not ",
               format(level), ".", arg = "level")
  }
  if (is.null(fit$entry) || is.null(fit$marginal)) {
    vorn_abort("`object` has no marginal p-values or entry levels (it was ",
               "made by a version that kept none); refit it.", arg = "object")
  }
  p <- fit$marginal$p.marginal
  tested <- !is.na(p)
  passing <- rep(FALSE, length(p))
  passing[tested] <- stats::p.adjust(p[tested], "BH") <= level
  rest <- fit$entry[!passing & is.finite(fit$entry)]
  threshold <- if (length(rest) > 0L) max(rest) else 0
  grid <- fit$lambda1
  above <- grid[grid >= threshold * (1 - sqrt(.Machine$double.eps))]
  value <- if (length(above) > 0L) min(above) else max(grid)
  structure(value, level = level, threshold = threshold,
            passing = sum(passing))
}
