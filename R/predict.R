#' Predictions per marker for new samples
#'
#' Every marker j of a fit is a line of its own, so the prediction for
#' sample i from marker j is \eqn{\alpha_j + \beta_j x_{ij}}{alpha_j +
#' beta_j x_ij}, with the intercept and slope that [coef.vorn()] gives at
#' the chosen penalty levels (interpolated between grid values in the same
#' way). It is computed as `ybar[j] + beta[j] * (x - xbar[j])` from the
#' marker's centres, which is the same line without the cancellation of a
#' large intercept against a large `beta * x`. With `standardize = FALSE`
#' the lines have no intercept: `beta[j] * x`. A marker without training
#' samples (`n` 0) has no line, and its predictions are `NA`.
#'
#' The columns of `newx` are matched to the fit's markers by their names
#' when `newx` has column names (its other columns are left out, its order
#' does not matter, a marker it lacks is refused), and by position when it
#' has none (it must then have one column per marker). A fit from a matrix
#' without column names, whose markers are called `V1`, `V2`, ..., matches
#' by position also a `newx` with other names (one that has all of `V1`,
#' `V2`, ... among its names is matched by name).
#'
#' @param object A `"vorn"` fit from [vorn()], a `"cv.vorn"` object from
#'   [cv.vorn()] or a `"vorn_fit"` object from [vorn_fit()].
#' @param newx New samples: a matrix (samples in rows, markers in columns)
#'   of numbers or logicals, `NA` where a marker is missing, as `X` of
#'   [vorn()]; also a sparse matrix of the \pkg{Matrix} package, a
#'   `big.matrix` or the path of a PLINK `.bed` file (its markers named by
#'   the `.bim`). Infinite values are refused. Missing (the default), the
#'   training data are used: `predict(fit)` is `fitted(fit)`. For a
#'   `"vorn_fit"` object, a numeric vector laid out like its `x`, block by
#'   block (`NA` allowed). Not used for `type = "coefficients"` or
#'   `"nonzero"`.
#' @param lambda1,lambda2 The penalty levels, as for [coef.vorn()]: a
#'   `lambda2` of the grid and one or several `lambda1` within the fitted
#'   range (`NULL` only where the grid has one value). For `"cv.vorn"`
#'   objects the default is the cross-validation choice (`lambda1.min` at
#'   `lambda2.min`), and `lambda1 = "lambda1.1se"` takes the
#'   one-standard-error choice.
#' @param type `"response"` (default) for the predictions; `"link"` is the
#'   same (the model is linear), for users of glmnet and ncvreg;
#'   `"coefficients"` for what [coef()] gives; `"nonzero"` for the markers
#'   with a non-zero slope; `"score"` for one value per sample, the sum of
#'   the selected markers' effects (see the section Score; not for
#'   `"vorn_fit"` objects).
#' @param nobs For a `"vorn_fit"` object, the number of values of each
#'   block in `newx`; default `object$nobs`, the blocks of the fit.
#' @param covariates For a fit with covariates, those of the samples of
#'   `newx`, as the fit was given them (a data frame with the same columns,
#'   or a numeric matrix with the same expanded columns), rows matched to
#'   the rows of `newx` by name when both have names; marker j's prediction
#'   is then \eqn{\alpha_j + z'\gamma_j + \beta_j x_{ij}}{alpha_j +
#'   z'gamma_j + beta_j x_ij}, with the covariates' coefficients
#'   \eqn{\gamma_j}{gamma_j} of the fit's marker j at its slope (`NA` for a
#'   sample with a missing covariate). Without `newx` the training
#'   covariates are used. Must be `NULL` for a fit without covariates.
#' @param ... Must be empty: a misspelt argument is refused rather than
#'   ignored.
#' @return For `type = "response"` (or `"link"`) and one `lambda1`, a
#'   numeric matrix samples x markers (`nrow(newx)` x the fit's markers, in
#'   the fit's order, named after the rows of `newx` and the markers), `NA`
#'   where `newx` is `NA` and for markers without training samples. For
#'   several `lambda1` values, an array samples x markers x values, the
#'   third dimension named after the values. For a
#'   `"vorn_fit"` object, a vector laid out like `newx`,
#'   `rep(beta, nobs) * newx`.
#'
#'   For `type = "score"`, a numeric vector with one value per sample of
#'   `newx`, named after its rows, or for several `lambda1` values a matrix
#'   samples x values, its columns named after the values.
#'
#'   For `type = "coefficients"`, what [coef.vorn()] returns. For
#'   `type = "nonzero"`, the indices of the markers whose slope is not zero,
#'   named after them, as an integer vector for one `lambda1` and as a list
#'   of such vectors, one per value, for several.
#' @section Score:
#' `type = "score"` gives sample i the value
#' \deqn{s_i = \sum_j \beta_j (x_{ij} - \bar x_j)}{s_i = sum_j beta_j
#'   (x_ij - xbar_j)}
#' over the markers of non-zero slope, \eqn{\bar x_j}{xbar_j} the marker's
#' training mean (0 with `standardize = FALSE`), a missing
#' \eqn{x_{ij}}{x_ij} contributing 0 (as if the sample had the training
#' mean). Only the selected markers' columns of `newx` are read, a chunk
#' of them at a time (from a `.bed` file, its bytes of those markers), so
#' no samples x markers matrix is formed.
#'
#' It is a polygenic score built from smoothed, sparse per-marker effects:
#' each slope is that marker's own marginal effect (in linkage with its
#' neighbours it also carries theirs), shrunk and smoothed along the
#' genome. It is not the prediction of a joint model: the slopes were not
#' fitted together, so markers in linkage that tag the same effect each
#' add it, and the score's scale (and its variance) grows with the number
#' of markers selected around every signal. Use it to rank or compare
#' samples, or as a covariate whose coefficient is estimated on other
#' data; it is not `y` on its own scale (it has no intercept, centred at
#' the training means) and is not calibrated for a 0/1 response.
#' @seealso [fitted.vorn()] for the training data, [coef.vorn()],
#'   [as.data.frame.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' train <- 1:150
#' fit <- vorn(d$X[train, ], d$y[train], chr = d$chr, nlambda1 = 30,
#'             lambda2 = c(0, 0.64))
#' new <- d$X[-train, ]
#' pr <- predict(fit, new, lambda1 = fit$lambda1[10], lambda2 = 0.64)
#' dim(pr)
#' # the prediction of each selected marker for the first new samples
#' sel <- predict(fit, lambda1 = fit$lambda1[10], lambda2 = 0.64,
#'                type = "nonzero")
#' round(pr[1:3, sel[1:4]], 3)
#' # three lambda1 values: samples x markers x values
#' dim(predict(fit, new, lambda1 = fit$lambda1[c(5, 10, 20)], lambda2 = 0.64))
#'
#' cv <- cv.vorn(d$X[train, ], d$y[train], chr = d$chr, nlambda1 = 30,
#'               lambda2 = c(0, 0.64, 2.56), nfolds = 5, seed = 1)
#' # at the cross-validation choice; columns matched by name
#' pr <- predict(cv, new[, rev(colnames(new))])
#' # the held-out error of the marker of largest slope
#' j <- which.max(abs(coef(cv)))
#' mean((d$y[-train] - pr[, j])^2, na.rm = TRUE)
#' # one polygenic score per new sample, against the response
#' score <- predict(cv, new, type = "score")
#' cor(score, d$y[-train])
#' @export
predict.vorn <- function(object, newx, lambda1 = NULL, lambda2 = NULL,
                         type = c("response", "link", "coefficients",
                                  "nonzero", "score"), ..., covariates = NULL) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  type <- predict_type(type, ...)
  if (type == "nonzero") return(nonzero_markers(object, lambda1, lambda2))
  b <- coef.vorn(object, lambda1 = lambda1, lambda2 = lambda2)
  if (type == "coefficients") return(b)
  if (type == "score") {
    return(predict_score(object, b, if (!missing(newx)) newx))
  }
  if (missing(newx)) {
    return(fitted_lines(object, b, training_samples(
      object, "predict() without `newx`")))
  }
  src <- match_alleles(new_samples(newx, object$markers), object)
  covariate_lines(marker_lines(src, b, object$xbar, ybar_of_lines(object)),
                  object, covariates, src, b)
}

#' @rdname predict.vorn
#' @export
predict.cv.vorn <- function(object, newx, lambda1 = NULL, lambda2 = NULL,
                            type = c("response", "link", "coefficients",
                                     "nonzero", "score"), ..., covariates = NULL) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  type <- predict_type(type, ...)
  at <- cv_choice(object, lambda1, lambda2)
  predict.vorn(object$fit, newx, lambda1 = at$lambda1,
               lambda2 = at$lambda2, type = type, covariates = covariates)
}

#' @rdname predict.vorn
#' @export
predict.vorn_fit <- function(object, newx, nobs = object$nobs,
                             type = c("response", "link", "coefficients",
                                      "nonzero"), ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  type <- predict_type(type, ...)
  if (type == "score") {
    vorn_abort("`type` = \"score\" needs a fit with markers (vorn() or ",
               "cv.vorn()); a \"vorn_fit\" object has blocks of values.",
               arg = "type")
  }
  beta <- object$beta
  if (type == "coefficients") return(beta)
  if (type == "nonzero") {
    nz <- which(beta != 0)
    if (is.null(names(beta))) names(nz) <- NULL
    return(nz)
  }
  if (missing(newx)) {
    vorn_abort("`newx` must be given: vorn_fit() keeps no data. The ",
               "fitted values of the fit are predict(object, newx = x).",
               arg = "newx")
  }
  check_nobs(nobs, len = length(beta))
  if (!is_plain_numeric(newx) || !is.null(dim(newx)) ||
      length(newx) != sum(nobs)) {
    vorn_abort("`newx` must be a numeric vector of length sum(nobs) = ",
               format(sum(nobs)), ", laid out block by block like `x`, ",
               "not ", describe(newx), ".", arg = "newx")
  }
  if (any(is.infinite(newx))) {
    vorn_abort("`newx` must not contain infinite values (",
               show_positions(is.infinite(newx)), ").", arg = "newx")
  }
  rep(unname(beta), nobs) * as.double(newx)
}

#' Fitted values and residuals of the training data
#'
#' The fitted value of sample i from marker j is the marker's line at the
#' chosen penalty levels, \eqn{\alpha_j + \beta_j x_{ij}}{alpha_j +
#' beta_j x_ij} (see [predict.vorn()]), and the residual is
#' \eqn{y_i - \alpha_j - \beta_j x_{ij}}{y_i - alpha_j - beta_j x_ij}
#' (with `y` given per cell, \eqn{y_{ij}}{y_ij}): both samples x markers,
#' `NA` where the cell took no part in the fit (`X`, or the `y` or
#' `weights` given per cell, `NA`). The residuals are not weighted, as
#' those of [lm()].
#'
#' They need the training data, which a fit keeps by reference when it was
#' made from a base or sparse matrix or a `.bed` file (see `keep.data` of
#' [vorn()]). Fits from sums ([vorn_stats()], [vorn_stats_sql()],
#' [as_vorn_stats()]), from a `big.matrix`, or with `keep.data = FALSE`,
#' have none: for them `fitted()` and `residuals()` are an error that says
#' so, and `predict(fit, newx = X)` gives the fitted values. A `.bed` file
#' that changed since the fit (its size or time) is refused, and
#' [vorn_fit()] keeps no data either.
#'
#' @param object A `"vorn"` fit from [vorn()] or a `"cv.vorn"` object from
#'   [cv.vorn()].
#' @inheritParams predict.vorn
#' @return A numeric matrix samples x markers (named after the samples,
#'   where `X` or `y` name them, and the markers), or for several `lambda1`
#'   values an array samples x markers x values.
#' @seealso [predict.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, nlambda1 = 30,
#'               lambda2 = c(0, 0.64, 2.56), nfolds = 5, seed = 1)
#' r <- residuals(cv)
#' # mean squared residual of each selected marker
#' sel <- which(coef(cv) != 0)
#' head(colMeans(r[, sel]^2, na.rm = TRUE))
#' # the same fit from sums has no samples to give: predict() from the data
#' s <- vorn_stats(d$X, d$y)
#' fit <- vorn(s, chr = d$chr, lambda1 = cv$lambda1, lambda2 = cv$lambda2)
#' try(fitted(fit))
#' all.equal(predict(fit, d$X, cv$lambda1.min, cv$lambda2.min), fitted(cv))
#' @export
fitted.vorn <- function(object, lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  fitted_lines(object, coef.vorn(object, lambda1 = lambda1,
                                 lambda2 = lambda2))
}

#' @rdname fitted.vorn
#' @export
fitted.cv.vorn <- function(object, lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  at <- cv_choice(object, lambda1, lambda2)
  fitted.vorn(object$fit, lambda1 = at$lambda1, lambda2 = at$lambda2)
}

#' @rdname fitted.vorn
#' @export
residuals.vorn <- function(object, lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  b <- coef.vorn(object, lambda1 = lambda1, lambda2 = lambda2)
  data <- training_samples(object, "residuals()")
  f <- fitted_lines(object, b, data)
  y <- data$y
  # a response per sample recycles down every column of every value
  if (!is_cell_matrix(y, nrow(f), ncol(f))) y <- as.vector(y)
  as.double(y) - f
}

#' @rdname fitted.vorn
#' @export
residuals.cv.vorn <- function(object, lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  at <- cv_choice(object, lambda1, lambda2)
  residuals.vorn(object$fit, lambda1 = at$lambda1, lambda2 = at$lambda2)
}

#' @rdname fitted.vorn
#' @export
fitted.vorn_fit <- function(object, ...) {
  no_fit_data("fitted", "predict(object, newx = x)")
}

#' @rdname fitted.vorn
#' @export
residuals.vorn_fit <- function(object, ...) {
  no_fit_data("residuals", "y - predict(object, newx = x)")
}

no_fit_data <- function(what, instead) {
  vorn_abort("`object` has no data for ", what, "(): vorn_fit() keeps ",
             "neither `y` nor `x`. Compute them as ", instead, ".",
             arg = "object")
}

#' One row per marker at one grid point
#'
#' A tidy table of a fit at one pair of penalty levels (for a
#' cross-validation, its choice by default): each marker with its place on
#' the genome, its number of samples, its slope and intercept on the
#' original scale and whether it was selected (a non-zero slope).
#'
#' @param x A `"vorn"` fit from [vorn()] or a `"cv.vorn"` object from
#'   [cv.vorn()].
#' @param row.names `NULL` (default) for the row numbers, or p distinct
#'   names, none missing.
#' @param optional Not used; present for compatibility with the generic.
#' @param lambda1,lambda2 One grid point, as for [coef.vorn()]: a single
#'   `lambda1` (interpolated between grid values) and a `lambda2` of the
#'   grid; for `"cv.vorn"` objects `lambda1.min` at `lambda2.min` by
#'   default, or `lambda1 = "lambda1.1se"`.
#' @param ... Must be empty.
#' @return A data frame with one row per marker, in the fit's order, and
#'   the columns `marker` (the name), `chr` and `pos` (as given to the fit,
#'   or from a `.bed` file's `.bim`; all `NA` when the fit has none, so
#'   that every table has the same columns), `a1` and `a2` (the alleles
#'   of a `.bed` file's `.bim`, the slope per copy of `a1`; `NA` without
#'   them), `n` (the marker's number of
#'   samples), `slope`, `intercept` (as [coef.vorn()] gives them),
#'   `selected` (`slope != 0`) and the marker's marginal statistics
#'   `beta.marginal`, `se.marginal`, `p.marginal` (its unpenalised
#'   least-squares line, as `lm()` reports it over the marker's samples)
#'   and `freq` (for a `.bed` source), computed from the sums as
#'   [as.data.frame.vorn_stats()] describes.
#' @seealso [coef.vorn()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' cv <- cv.vorn(d$X, d$y, chr = d$chr, pos = d$pos, nlambda1 = 30,
#'               lambda2 = c(0, 0.64, 2.56), nfolds = 5, seed = 1)
#' tab <- as.data.frame(cv)
#' head(tab[tab$selected, ])
#' fit <- cv$fit
#' nrow(subset(as.data.frame(fit, lambda1 = fit$lambda1[5], lambda2 = 0),
#'             selected))
#' @export
as.data.frame.vorn <- function(x, row.names = NULL, optional = FALSE,
                               lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  if (length(lambda1) > 1L) {
    vorn_abort("`lambda1` must be a single value: the table is of one grid ",
               "point; coef() gives several at once.", arg = "lambda1")
  }
  b <- coef.vorn(x, lambda1 = lambda1, lambda2 = lambda2)
  p <- length(b)
  check_row_names(row.names, p)
  marginal <- x$marginal %||% data.frame(
    beta.marginal = rep(NA_real_, p), se.marginal = NA_real_,
    p.marginal = NA_real_, freq = NA_real_)
  cbind(data.frame(marker = x$markers,
                   chr = if (is.null(x$chr)) rep(NA_character_, p) else
                     x$chr,
                   pos = if (is.null(x$pos)) rep(NA_real_, p) else x$pos,
                   a1 = x$a1 %||% rep(NA_character_, p),
                   a2 = x$a2 %||% rep(NA_character_, p),
                   n = x$n, slope = unname(c(b)),
                   intercept = unname(attr(b, "intercept")),
                   selected = unname(c(b)) != 0, stringsAsFactors = FALSE),
        marginal, row.names = row.names)
}

#' @rdname as.data.frame.vorn
#' @export
as.data.frame.cv.vorn <- function(x, row.names = NULL, optional = FALSE,
                                  lambda1 = NULL, lambda2 = NULL, ...) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_no_dots(...)
  at <- cv_choice(x, lambda1, lambda2)
  as.data.frame.vorn(x$fit, row.names = row.names, lambda1 = at$lambda1,
                     lambda2 = at$lambda2)
}

# The `type` of a predict method, checked, with its `...` found empty (the
# names other packages give the new samples point to `newx`).
predict_type <- function(type, ...) {
  given <- intersect(names(list(...)), c("newdata", "X", "x"))
  if (length(given) > 0L) {
    vorn_abort("`", given[1L], "` is not an argument of predict() for ",
               "these fits: the new samples are `newx`.", arg = given[1L])
  }
  check_no_dots(...)
  choices <- c("response", "link", "coefficients", "nonzero", "score")
  # the default of each method: its own choices, in this order
  if (length(type) > 1L && identical(type, choices[seq_along(type)])) {
    type <- type[1L]
  }
  check_choice(type, choices, "type")
}

# The markers of non-zero slope at the grid points coef() would give:
# named indices, a list of them for several lambda1 values, named as
# coef()'s columns. One value at a time, so that no markers x values
# matrix is made (at a million markers, 16 MB per value).
nonzero_markers <- function(object, lambda1, lambda2) {
  k <- lambda2_index(object$lambda2, lambda2)
  if (length(lambda1) > 1L) check_numeric(lambda1, "lambda1")
  one <- function(l) {
    at <- lambda1_position(object$lambda1, l)
    nz <- interpolate_column(object$beta, at, k) != 0
    stats::setNames(which(nz), object$markers[nz])
  }
  if (length(lambda1) <= 1L) return(one(lambda1))
  stats::setNames(lapply(lambda1, one), num(lambda1, 6L))
}

# What a fit keeps of its training data (see keep.data): X, y and weights
# by reference where X is an R object that holds its values (a .bed file
# by its path, size and time), else why there is nothing. A missing `y`
# (X of sums) is never touched.
training_data <- function(X, y, weights, keep) {
  if (inherits(X, "vorn_stats")) {
    return(list(why = paste0("it was fitted from sums (a \"vorn_stats\" ",
                             "object), which hold no samples")))
  }
  if (!keep) return(list(why = "it was fitted with `keep.data` = FALSE"))
  if (inherits(X, "vorn_bed")) {
    # every .bed of the data set
    info <- file.info(X$files %||% X$bed, extra_cols = FALSE)
    return(list(X = X, y = y, weights = weights, size = info$size,
                mtime = info$mtime))
  }
  if (is.matrix(X) || inherits(X, "Matrix")) {
    return(list(X = X, y = y, weights = weights))
  }
  list(why = paste0("its `X` (", describe(X), ") holds its values ",
                    "outside R, where they can change without the fit ",
                    "knowing, so the fit does not keep it"))
}

# The training data of a fit for fitted() or residuals() (`what`), or an
# error that says why there are none and what to do instead.
training_samples <- function(object, what = "fitted()") {
  data <- object$training
  if (is.null(data)) {
    data <- list(why = "it was made by a version that kept no data")
  }
  if (!is.null(data$why)) {
    vorn_abort("`object` has no training data for ", what, ": ",
               data$why, ". Give the data to predict(object, newx = X)",
               if (what == "residuals()") " and subtract that from y", ".",
               arg = "object")
  }
  X <- data$X
  if (inherits(X, "vorn_bed")) {
    files <- X$files %||% X$bed
    info <- file.info(files, extra_cols = FALSE)
    changed <- is.na(info$size) | info$size != data$size |
      info$mtime != data$mtime
    if (any(is.na(changed) | changed)) {
      k <- which(is.na(changed) | changed)[1L]
      vorn_abort("`object` was fitted from ", files[k], ", which ",
                 if (is.na(info$size[k])) "no longer exists" else
                   "has changed since (its size or time)",
                 ". Give the data the fit was made from to ",
                 "predict(object, newx = X).", arg = "object")
    }
  }
  data
}

# The lines of coef()'s result `b` on the training data, NA where a cell
# took no part in the fit.
fitted_lines <- function(object, b, data = training_samples(object)) {
  X <- data$X
  src <- list(X = X, columns = seq_len(ncol(X)), n = nrow(X),
              rows = rownames(X) %||% row_names(data$y))
  f <- covariate_lines(marker_lines(src, b, object$xbar,
                                    ybar_of_lines(object)),
                       object, data$covariates, src, b)
  d <- dim(f)
  for (v in list(data$y, data$weights)) {
    if (!is.null(v) && is_cell_matrix(v, d[1L], d[2L])) {
      f[is.na(v)] <- NA
    }
  }
  f
}

# newx checked and its columns matched to the fit's markers: the source,
# the column of newx for each marker, its number of rows and row names.
new_samples <- function(newx, markers) {
  newx <- resolve_x(newx, "newx")
  d <- dim(newx)
  if (length(d) != 2L) {
    vorn_abort("`newx` must be a matrix (samples in rows, markers in ",
               "columns), not ", describe(newx),
               if (is.null(d) && is.atomic(newx) && length(newx) > 0L)
                 "; one sample is matrix(x, nrow = 1)", ".", arg = "newx")
  }
  kind <- value_kind(newx)
  if (is.data.frame(newx) || is.list(newx) && !is.object(newx) ||
      kind %in% c("character", "complex")) {
    vorn_abort("`newx` must be a numeric matrix, not ", describe(newx),
               if (!is.na(kind)) paste0(" of type ", kind),
               genotype_hint(newx), ".", arg = "newx")
  }
  p <- length(markers)
  names <- colnames(newx)
  columns <- if (!is.null(names)) match(markers, names)
  if (is.null(columns) || anyNA(columns) &&
      identical(markers, paste0("V", seq_len(p)))) {
    if (d[2L] != p) {
      vorn_abort("`newx` must have ", p, " columns, one per marker of the ",
                 "fit (matched by position, as ",
                 if (is.null(names)) "it has no column names" else
                   "the fit's markers have none", "); got ", d[2L], ".",
                 arg = "newx")
    }
    columns <- seq_len(p)
  } else if (anyNA(columns)) {
    lacking <- markers[is.na(columns)]
    vorn_abort("`newx` lacks ", length(lacking), " of the fit's ", p,
               " markers (", marker_line(lacking), "): its columns are ",
               "matched to the markers by name.", arg = "newx")
  } else {
    used <- names[names %in% markers]
    if (anyDuplicated(used)) {
      vorn_abort("`newx` has the column \"", used[anyDuplicated(used)],
                 "\" more than once: its columns are matched to the ",
                 "markers by name.", arg = "newx")
    }
  }
  list(X = newx, columns = columns, n = d[1L], rows = rownames(newx))
}

# Each marker's ybar, where its line crosses xbar; NA for a marker without
# training samples, whose ybar is only the centre of sums over nothing.
ybar_of_lines <- function(object) replace(object$ybar, object$n == 0, NA)

# ybar + b (x - xbar) for every sample of `src` (from new_samples()) and
# marker, for the slopes `b` of coef() (a vector, or markers x values):
# samples x markers, or samples x markers x values. Read in chunks of
# columns (`width` at a time), so that no more than a chunk of the source
# is dense at once beyond the result.
marker_lines <- function(src, b, xbar, ybar,
                         width = max(1, floor(chunk_values_copied / max(src$n, 1)))) {
  B <- if (is.null(dim(b))) matrix(c(b), ncol = 1L) else unclass(b)
  n <- src$n
  p <- length(src$columns)
  m <- ncol(B)
  out <- array(NA_real_, c(n, p, m))
  for (start in seq(1, p, by = width)) {
    allow_interrupt()
    j <- start:min(p, start + width - 1)
    dx <- centred_columns(src, j, xbar)
    for (v in seq_len(m)) {
      out[, j, v] <- dx * rep(B[j, v], each = n) + rep(ybar[j], each = n)
    }
  }
  markers <- rownames(B) %||% names(b)
  if (m == 1L && is.null(dim(b))) {
    dim(out) <- c(n, p)
    dimnames(out) <- list(src$rows, markers)
  } else {
    dimnames(out) <- list(src$rows, markers, colnames(B))
  }
  out
}

# Columns j of a matrix-like object (a .bed file included) as a plain
# double matrix, NA where missing.
sample_columns <- function(X, j) {
  if (inherits(X, "vorn_bed")) return(bed_columns(X, j))
  read_columns(X, j)
}

# The genotype of each of the four samples a .bed byte holds, as counts of
# the first allele of the .bim: 256 x 4.
bed_codes <- local({
  bits <- outer(0:255, 2L * (0:3), function(b, s) bitwAnd(bitwShiftR(b, s),
                                                           3L))
  matrix(c(2, NA, 1, 0)[bits + 1L], 256L, 4L)
})

# Columns j of a PLINK .bed file (SNP-major, checked by plink_input()) as
# a samples x length(j) double matrix; consecutive columns are read in
# one piece. An interrupt waits until the file is closed again (a chunk is
# quick to read): taken inside the on.exit() handler, it would skip
# close() and leave the connection open.
read_bed_columns <- function(bed, j) suspendInterrupts(read_bed_runs(bed, j))

read_bed_runs <- function(bed, j) {
  per <- (bed$n + 3) %/% 4
  out <- matrix(NA_real_, bed$n, length(j))
  con <- file(bed$bed, "rb")
  on.exit(close(con))
  runs <- split(seq_along(j), cumsum(c(TRUE, diff(j) != 1L)))
  for (r in runs) {
    seek(con, 3 + (j[r[1L]] - 1) * per)
    bytes <- readBin(con, "raw", per * length(r))
    if (length(bytes) != per * length(r)) {
      vorn_abort("`newx`: ", bed$bed, " ended before marker ",
                 j[r[length(r)]], ".", arg = "newx")
    }
    codes <- t(bed_codes[as.integer(bytes) + 1L, , drop = FALSE])
    out[, r] <- matrix(codes, 4 * per, length(r))[seq_len(bed$n), ,
                                                   drop = FALSE]
  }
  out
}

# Columns j of the new samples `src` about the fit's means `xbar[j]` (NA
# where missing); an infinite value is refused naming its row and column.
centred_columns <- function(src, j, xbar) {
  x <- sample_columns(src$X, src$columns[j])
  if (any(is.infinite(x))) {
    at <- which(is.infinite(x), arr.ind = TRUE)[1L, ]
    vorn_abort("`newx` must not contain infinite values (row ", at[[1L]],
               ", column ", src$columns[j][at[[2L]]], ").", arg = "newx")
  }
  x - rep(xbar[j], each = src$n)
}
