# Argument checks shared by the exported functions. Every check raises a
# condition of class "vorn_error" that names the argument, says what it must
# be and, where short, shows what was given.

vorn_abort <- function(...) {
  msg <- paste0(...)
  cond <- structure(class = c("vorn_error", "error", "condition"),
                    list(message = msg, call = NULL))
  stop(cond)
}

# A short description of a value for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.list(x)) return(if (is.data.frame(x)) "a data frame" else "a list")
  if (length(x) == 0L) return(sprintf("an empty %s vector", typeof(x)))
  if (length(x) == 1L && is.atomic(x)) {
    val <- if (is.character(x)) sprintf('"%s"', x) else format(x)
    return(sprintf("%s (%s)", val, typeof(x)))
  }
  if (!is.null(dim(x))) {
    return(sprintf("a %s %s", paste(dim(x), collapse = " x "),
                   class(x)[1L]))
  }
  sprintf("%s %s vector of length %d", if (is.integer(x)) "an" else "a",
          typeof(x), length(x))
}

# Double or integer storage without a class: rejects factors, dates,
# logicals, characters, complex numbers and lists.
is_plain_numeric <- function(x) {
  (is.double(x) || is.integer(x)) && !is.object(x)
}

# Positions of the first few offending elements, for messages.
show_positions <- function(bad, what = "element") {
  idx <- which(bad)
  shown <- paste(utils::head(idx, 5L), collapse = ", ")
  if (length(idx) > 5L) shown <- paste0(shown, ", ...")
  sprintf("%s%s %s", what, if (length(idx) > 1L) "s" else "", shown)
}

# A numeric vector of a given length (NULL length: any), finite, and at
# least `lower` (or above it with `strict`). Offending positions are named
# as `unit`s.
check_numeric <- function(x, name, len = NULL, lower = -Inf, strict = FALSE,
                          what = NULL, unit = "element") {
  need <- what %||% "a numeric vector"
  if (!is.null(len) && len == 1L && is.null(what)) need <- "a single number"
  if (!is_plain_numeric(x)) {
    vorn_abort("`", name, "` must be ", need, ", not ", describe(x), ".")
  }
  if (!is.null(len) && length(x) != len) {
    vorn_abort("`", name, "` must have length ", len, ", not ", length(x),
               ".")
  }
  # A finite sum rules out NA, NaN and infinities in one pass without
  # allocating; only a vector that fails it is searched.
  finite <- if (is.integer(x)) !anyNA(x) else is.finite(sum(x))
  if (!finite && any(!is.finite(x))) {
    vorn_abort("`", name, "` must not contain missing or infinite values (",
               show_positions(!is.finite(x), unit), ").")
  }
  low <- if (lower == -Inf || length(x) == 0L) Inf else min(x)
  if (low < lower || strict && low == lower) {
    below <- if (strict) x <= lower else x < lower
    rel <- if (strict) "greater than" else "at least"
    val <- if (length(x) == 1L) sprintf("; got %s", format(x)) else
      sprintf(" (%s)", show_positions(below, unit))
    vorn_abort("`", name, "` must be ", rel, " ", format(lower), val, ".")
  }
  invisible(x)
}

# A single whole number within [lower, upper].
check_count <- function(x, name, lower = 0, upper = .Machine$integer.max - 1L) {
  ok <- is_plain_numeric(x) && length(x) == 1L &&
    is.finite(x) && x == round(x)
  if (!ok) {
    vorn_abort("`", name, "` must be a single whole number, not ",
               describe(x), ".")
  }
  if (x < lower || x > upper) {
    vorn_abort("`", name, "` must be between ", format(lower), " and ",
               format(upper), "; got ", format(x), ".")
  }
  invisible(x)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    vorn_abort("`", name, "` must be TRUE or FALSE, not ", describe(x), ".")
  }
  invisible(x)
}

# The routine indexes observations with 32-bit signed offsets.
check_total_obs <- function(total, name = "nobs") {
  if (total > .Machine$integer.max) {
    vorn_abort("The total number of observations (sum of `", name, "`, ",
               format(total, big.mark = ","), ") must not exceed ",
               format(.Machine$integer.max, big.mark = ","),
               ", the routine's 32-bit limit; summarise the data with ",
               "vorn_stats() and fit from the summaries instead.")
  }
  invisible(total)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

check_matrix_like <- function(X, name) {
  d <- dim(X)
  if (length(d) != 2L) {
    vorn_abort("`", name, "` must be a matrix (samples in rows, markers in ",
               "columns) or a \"vorn_stats\" object, not ", describe(X), ".")
  }
  if (is.data.frame(X) || is.character(X) || is.complex(X) ||
      is.list(X) && !is.object(X)) {
    vorn_abort("`", name, "` must be a numeric matrix, not ", describe(X),
               if (is.matrix(X)) paste0(" of type ", typeof(X)), ".")
  }
  if (d[2L] < 1L || d[1L] < 1L) {
    vorn_abort("`", name, "` must have at least one row and one column; ",
               "got ", d[1L], " x ", d[2L], ".")
  }
  invisible(X)
}

# The response and weights of n samples. `samples` are the names of the
# rows of X, or NULL: a named y and named weights are held to them, and
# without them named weights to the names of y. With `p`, the markers of X,
# y and weights may also be n x p matrices, one value per cell, NA where
# the cell is absent.
check_response <- function(y, weights, n, samples = NULL, p = NULL) {
  if (is_cell_matrix(y, n, p)) {
    check_cells(y, "y", n, p)
  } else {
    if (!is.null(dim(y)) && NCOL(y) != 1L) {
      vorn_abort("`y` must be a numeric vector",
                 if (!is.null(p)) paste0(" or a matrix of the dimensions ",
                                         "of `X` (", n, " x ", p, ")"),
                 ", not ", describe(y), ".")
    }
    check_numeric(y, "y", len = n, unit = "row")
    check_same_names(y, "y", list(names = samples, from = "rownames(X)"))
  }
  if (!is.null(weights)) {
    if (is_cell_matrix(weights, n, p)) {
      check_cells(weights, "weights", n, p, lower = 0)
    } else {
      check_numeric(weights, "weights", len = n, lower = 0, unit = "row")
      check_same_names(weights, "weights", sample_names(samples, y))
    }
    if (!any(weights > 0, na.rm = TRUE)) {
      vorn_abort("`weights` must have at least one positive value: with ",
                 "all weights 0 there is nothing to fit.")
    }
  }
  invisible()
}

# A matrix of one value per cell of an n x p X (p > 1: a one-column matrix
# is a vector).
is_cell_matrix <- function(v, n, p) {
  !is.null(p) && p > 1L && is.matrix(v) && nrow(v) == n && ncol(v) == p
}

# Cells of y or weights: numbers, NA where absent, none infinite (nor
# below `lower`).
check_cells <- function(v, name, n, p, lower = -Inf) {
  if (!(is.double(v) || is.integer(v)) || is.object(v)) {
    vorn_abort("`", name, "` must be numeric, not ", describe(v), ".")
  }
  bad <- !is.na(v) & (is.infinite(v) | v < lower)
  if (any(bad)) {
    k <- which(bad)[1L] - 1L
    vorn_abort("`", name, "` must hold finite values",
               if (lower > -Inf) paste0(" >= ", lower), " or NA (row ",
               k %% n + 1L, ", column ", k %/% n + 1L, ").")
  }
  invisible(v)
}

# The names per-sample arguments are held to, and where they come from.
sample_names <- function(samples, y) {
  if (!is.null(samples)) return(list(names = samples, from = "rownames(X)"))
  list(names = row_names(y), from = "names(y)")
}

# Names of a vector, or row names of a matrix.
row_names <- function(x) if (is.null(dim(x))) names(x) else rownames(x)

# Arguments are matched by position, so when an argument and what it is
# matched against both carry names, the names must agree: names in another
# order point at rows or markers out of order. `ref` holds the expected
# `names` and where they come `from`; positions are named as `unit`s.
check_same_names <- function(x, name, ref, unit = "row") {
  have <- row_names(x)
  expected <- ref$names
  if (is.null(have) || is.null(expected) || identical(have, expected)) {
    return(invisible(x))
  }
  differ <- xor(is.na(have), is.na(expected)) |
    (!is.na(have) & !is.na(expected) & have != expected)
  k <- which(differ)[1L]
  vorn_abort("`", name, "` must be in the order of ", ref$from, ": the ",
             "names differ at ", unit, " ", k, " (\"", have[k], "\" in `",
             name, "`, \"", expected[k], "\" in ", ref$from, ").")
}

# Fold labels as integer codes 1..K (levels kept), at least two folds.
check_fold <- function(fold, n, ref = NULL) {
  if (!(is_plain_numeric(fold) || is.factor(fold) || is.character(fold)) ||
      length(fold) != n) {
    vorn_abort("`fold` must be a vector of fold labels, one per row of ",
               "`X` (", n, "), not ", describe(fold), ".")
  }
  check_same_names(fold, "fold", ref)
  if (anyNA(fold)) {
    vorn_abort("`fold` must not contain missing values (",
               show_positions(is.na(fold), "row"), ").")
  }
  f <- factor(fold)
  if (nlevels(f) < 2L) {
    vorn_abort("`fold` must have at least 2 distinct folds; got ",
               nlevels(f), ".")
  }
  structure(as.integer(f), levels = levels(f))
}

# Every coordinate problem must be strictly convex: the MCP's concavity
# a_j / (2 gamma) must stay below the block's curvature plus the smoothing
# curvature, at the smallest lambda2 used. The coefficients are formed as
# the routine forms them.
check_convexity <- function(quad, a, b, lambda2, gamma) {
  check_numeric(gamma, "gamma", len = 1L, lower = 0, strict = TRUE)
  p <- length(quad)
  S <- if (p > 1L) c(b, 0) + c(0, b) else 0
  curvature <- (S * min(lambda2)) * 0.5 + quad
  A1 <- curvature - (a / gamma) * 0.5
  if (all(A1 > 0)) return(invisible())
  flat <- curvature <= 0
  if (any(flat)) {
    vorn_abort("No `gamma` keeps the fit convex: ",
               show_positions(flat, "coefficient"), " without data ",
               "(or with only zero covariates) and without smoothing; ",
               "drop them or give them data.")
  }
  bound <- max((a / curvature) * 0.5)
  vorn_abort("`gamma` must be greater than ", format(bound, digits = 6),
             " so that every coordinate problem is strictly convex; got ",
             format(gamma), ".")
}
