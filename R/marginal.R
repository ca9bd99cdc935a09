# Marginal statistics: each marker's unpenalised least-squares line, from
# the sums a fit starts from (no second pass over the data).

# The least-squares slope of y on x, its standard error and two-sided
# p-value, as lm(y ~ x) reports them, from the centred (weighted) sums
# Sxx = sum w (x - xbar)^2, Sxy and Syy over each marker's samples and the
# residual degrees of freedom `df` (n - 2 for a line; n - 2 - q once q
# covariates are partialled out of x and y, whose adjusted sums then stand
# in for the centred ones). The weights need not be normalised: the slope,
# the residual mean square over Sxx and so the standard error do not
# change when all weights are multiplied by a constant. `undefined` marks
# markers without a line (a constant column, too few samples); they and
# markers with `df` < 1 or Sxx <= 0 get NA.
marginal_stats <- function(sxx, sxy, syy, df, undefined = FALSE) {
  ok <- !undefined & df >= 1 & sxx > 0
  safe <- choose_where(ok, sxx, 1)
  beta <- sxy / safe
  # the residual sum of squares, never below zero from cancellation
  rss <- pmax(syy - beta * sxy, 0)
  se <- sqrt(rss / choose_where(ok, df, 1) / safe)
  p <- 2 * stats::pt(-abs(beta / se), choose_where(ok, df, 1))
  # a perfect fit: lm() reports a zero standard error and p 0 (or NaN for
  # a zero slope); both are kept as R's arithmetic gives them
  list(beta = choose_where(ok, beta, NA), se = choose_where(ok, se, NA),
       p = choose_where(ok, p, NA))
}

# The marginal table of summaries: per marker `beta.marginal`,
# `se.marginal`, `p.marginal` and `freq` (the weighted mean of x over 2,
# for genotype sources, else NA). The sums are centred here from their
# totals about the per-marker centre, x in units of `scale`; `q` is the
# number of covariates partialled out of the sums, each a residual
# degree of freedom fewer: per marker, the rank of the covariates over its
# samples where the sums are adjusted for them.
stats_marginal <- function(stats, q = stats$covariates$rank %||% 0) {
  sums <- stats$sums
  s <- stats$scale %||% rep(1, length(stats$n))
  sw <- sums[, "sw"]
  safe <- choose_where(sw > 0, sw, 1)
  sx <- sums[, "sx"]
  sy <- sums[, "sy"]
  # centred sums of u and y; those of x = center + s u follow by s
  sxx <- pmax(sums[, "sxx"] - sx * (sx / safe), 0)
  sxy <- sums[, "sxy"] - sx * (sy / safe)
  syy <- pmax(sums[, "syy"] - sy * (sy / safe), 0)
  # a column without spread beyond rounding has no line (the test of the
  # fit's block coefficients)
  blocks <- block_coefficients(stats$n, sums, stats$center, TRUE,
                               stats$scale, range = stats$range)
  m <- marginal_stats(s * (s * sxx), s * sxy, syy, stats$n - 2 - q,
                      undefined = blocks$excluded | sw <= 0)
  xbar <- stats$center[, "x"] + s * (sx / safe)
  genotype <- identical(stats$source$kind, "bed")
  data.frame(beta.marginal = m$beta, se.marginal = m$se,
             p.marginal = m$p,
             freq = if (genotype) choose_where(stats$n > 0 & sw > 0, xbar / 2,
                                               NA) else
               rep(NA_real_, length(stats$n)))
}

#' One row per marker of summaries
#'
#' A table of the per-marker summaries with each marker's marginal
#' statistics: the slope of its unpenalised least-squares line, as
#' `lm(y ~ x, weights = w)` reports it over that marker's samples, with its
#' standard error and two-sided p-value, all computed from the sums
#' without another pass over the data.
#'
#' The residual degrees of freedom are `n - 2`, `n` the marker's number of
#' samples, which counts samples of weight 0 (see [vorn_stats()]); [lm()]
#' leaves those out of its degrees of freedom, so the two agree where no
#' weight is 0 (set such cells to `NA` to leave them out of the sums as
#' well). Markers without spread in x, or with fewer than 3 samples, have
#' `NA` statistics.
#'
#' @param x A `"vorn_stats"` object from [vorn_stats()],
#'   [vorn_stats_sql()] or [as_vorn_stats()].
#' @param row.names `NULL` (default) for the row numbers, or p distinct
#'   names, none missing.
#' @param optional Not used; present for compatibility with the generic.
#' @param ... Must be empty.
#' @return A data frame with one row per marker, in the summaries' order,
#'   and the columns `marker`, `chr` and `pos` (`NA` where the summaries
#'   have none), `n`, `beta.marginal`, `se.marginal`, `p.marginal` and
#'   `freq`: the (weighted) mean of x over 2, the frequency of the counted
#'   allele, for a PLINK `.bed` source; `NA` for other sources, whose x
#'   need not be allele counts (there it is `xbar / 2` of a fit).
#' @seealso [as.data.frame.vorn()], which has the same columns beside the
#'   fit's.
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' s <- vorn_stats(d$X, d$y)
#' tab <- as.data.frame(s)
#' head(tab[order(tab$p.marginal), ])
#' # the same as lm() on one marker
#' coef(summary(lm(d$y ~ d$X[, 1])))[2, ]
#' @export
as.data.frame.vorn_stats <- function(x, row.names = NULL, optional = FALSE,
                                     ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  validate_vorn_stats(x, "x")
  p <- length(x$n)
  check_row_names(row.names, p)
  cbind(data.frame(marker = x$markers,
                   chr = if (is.null(x$chr)) rep(NA_character_, p) else
                     x$chr,
                   pos = if (is.null(x$pos)) rep(NA_real_, p) else x$pos,
                   n = x$n, stringsAsFactors = FALSE),
        stats_marginal(x), row.names = row.names)
}

# `row.names` of an as.data.frame() method of p rows: NULL or p distinct
# names, none missing.
check_row_names <- function(row.names, p) {
  if (!is.null(row.names) && (!is.atomic(row.names) ||
                              length(row.names) != p)) {
    vorn_abort("`row.names` must be NULL or ", p, " names, one per ",
               "marker, not ", describe(row.names), ".", arg = "row.names")
  }
  if (anyNA(row.names) || anyDuplicated(row.names)) {
    vorn_abort("`row.names` must be distinct names, none missing (",
               show_positions(is.na(row.names) | duplicated(row.names)),
               ").", arg = "row.names")
  }
  invisible(row.names)
}
