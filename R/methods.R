#' Coefficients at one grid point
#'
#' Extracts the slopes of a fit at one pair of penalty levels. `lambda2`
#' must be one of the fitted smoothing levels. A `lambda1` on the fitted
#' grid gives that fit exactly; a `lambda1` between two grid values is
#' interpolated linearly in `lambda1` between the fits at its two
#' neighbours on the path of that `lambda2`. Values outside the fitted
#' range of `lambda1` are refused: the path is not extrapolated.
#'
#' Grid values are matched with a relative tolerance of about `1e-8`, so a
#' level recomputed by the user (say `0.01 * 2^4`) finds its grid point.
#'
#' @param object A `"vorn"` fit from [vorn()], a `"cv.vorn"` object from
#'   [cv.vorn()] or a `"vorn_fit"` object from [vorn_fit()].
#' @param lambda1 The MCP level, a number within the range of
#'   `object$lambda1`, or several of them. The default `NULL` is allowed
#'   only when the grid has a single value, which is then used. For
#'   `"cv.vorn"` objects the default is `object$lambda1.min`, and the
#'   strings `"lambda1.min"` and `"lambda1.1se"` select those values.
#' @param lambda2 The smoothing level, a single value of `object$lambda2`.
#'   The default `NULL` is allowed only when the grid has a single value;
#'   for `"cv.vorn"` objects the default is `object$lambda2.min`.
#' @param ... Must be empty; present for compatibility with the generic.
#' @return For one `lambda1`, a numeric vector of the p slopes on the
#'   original scale, named after the markers, with the per-marker
#'   intercepts (interpolated in the same way) as attribute `"intercept"`.
#'   For several, a p x `length(lambda1)` matrix of slopes, one column per
#'   value in the order given (rows named after the markers, columns after
#'   the values), with the intercepts as a matrix of the same shape in
#'   attribute `"intercept"`, as `coef(fit, s = c(...))` in glmnet. For
#'   `"vorn_fit"` objects, the fitted coefficients `object$beta`.
#' @seealso [vorn()], [cv.vorn()], [predict.vorn()] (also with
#'   `type = "nonzero"`), [as.data.frame.vorn()], [plot.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' fit <- vorn(d$X, d$y, chr = d$chr, nlambda1 = 30, lambda2 = c(0, 0.64))
#' b <- coef(fit, lambda1 = fit$lambda1[8], lambda2 = 0.64)
#' round(cbind(fit = b, truth = d$beta)[d$beta != 0, ], 3)
#' # between two grid values: linear in lambda1
#' mid <- mean(fit$lambda1[8:9])
#' b <- coef(fit, lambda1 = mid, lambda2 = 0.64)
#' head(attr(b, "intercept"))
#'
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, nlambda1 = 30,
#'               lambda2 = c(0, 0.64, 2.56), nfolds = 5, seed = 1)
#' sum(coef(cv) != 0)
#' sum(coef(cv, lambda1 = "lambda1.1se") != 0)
#' # several lambda1 values at once: markers x values
#' B <- coef(fit, lambda1 = fit$lambda1[c(5, 10, 20)], lambda2 = 0.64)
#' colSums(B != 0)
#' @export
coef.vorn <- function(object, lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  k <- lambda2_index(object$lambda2, lambda2)
  if (length(lambda1) > 1L) return(coef_matrix(object, lambda1, k))
  at <- lambda1_position(object$lambda1, lambda1)
  beta <- interpolate_column(object$beta, at, k)
  intercept <- interpolate_column(object$intercept, at, k)
  names(beta) <- names(intercept) <- object$markers
  attr(beta, "intercept") <- intercept
  beta
}

# The slopes at several lambda1 values of slice k: markers x values, the
# columns named by the values, the intercepts alike as attribute.
coef_matrix <- function(object, lambda1, k) {
  check_numeric(lambda1, "lambda1")
  p <- length(object$markers)
  beta <- intercept <- matrix(0, p, length(lambda1),
                              dimnames = list(object$markers,
                                              num(lambda1, 6L)))
  for (i in seq_along(lambda1)) {
    at <- lambda1_position(object$lambda1, lambda1[i])
    beta[, i] <- interpolate_column(object$beta, at, k)
    intercept[, i] <- interpolate_column(object$intercept, at, k)
  }
  attr(beta, "intercept") <- intercept
  beta
}

#' @rdname coef.vorn
#' @export
coef.cv.vorn <- function(object, lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  at <- cv_choice(object, lambda1, lambda2)
  coef.vorn(object$fit, lambda1 = at$lambda1, lambda2 = at$lambda2)
}

# The grid point a "cv.vorn" method is asked for: the CV choice by
# default, "lambda1.min" and "lambda1.1se" by name, numbers as given.
cv_choice <- function(object, lambda1, lambda2) {
  if (is.character(lambda1)) {
    if (length(lambda1) != 1L ||
        !lambda1 %in% c("lambda1.min", "lambda1.1se")) {
      vorn_abort("`lambda1` must be a number, \"lambda1.min\" or ",
                 "\"lambda1.1se\", not ", describe(lambda1), ".",
                 arg = "lambda1")
    }
    lambda1 <- object[[lambda1]]
  }
  list(lambda1 = lambda1 %||% object$lambda1.min,
       lambda2 = lambda2 %||% object$lambda2.min)
}

#' @rdname coef.vorn
#' @export
coef.vorn_fit <- function(object, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  object$beta
}

# The index of `value` in `grid` with a relative tolerance, NA if absent.
grid_match <- function(value, grid) {
  gap <- abs(grid - value)
  hit <- which(gap <= sqrt(.Machine$double.eps) * pmax(abs(grid), abs(value)))
  if (length(hit) == 0L) return(NA_integer_)
  hit[which.min(gap[hit])]
}

# The column of the lambda2 grid that `lambda2` names.
lambda2_index <- function(grid, lambda2, name = "lambda2") {
  if (is.null(lambda2)) {
    if (length(grid) == 1L) return(1L)
    vorn_abort("`", name, "` must be given: the fit has ", length(grid),
               " lambda2 values (", grid_text(grid, "lambda2"), ").",
               arg = name)
  }
  check_numeric(lambda2, name, len = 1L)
  k <- grid_match(lambda2, grid)
  if (is.na(k)) {
    vorn_abort("`", name, "` must be one of the fitted lambda2 values (",
               grid_text(grid, "lambda2"), "); got ",
               format(lambda2, digits = 10), ".", arg = name)
  }
  k
}

# Where `lambda1` sits on the decreasing grid: two neighbouring rows and
# the weights of their fits (a single row with weight 1 on the grid).
lambda1_position <- function(grid, lambda1, name = "lambda1") {
  if (is.null(lambda1)) {
    if (length(grid) == 1L) return(list(rows = 1L, weights = 1))
    vorn_abort("`", name, "` must be given: the fit has ", length(grid),
               " lambda1 values (", grid_text(grid, "lambda1"), ").",
               arg = name)
  }
  check_numeric(lambda1, name, len = 1L)
  l <- grid_match(lambda1, grid)
  if (!is.na(l)) return(list(rows = l, weights = 1))
  top <- grid[1L]
  bottom <- grid[length(grid)]
  if (lambda1 > top || lambda1 < bottom) {
    vorn_abort("`", name, "` must lie within the fitted range [",
               num(bottom, 6L), ", ", num(top, 6L), "]; got ",
               format(lambda1, digits = 10), ".", arg = name)
  }
  upper <- max(which(grid > lambda1))
  lower <- upper + 1L
  w <- (grid[upper] - lambda1) / (grid[upper] - grid[lower])
  list(rows = c(upper, lower), weights = c(1 - w, w))
}

# Column (row `at$rows`, slice k) of a p x n1 x n2 array, interpolated.
interpolate_column <- function(a, at, k) {
  if (length(at$rows) == 1L) return(unname(a[, at$rows, k]))
  unname(at$weights[1L] * a[, at$rows[1L], k] +
           at$weights[2L] * a[, at$rows[2L], k])
}

#' Print and summarise a fit along a grid of penalties
#'
#' `print()` shows the grid, the number of non-zero slopes at a few
#' `lambda1` values for each `lambda2`, how many grid points reached
#' `max.iter` and the excluded markers. `summary()` gathers the same and a
#' table with one row per `lambda2` (range of non-zero slopes, most sweeps,
#' unconverged grid points) into an object with its own print method.
#'
#' @param x A `"vorn"` object from [vorn()], or for `print.summary.vorn()`
#'   a `"summary.vorn"` object.
#' @param object A `"vorn"` object.
#' @param digits Significant digits of the penalty levels shown, a whole
#'   number from 1 to 15 (default 3).
#' @param ... Must be empty: a misspelt argument is refused rather than
#'   ignored.
#' @return `print()` returns `x` invisibly. `summary()` returns an object
#'   of class `"summary.vorn"`, a list with `call`, `markers` (number of
#'   markers), `excluded` (their names), `samples` (range of the per-marker
#'   sample counts), `nchr` (number of chromosome labels, `NA` without
#'   `chr`), `lambda1`, `lambda2`, `lambda1.max`, `gamma`, `standardize`,
#'   `max.iter`, `eps`, `nonzero` (matrix `length(lambda1)` x
#'   `length(lambda2)` of non-zero slope counts), `unconverged` (number of
#'   grid points that reached `max.iter`) and `table` (a data frame with one
#'   row per `lambda2`: `lambda2`, `nonzero.min`, `nonzero.max`,
#'   `sweeps.max`, `unconverged`).
#' @seealso [vorn()], [coef.vorn()], [plot.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' fit <- vorn(d$X, d$y, chr = d$chr, nlambda1 = 30,
#'             lambda2 = c(0, 0.16, 0.64))
#' fit
#' summary(fit)
#' @export
print.vorn <- function(x, digits = 3L, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  check_count(digits, "digits", lower = 1, upper = 15)
  n1 <- length(x$lambda1)
  n2 <- length(x$lambda2)
  p <- length(x$markers)
  print_call(x$call)
  cat(sprintf("%d markers; %d lambda1 x %d lambda2 values = %d grid points\n",
              p, n1, n2, n1 * n2))
  cat("lambda1: ", if (n1 == 1L) num(x$lambda1, digits) else
    sprintf("%s to %s", num(x$lambda1[1L], digits),
            num(x$lambda1[n1], digits)), "\n", sep = "")
  cat("lambda2: ", grid_line(x$lambda2, digits), "\n", sep = "")
  cat("\nNon-zero slopes:\n")
  rows <- spread(n2, 10L)
  cols <- spread(n1, 5L)
  df <- nonzero_counts(x$beta)[cols, rows, drop = FALSE]
  tab <- t(df)
  dimnames(tab) <- list(lambda2 = num(x$lambda2[rows], digits),
                        lambda1 = num(x$lambda1[cols], digits))
  print(tab)
  if (length(rows) < n2) {
    cat(sprintf("(%d of %d lambda2 values shown)\n", length(rows), n2))
  }
  cat("\n", convergence_line(x$converged, x$iter, x$max.iter), "\n",
      sep = "")
  ex <- excluded_line(x$excluded, x$markers)
  if (!is.null(ex)) cat(ex, "\n", sep = "")
  invisible(x)
}

#' @rdname print.vorn
#' @export
summary.vorn <- function(object, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  nz <- nonzero_counts(object$beta)
  table <- data.frame(lambda2 = object$lambda2,
                      nonzero.min = apply(nz, 2L, min),
                      nonzero.max = apply(nz, 2L, max),
                      sweeps.max = apply(object$iter, 2L, max),
                      unconverged = colSums(!object$converged))
  structure(list(call = object$call, markers = length(object$markers),
                 excluded = object$markers[object$excluded],
                 samples = range(object$n),
                 nchr = if (is.null(object$chr)) NA_integer_ else
                   length(unique(object$chr)),
                 lambda1 = object$lambda1, lambda2 = object$lambda2,
                 lambda1.max = object$lambda1.max, gamma = object$gamma,
                 standardize = object$standardize,
                 max.iter = object$max.iter, eps = object$eps,
                 nonzero = nz, unconverged = sum(!object$converged),
                 table = table),
            class = "summary.vorn")
}

#' @rdname print.vorn
#' @export
print.summary.vorn <- function(x, digits = 3L, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  check_count(digits, "digits", lower = 1, upper = 15)
  print_call(x$call)
  samples <- if (x$samples[1L] == x$samples[2L]) format(x$samples[1L]) else
    paste(x$samples, collapse = " to ")
  cat(sprintf("Markers: %d (%d excluded); samples per marker: %s\n",
              x$markers, length(x$excluded), samples))
  if (!is.na(x$nchr)) cat("Chromosomes:", x$nchr, "\n")
  cat(sprintf("MCP gamma = %s; standardize = %s; max.iter = %d; eps = %s\n",
              format(x$gamma), x$standardize, as.integer(x$max.iter),
              format(x$eps)))
  n1 <- length(x$lambda1)
  cat(sprintf("lambda1: %d values, %s to %s (lambda1.max = %s)\n", n1,
              num(x$lambda1[1L], digits),
              num(x$lambda1[n1], digits),
              num(x$lambda1.max, digits)))
  cat(sprintf("lambda2: %d values, %s\n", length(x$lambda2),
              grid_line(x$lambda2, digits)))
  cat("\n")
  tab <- x$table
  tab$lambda2 <- num(tab$lambda2, digits)
  print(tab, row.names = FALSE)
  cat("\n")
  if (x$unconverged > 0L) {
    cat(sprintf("%d of %d grid points reached max.iter.\n", x$unconverged,
                length(x$nonzero)))
  }
  if (length(x$excluded) > 0L) {
    cat(sprintf("Excluded markers (%d, slope 0): %s\n", length(x$excluded),
                marker_line(x$excluded)))
  }
  invisible(x)
}

#' Print and summarise a cross-validation
#'
#' `print()` shows, in the manner of a two-row table, the grid point of
#' smallest cross-validation error and the one chosen by the
#' one-standard-error rule (`lambda1.1se` at `lambda2.min`), with their
#' error, its standard error, the standard error of its difference from
#' the minimum and their number of non-zero slopes. `summary()` adds the
#' best `lambda1` for every `lambda2`.
#'
#' @param x A `"cv.vorn"` object from [cv.vorn()], or for
#'   `print.summary.cv.vorn()` a `"summary.cv.vorn"` object.
#' @param object A `"cv.vorn"` object.
#' @param digits Significant digits of the numbers shown, a whole number
#'   from 1 to 15 (default 3). `cve` is shown with as many more digits as
#'   it takes to tell its distinct values in the table apart (grid points
#'   often differ only in the 4th to 6th digit).
#' @param ... Must be empty: a misspelt argument is refused rather than
#'   ignored.
#' @return `print()` returns `x` invisibly. `summary()` returns an object
#'   of class `"summary.cv.vorn"`, a list with `call`, `nfolds`, `markers`
#'   (number of markers), `grid` (the numbers of `lambda1` and `lambda2`
#'   values), `selected` (a data frame with rows `min` and `1se` and
#'   columns `lambda1`, `lambda2`, `cve`, `cvse`, `cvse.diff`, `nonzero`)
#'   and
#'   `by.lambda2` (a data frame with one row per `lambda2`: the `lambda1`
#'   of smallest `cve` for that `lambda2`, its `cve`, `cvse` and
#'   `nonzero`), and `min.lambda2`, the row of `by.lambda2` that holds the
#'   overall minimum.
#' @seealso [cv.vorn()], [coef.cv.vorn()], [plot.cv.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, nlambda1 = 30,
#'               lambda2 = c(0, 0.16, 0.64, 2.56), nfolds = 5, seed = 1)
#' cv
#' summary(cv)
#' @export
print.cv.vorn <- function(x, digits = 3L, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  check_count(digits, "digits", lower = 1, upper = 15)
  s <- summary.cv.vorn(x)
  print_call(x$call)
  cat(sprintf("%d-fold cross-validation%s; %d lambda1 x %d lambda2 values\n\n",
              s$nfolds, if (!is.null(x$nrepeats))
                sprintf(", mean of %d fold assignments", x$nrepeats) else "",
              s$grid[1L], s$grid[2L]))
  print(format_cv_table(s$selected, digits))
  invisible(x)
}

#' @rdname print.cv.vorn
#' @export
summary.cv.vorn <- function(object, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  nz <- nonzero_counts(object$fit$beta)
  l <- object$index.min[1L]
  k <- object$index.min[2L]
  l1se <- grid_match(object$lambda1.1se, object$lambda1)
  rows <- c(l, l1se)
  selected <- data.frame(lambda1 = object$lambda1[rows],
                         lambda2 = object$lambda2[c(k, k)],
                         cve = object$cve[cbind(rows, k)],
                         cvse = object$cvse[cbind(rows, k)],
                         cvse.diff = object$cvse.diff[cbind(rows, k)],
                         nonzero = nz[cbind(rows, k)],
                         row.names = c("min", "1se"))
  best <- apply(object$cve, 2L, which.min)
  cells <- cbind(best, seq_along(object$lambda2))
  by <- data.frame(lambda2 = object$lambda2, lambda1 = object$lambda1[best],
                   cve = object$cve[cells], cvse = object$cvse[cells],
                   nonzero = nz[cells])
  structure(list(call = object$call, nfolds = object$nfolds,
                 markers = dim(object$fit$beta)[1L],
                 grid = c(length(object$lambda1), length(object$lambda2)),
                 selected = selected, by.lambda2 = by, min.lambda2 = k),
            class = "summary.cv.vorn")
}

#' @rdname print.cv.vorn
#' @export
print.summary.cv.vorn <- function(x, digits = 3L, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  check_count(digits, "digits", lower = 1, upper = 15)
  print_call(x$call)
  cat(sprintf(paste0("%d markers; %d-fold cross-validation; %d lambda1 x ",
                     "%d lambda2 values\n\n"),
              x$markers, x$nfolds, x$grid[1L], x$grid[2L]))
  print(format_cv_table(x$selected, digits))
  cat("\nSmallest cross-validation error for each lambda2:\n")
  by <- format_cv_table(x$by.lambda2, digits)
  by[[" "]] <- ifelse(seq_len(nrow(by)) == x$min.lambda2, "*", "")
  print(by, row.names = FALSE)
  invisible(x)
}

#' Print and summarise a single fit
#'
#' `print()` gives the penalty levels, the number of non-zero coefficients
#' and whether the sweeps converged. `summary()` also lists the non-zero
#' coefficients with their block sizes.
#'
#' @param x A `"vorn_fit"` object from [vorn_fit()], or for
#'   `print.summary.vorn_fit()` a `"summary.vorn_fit"` object.
#' @param object A `"vorn_fit"` object.
#' @param digits Significant digits of the numbers shown, a whole number
#'   from 1 to 15 (default 3).
#' @param n Most non-zero coefficients listed by
#'   `print.summary.vorn_fit()`, a whole number (default 20).
#' @param ... Must be empty: a misspelt argument is refused rather than
#'   ignored.
#' @return `print()` returns `x` invisibly. `summary()` returns an object
#'   of class `"summary.vorn_fit"`, a list with `call`, `lambda1`,
#'   `lambda2`, `gamma`, `p` (number of coefficients), `nobs` (total
#'   observations), `empty` (number of empty blocks), `iter`, `converged`,
#'   `max.iter`, `eps` and `coefficients` (a data frame of the non-zero
#'   coefficients: `index`, `name`, `beta`, `nobs`, `penalty.factor`).
#' @seealso [vorn_fit()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' # markers 40 to 55 on chromosome 1, one block each, centred
#' j <- 40:55
#' ok <- !is.na(d$X[, j])
#' nobs <- setNames(colSums(ok), colnames(d$X)[j])
#' x <- unlist(lapply(seq_along(j), function(k) {
#'   v <- d$X[ok[, k], j[k]]
#'   v - mean(v)
#' }))
#' y <- unlist(lapply(seq_along(j), function(k) {
#'   v <- d$y[ok[, k]]
#'   v - mean(v)
#' }))
#' fit <- vorn_fit(y, x, nobs, lambda1 = 0.06, lambda2 = 0.2)
#' fit
#' summary(fit)
#' @export
print.vorn_fit <- function(x, digits = 3L, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  check_count(digits, "digits", lower = 1, upper = 15)
  print_call(x$call)
  cat(sprintf("lambda1 = %s, lambda2 = %s (MCP gamma = %s)\n",
              num(x$lambda1, digits), num(x$lambda2, digits),
              format(x$gamma)))
  cat(sprintf("%d coefficients, %d non-zero\n", length(x$beta),
              sum(x$beta != 0)))
  cat(fit_convergence_line(x), "\n", sep = "")
  invisible(x)
}

#' @rdname print.vorn_fit
#' @export
summary.vorn_fit <- function(object, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  nz <- which(object$beta != 0)
  name <- names(object$beta)
  coefs <- data.frame(index = nz,
                      name = if (is.null(name)) rep(NA_character_, length(nz))
                        else name[nz],
                      beta = object$beta[nz], nobs = object$nobs[nz],
                      penalty.factor = object$penalty.factor[nz],
                      stringsAsFactors = FALSE)
  structure(list(call = object$call, lambda1 = object$lambda1,
                 lambda2 = object$lambda2, gamma = object$gamma,
                 p = length(object$beta), nobs = sum(object$nobs),
                 empty = sum(object$nobs == 0), iter = object$iter,
                 converged = object$converged, max.iter = object$max.iter,
                 eps = object$eps, coefficients = coefs),
            class = "summary.vorn_fit")
}

#' @rdname print.vorn_fit
#' @export
print.summary.vorn_fit <- function(x, digits = 3L, n = 20L, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  check_count(digits, "digits", lower = 1, upper = 15)
  check_count(n, "n", lower = 0)
  print_call(x$call)
  cat(sprintf("lambda1 = %s, lambda2 = %s (MCP gamma = %s)\n",
              num(x$lambda1, digits), num(x$lambda2, digits),
              format(x$gamma)))
  cat(sprintf("%d coefficients (%d empty blocks), %d observations\n", x$p,
              x$empty, x$nobs))
  cat(fit_convergence_line(x), "\n", sep = "")
  coefs <- x$coefficients
  if (nrow(coefs) == 0L) {
    cat("\nNo non-zero coefficients.\n")
    return(invisible(x))
  }
  if (all(is.na(coefs$name))) coefs$name <- NULL
  cat(sprintf("\n%d non-zero coefficient%s:\n", nrow(coefs),
              if (nrow(coefs) == 1L) "" else "s"))
  shown <- coefs[seq_len(min(n, nrow(coefs))), , drop = FALSE]
  shown$beta <- signif(shown$beta, digits)
  print(shown, row.names = FALSE)
  if (nrow(coefs) > n) {
    cat(sprintf("... and %d more (see `$coefficients`)\n", nrow(coefs) - n))
  }
  invisible(x)
}
