#' Slopes and intercepts of a fit, stored by their non-zeros
#'
#' `fit$beta` of a [vorn()] fit holds the slopes of every grid point, and
#' `fit$intercept` the per-marker intercepts. They index like the arrays
#' p x `length(lambda1)` x `length(lambda2)` they stand for
#' (`fit$beta[, l, k]`, `fit$beta[j, , ]`, `dim()`, `dimnames()`, drop
#' rules included), compare and compute like them (`fit$beta != 0`,
#' `abs(fit$beta)`, `max(fit$beta)`), convert and summarise like them
#' (`as.vector()`, `as.numeric()`, `c()`, `is.na()`, `mean()`, `median()`,
#' `unique()`, `summary()`, and [which.max()], which this package makes
#' generic), and `as.array()` gives the array itself, which functions of
#' base R that dispatch on nothing (`table()`, `var()`, `colSums()`) need.
#' What is stored grows with the non-zero slopes, not with p times the
#' grid: `fit$beta` (class `"vorn_slopes"`) keeps one sparse matrix
#' (a [Matrix::dgCMatrix-class] p x `length(lambda1)`) per `lambda2`, and
#' `fit$intercept` (class `"vorn_intercepts"`) is computed when it is read,
#' as `fit$ybar - fit$beta * fit$xbar` from each marker's centres.
#'
#' Indexing returns ordinary vectors, matrices or arrays of the part
#' asked for; only the whole object densified (`as.array()`, or arithmetic
#' on all of it) takes the memory of the full array. [coef.vorn()] gives
#' the slopes and intercepts of one grid point.
#'
#' @param x A `"vorn_slopes"` or `"vorn_intercepts"` object.
#' @param i,j,k Indices of markers, `lambda1` values and `lambda2` values,
#'   as for an array: positive or negative whole numbers, logical vectors
#'   or (for `i`) marker names; missing takes all.
#' @param drop If `TRUE` (default), extents of length one are dropped, as
#'   for arrays.
#' @param ... Ignored.
#' @return `[` and `as.array()` a numeric vector, matrix or array; `dim()`
#'   and `dimnames()` those of the array.
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' fit <- vorn(d$X, d$y, chr = d$chr, nlambda1 = 30, lambda2 = c(0, 0.64))
#' fit$beta
#' dim(fit$beta)
#' # the non-zero slopes at every grid point
#' apply(fit$beta[, , 2] != 0, 2, sum)
#' head(fit$intercept[, 10, 2])
#' @name vorn_slopes
NULL

# The slopes of a grid: one p x n1 sparse matrix per lambda2 (from
# column_slice()). The marker names are kept once, not in every slice.
new_vorn_slopes <- function(slices, markers, n1) {
  structure(list(slices = slices, markers = markers, n1 = n1),
            class = c("vorn_slopes", "vorn_grid"))
}

# The slopes of one lambda1 path (`index`, `value` from fit_column()) as a
# p x n1 sparse matrix. Built from its slots: the markers of every column
# are already in increasing order, and the conversions of sparseMatrix()
# would hold several copies of a large path at once.
column_slice <- function(column, p) {
  methods::new("dgCMatrix", i = unlist(column$index) - 1L,
               p = c(0L, cumsum(lengths(column$index))),
               x = unlist(column$value), Dim = c(as.integer(p),
                                                length(column$index)))
}

# The intercepts of a fit, ybar_j - beta_j xbar_j at every grid point,
# computed as they are read.
new_vorn_intercepts <- function(slopes, xbar, ybar) {
  structure(list(slopes = slopes, xbar = xbar, ybar = ybar),
            class = c("vorn_intercepts", "vorn_grid"))
}

grid_slopes <- function(x) {
  if (inherits(x, "vorn_intercepts")) .subset2(x, "slopes") else x
}

#' @rdname vorn_slopes
#' @export
dim.vorn_grid <- function(x) {
  s <- grid_slopes(x)
  c(length(.subset2(s, "markers")), .subset2(s, "n1"),
    length(.subset2(s, "slices")))
}

#' @rdname vorn_slopes
#' @export
dimnames.vorn_grid <- function(x) {
  list(.subset2(grid_slopes(x), "markers"), NULL, NULL)
}

#' @rdname vorn_slopes
#' @export
length.vorn_grid <- function(x) prod(dim(x))

#' @rdname vorn_slopes
#' @export
`[.vorn_grid` <- function(x, i, j, k, drop = TRUE) {
  given <- nargs() - !missing(drop)
  if (given == 2L) {
    # one index, into the array as a vector
    a <- as.array(x)
    return(if (missing(i)) a else a[i])
  }
  if (given != 4L) stop("incorrect number of dimensions", call. = FALSE)
  d <- dim(x)
  markers <- dimnames(x)[[1L]]
  ii <- grid_index(if (!missing(i)) i, missing(i), d[1L], markers)
  jj <- grid_index(if (!missing(j)) j, missing(j), d[2L])
  kk <- grid_index(if (!missing(k)) k, missing(k), d[3L])
  s <- grid_slopes(x)
  out <- array(0, c(length(ii), length(jj), length(kk)),
               dimnames = list(markers[ii], NULL, NULL))
  for (q in seq_along(kk)) {
    out[, , q] <- slice_values(.subset2(s, "slices")[[kk[q]]], ii, jj)
  }
  if (inherits(x, "vorn_intercepts")) {
    out <- .subset2(x, "ybar")[ii] - out * .subset2(x, "xbar")[ii]
  }
  # the drop rules of arrays, applied to the part taken
  out[seq_along(ii), seq_along(jj), seq_along(kk), drop = drop]
}

# Positions 1..n an index of one extent stands for, as an array's `[`
# reads it; `names` are the extent's names for character indices.
grid_index <- function(idx, all, n, names = NULL) {
  if (all) return(seq_len(n))
  if (is.character(idx)) {
    out <- match(idx, names)
  } else if (is.numeric(idx) || is.logical(idx)) {
    if (is.numeric(idx) && any(idx > n, na.rm = TRUE)) {
      stop("subscript out of bounds", call. = FALSE)
    }
    out <- seq_len(n)[idx]
  } else {
    stop("invalid subscript type '", typeof(idx), "'", call. = FALSE)
  }
  if (anyNA(out)) stop("subscript out of bounds", call. = FALSE)
  out
}

# The dense values of a sparse p x n1 slice at rows `ii` and columns `jj`,
# from its column pointers. Only the rows asked for are made dense, so a
# few markers of a genome-scale fit take little memory.
slice_values <- function(m, ii, jj) {
  start <- m@p[jj]
  len <- m@p[jj + 1L] - start
  at <- seq_len(sum(len)) + rep.int(start - c(0L, cumsum(len)[-length(len)]),
                                    len)
  rows <- unique(ii)
  r <- match(m@i[at] + 1L, rows)
  kept <- !is.na(r)
  out <- matrix(0, length(rows), length(jj))
  out[cbind(r[kept], rep.int(seq_along(jj), len)[kept])] <- m@x[at][kept]
  if (length(rows) == length(ii)) out else out[match(ii, rows), , drop = FALSE]
}

#' @rdname vorn_slopes
#' @export
as.array.vorn_grid <- function(x, ...) x[, , , drop = FALSE]

#' @export
Ops.vorn_grid <- function(e1, e2) {
  if (inherits(e1, "vorn_grid")) e1 <- as.array(e1)
  if (missing(e2)) return(get(.Generic)(e1))
  if (inherits(e2, "vorn_grid")) e2 <- as.array(e2)
  get(.Generic)(e1, e2)
}

#' @export
Math.vorn_grid <- function(x, ...) get(.Generic)(as.array(x), ...)

# Conversions and summaries that base R would apply to the list inside
# read the array instead.
#' @export
as.vector.vorn_grid <- function(x, mode = "any") {
  as.vector(as.array(x), mode)
}

#' @export
as.double.vorn_grid <- function(x, ...) as.double(as.array(x))

#' @export
as.integer.vorn_grid <- function(x, ...) as.integer(as.array(x))

#' @export
as.logical.vorn_grid <- function(x, ...) as.logical(as.array(x))

#' @export
as.character.vorn_grid <- function(x, ...) as.character(as.array(x))

#' @export
as.list.vorn_grid <- function(x, ...) as.list(as.array(x))

#' @export
as.matrix.vorn_grid <- function(x, ...) as.matrix(as.array(x), ...)

#' @export
is.na.vorn_grid <- function(x) is.na(as.array(x))

#' @export
c.vorn_grid <- function(...) {
  do.call(c, lapply(list(...), function(a) {
    if (inherits(a, "vorn_grid")) as.vector(as.array(a)) else a
  }))
}

#' @export
mean.vorn_grid <- function(x, ...) mean(as.array(x), ...)

#' @importFrom stats median
#' @export
median.vorn_grid <- function(x, na.rm = FALSE, ...) {
  stats::median(as.array(x), na.rm = na.rm, ...)
}

#' @export
summary.vorn_grid <- function(object, ...) summary(as.array(object), ...)

#' @export
unique.vorn_grid <- function(x, incomparables = FALSE, ...) {
  unique(as.array(x), incomparables = incomparables, ...)
}

#' @export
duplicated.vorn_grid <- function(x, incomparables = FALSE, ...) {
  duplicated(as.array(x), incomparables = incomparables, ...)
}

#' @export
diff.vorn_grid <- function(x, ...) diff(as.array(x), ...)

#' @export
t.vorn_grid <- function(x) t(as.array(x))

#' @export
aperm.vorn_grid <- function(a, perm = NULL, ...) {
  aperm(as.array(a), perm, ...)
}

#' Positions of the largest and smallest values, for slopes too
#'
#' [base::which.max()] and [base::which.min()] as generics, so that the
#' slopes and intercepts of a fit (`fit$beta`, `fit$intercept`, see
#' [vorn_slopes]) give the position in the array they stand for; every
#' other object goes to the functions of base R.
#'
#' @param x A numeric (or logical) vector, or a `"vorn_slopes"` or
#'   `"vorn_intercepts"` object.
#' @return The position of the first maximum (minimum) of `x`, an integer
#'   of length one (none if `x` has no non-missing value), as in base R.
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' fit <- vorn(d$X, d$y, chr = d$chr, nlambda1 = 10, lambda2 = 0)
#' arrayInd(which.max(fit$beta), dim(fit$beta))
#' @export
which.max <- function(x) UseMethod("which.max")

#' @rdname which.max
#' @export
which.max.default <- function(x) base::which.max(x)

#' @rdname which.max
#' @export
which.max.vorn_grid <- function(x) base::which.max(as.array(x))

#' @rdname which.max
#' @export
which.min <- function(x) UseMethod("which.min")

#' @rdname which.max
#' @export
which.min.default <- function(x) base::which.min(x)

#' @rdname which.max
#' @export
which.min.vorn_grid <- function(x) base::which.min(as.array(x))

# Summaries of slopes read the stored non-zeros and, where some slope is
# zero, a single 0.
#' @export
Summary.vorn_grid <- function(..., na.rm = FALSE) {
  args <- lapply(list(...), function(a) {
    if (!inherits(a, "vorn_slopes")) {
      return(if (inherits(a, "vorn_grid")) as.array(a) else a)
    }
    x <- unlist(lapply(.subset2(a, "slices"), function(m) m@x))
    if (length(x) < length(a)) x <- c(x, 0)
    x
  })
  do.call(.Generic, c(args, na.rm = na.rm))
}

#' @rdname vorn_slopes
#' @export
print.vorn_grid <- function(x, ...) {
  cat(grid_line_text(x), "\n", sep = "")
  invisible(x)
}

#' @export
str.vorn_grid <- function(object, ...) {
  cat(" ", grid_line_text(object), "\n", sep = "")
  invisible()
}

# One line that says what the object is.
grid_line_text <- function(x) {
  d <- dim(x)
  nz <- sum(vapply(.subset2(grid_slopes(x), "slices"),
                   function(m) length(m@x), numeric(1)))
  what <- if (inherits(x, "vorn_intercepts")) {
    "intercepts, ybar - beta * xbar computed when read"
  } else {
    sprintf("slopes, %s non-zero (%.3g%%) stored sparsely",
            format(nz, big.mark = ","), 100 * nz / max(prod(d), 1))
  }
  sprintf("<%s: %d markers x %d lambda1 x %d lambda2 %s; index as an array>",
          class(x)[1L], d[1L], d[2L], d[3L], what)
}

#' @export
all.equal.vorn_grid <- function(target, current, ...) {
  if (inherits(current, "vorn_grid")) current <- as.array(current)
  all.equal(as.array(target), current, ...)
}

# testthat's expect_equal() compares them as the arrays they stand for, so
# that two fits whose slopes agree to a tolerance compare equal even where
# one holds a tiny slope and the other a zero.
#' @exportS3Method waldo::compare_proxy
compare_proxy.vorn_grid <- function(x, path) {
  list(object = as.array(x), path = paste0("as.array(", path, ")"))
}

# Number of non-zero slopes at every grid point, n1 x n2.
nonzero_counts <- function(beta) {
  d <- dim(beta)
  counts <- vapply(.subset2(beta, "slices"), function(m) diff(m@p),
                   integer(d[2L]))
  matrix(counts, d[2L], d[3L])
}

# A fit's fields, with `intercept` computed from the slopes and centres.
#' @export
`$.vorn` <- function(x, name) {
  if (identical(name, "intercept")) {
    return(new_vorn_intercepts(.subset2(x, "beta"), .subset2(x, "xbar"),
                               .subset2(x, "ybar")))
  }
  .subset2(x, name, exact = FALSE)
}

#' @export
`[[.vorn` <- function(x, i, ...) {
  if (identical(i, "intercept")) return(`$.vorn`(x, "intercept"))
  .subset2(x, i, ...)
}
