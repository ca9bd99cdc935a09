#' Sufficient statistics from a table of per-marker sums
#'
#' Builds a `"vorn_stats"` object from sums computed elsewhere, for example
#' by a database, a cluster job or another program, so that [vorn()] and
#' [cv.vorn()] can fit from them. Each row holds one marker's sums (or one
#' marker's sums within one fold).
#'
#' The sums are raw: x and y are taken as they are, not about a centre, so
#' `center` of the result is zero. Raw sums of data with a mean far from
#' zero lose precision to cancellation when they are centred; where that
#' matters, shift x and y by a per-marker constant before summing and use
#' [vorn_stats()] or [vorn_stats_sql()], which record the shift.
#'
#' Markers keep the order of their first appearance in `data`, which must
#' be the markers' order along the genome for the smoothing penalty.
#'
#' With a `fold` column every row is the sums of one marker over the
#' samples of one fold; the totals of a marker are the sums over its folds.
#' A marker missing from a fold has no samples in it (its sums there are
#' zero).
#'
#' @param data A data frame with one row per marker (or per marker and
#'   fold) and the columns
#'   * `marker`: the marker's name (character, factor or numeric, no `NA`);
#'   * `n`: the number of samples summed, a whole number \eqn{\ge 0}{>= 0};
#'   * `sw`, `sx`, `sy`, `sxx`, `sxy`, `syy`: the weighted sums
#'     \eqn{\sum w}, \eqn{\sum w x}, \eqn{\sum w y}, \eqn{\sum w x^2},
#'     \eqn{\sum w x y} and \eqn{\sum w y^2}, finite, with `sw`, `sxx` and
#'     `syy` \eqn{\ge 0}{>= 0}, and such as data can give (up to a
#'     relative rounding of about `1e-8`): `sx^2 <= sw * sxx`,
#'     `sy^2 <= sw * syy` and, about the weighted means,
#'     `sxy^2 <= sxx * syy`;
#'   * optionally `fold`: the fold of the row's samples (numeric, character
#'     or factor, no `NA`, at least two distinct values);
#'   * optionally `xmin` and `xmax` (both or neither): the smallest and
#'     largest x over the row's samples of positive weight (`NA` where
#'     there are none). A fit then leaves out exactly the markers constant
#'     on its samples, in cross-validation those constant in a training
#'     set (a rare variant whose carriers are all in one fold); without
#'     them it tells constant markers from the sums, which a training set's
#'     sums (the totals less a fold's) cannot always show.
#'
#'   Other columns are ignored.
#' @return An object of class `"vorn_stats"` as described in
#'   [vorn_stats()], with `center` zero, `cor` `NULL` (so
#'   `smooth.weights = "cor"` is not available), `nsamples` `NA` and, with
#'   a `fold` column, `fold` `NULL`, `fold.levels` the distinct folds
#'   sorted (as the levels of `factor(data$fold)`) and `fold.n`,
#'   `fold.sums` in that order.
#' @seealso [vorn_stats()], [vorn_stats_sql()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' # raw per-marker sums over each marker's available samples, as another
#' # program might compute them
#' X <- d$X[, 1:60]
#' ok <- !is.na(X)
#' X0 <- ifelse(ok, X, 0)
#' sums <- data.frame(marker = colnames(X), n = colSums(ok),
#'                    sw = colSums(ok), sx = colSums(X0),
#'                    sy = colSums(ok * d$y), sxx = colSums(X0^2),
#'                    sxy = colSums(X0 * d$y), syy = colSums(ok * d$y^2))
#' s <- as_vorn_stats(sums)
#' fit <- vorn(s, lambda2 = 0.16)
#' all.equal(coef(fit, lambda1 = fit$lambda1[50], lambda2 = 0.16),
#'           coef(vorn(X, d$y, lambda2 = 0.16),
#'                lambda1 = fit$lambda1[50], lambda2 = 0.16))
#' @export
as_vorn_stats <- function(data) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  if (!is.data.frame(data)) {
    vorn_abort("`data` must be a data frame of per-marker sums, not ",
               describe(data), ".", arg = "data")
  }
  missing_cols <- setdiff(c("marker", "n", sum_columns), names(data))
  if (length(missing_cols) > 0L) {
    vorn_abort("`data` must have the columns marker, n, sw, sx, sy, sxx, ",
               "sxy and syy; missing: ",
               paste(missing_cols, collapse = ", "), ".", arg = "data")
  }
  if (nrow(data) == 0L) vorn_abort("`data` must have at least one row.",
                                   arg = "data")
  marker <- data$marker
  check_label_column(marker, "marker")
  marker <- label_text(marker)
  for (col in c("n", sum_columns)) {
    check_numeric(data[[col]], paste0("data$", col),
                  lower = if (col %in% c("n", "sw", "sxx", "syy")) 0 else
                    -Inf)
  }
  if (any(data$n != round(data$n))) {
    vorn_abort("`data$n` must hold whole numbers (",
               show_positions(data$n != round(data$n), "row"), ").",
               arg = "data")
  }
  check_sums_consistent(data)
  range <- input_range(data)
  has_fold <- "fold" %in% names(data)
  if (has_fold) check_label_column(data$fold, "fold")
  key <- if (has_fold) paste(marker, data$fold, sep = "\r") else
    as.character(marker)
  if (anyDuplicated(key)) {
    vorn_abort("`data` must have one row per marker",
               if (has_fold) " and fold", "; repeated: ",
               show_positions(duplicated(key), "row"), ".", arg = "data")
  }

  markers <- unique(as.character(marker))
  values <- sums_matrix(function(col) data[[col]], nrow(data))
  if (!has_fold) {
    totals <- values[match(markers, as.character(marker)), , drop = FALSE]
    return(new_vorn_stats(markers, totals[, "n"],
                          totals[, sum_columns, drop = FALSE],
                          center = matrix(0, length(markers), 2L),
                          range = range[match(markers, as.character(marker)),
                                        , drop = FALSE]))
  }
  fold <- factor(data$fold)
  if (nlevels(fold) < 2L) {
    vorn_abort("`data$fold` must have at least 2 distinct folds; got ",
               nlevels(fold), ".", arg = "data")
  }
  per_fold <- fold_arrays(match(as.character(marker), markers),
                          as.integer(fold), values, length(markers),
                          nlevels(fold))
  new_vorn_stats(markers, rowSums(per_fold$n),
                 apply(per_fold$sums, c(1, 2), sum),
                 center = matrix(0, length(markers), 2L),
                 fold.levels = levels(fold), fold.n = per_fold$n,
                 fold.sums = per_fold$sums,
                 fold.range = if (!is.null(range)) {
                   fold_range(match(as.character(marker), markers),
                              as.integer(fold), range, length(markers),
                              nlevels(fold))
                 })
}

# The columns xmin and xmax of `data` as ranges (rows x 2; Inf, -Inf where
# both are NA), NULL without them; checked.
input_range <- function(data) {
  has <- c("xmin", "xmax") %in% names(data)
  if (!any(has)) return(NULL)
  if (!all(has)) {
    vorn_abort("`data` must have both columns xmin and xmax or neither; ",
               "it has only ", c("xmin", "xmax")[has], ".", arg = "data")
  }
  lo <- data$xmin
  hi <- data$xmax
  for (col in c("xmin", "xmax")) {
    v <- data[[col]]
    if (!(is.numeric(v) || is.logical(v) && all(is.na(v))) ||
        any(is.infinite(v))) {
      vorn_abort("`data$", col, "` must hold finite numbers or NA.",
                 arg = "data")
    }
  }
  none <- is.na(lo) & is.na(hi)
  bad <- xor(is.na(lo), is.na(hi)) | (!none & lo > hi) |
    (none & data$n > 0 & data$sw > 0)
  if (any(bad, na.rm = TRUE)) {
    vorn_abort("`data$xmin` and `data$xmax` must be a range, NA together ",
               "only for rows without samples of positive weight (",
               show_positions(bad & !is.na(bad), "row"), ").", arg = "data")
  }
  cbind(ifelse(none, Inf, lo), ifelse(none, -Inf, hi))
}

# Labels as text; whole numbers below 10^15 in full ("100000", not
# as.character()'s "1e+05"), so that a marker named by a number keeps its
# name.
label_text <- function(x) {
  out <- as.character(x)
  if (is.double(x)) {
    whole <- is.finite(x) & x == round(x) & abs(x) < 1e15
    out[whole] <- sprintf("%.0f", x[whole] + 0)
  }
  out
}
