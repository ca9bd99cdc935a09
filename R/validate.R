# Argument checks shared by the exported functions. Every check raises a
# condition of class "vorn_error" that names the argument, says what it must
# be and, where short, shows what was given.

vorn_abort <- function(..., class = NULL) {
  cond <- structure(class = c(class, "vorn_error", "error", "condition"),
                    list(message = paste0(...), call = NULL))
  stop(cond)
}

# Warnings carry a class of their own too, so that callers can muffle or
# catch one kind and let the others through.
vorn_warn <- function(..., class = NULL) {
  cond <- structure(class = c(class, "vorn_warning", "warning", "condition"),
                    list(message = paste0(...), call = NULL))
  warning(cond)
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

# The number of threads of the data pass, NULL for the default.
check_threads <- function(threads) {
  threads <- threads %||% vorn_threads()
  check_count(threads, "threads", lower = 1)
  as.integer(threads)
}

# The data argument of vorn() and cv.vorn(): a numeric matrix-like object,
# or summaries that hold together.
check_X <- function(X) {
  if (inherits(X, "vorn_stats")) validate_vorn_stats(X) else
    check_matrix_like(X, "X")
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
  codes <- fold_codes(fold)
  if (length(attr(codes, "levels")) < 2L) {
    vorn_abort("`fold` must have at least 2 distinct folds; got ",
               length(attr(codes, "levels")), ".")
  }
  codes
}

# Fold labels as integer codes 1..K, the labels kept as "levels".
fold_codes <- function(fold) {
  f <- factor(fold)
  structure(as.integer(f), levels = levels(f))
}

# A single string out of `choices`; the default vector of choices gives its
# first element.
check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    vorn_abort("`", name, "` must be one of ",
               paste0("\"", choices, "\"", collapse = ", "), ", not ",
               describe(x), ".")
  }
  x
}

# `...` of the coef methods takes nothing: a misspelt argument name would
# otherwise vanish into it.
check_no_dots <- function(...) {
  if (...length() > 0L) {
    nm <- names(list(...))
    shown <- if (is.null(nm) || all(nm == "")) paste(...length(),
                                                     "unnamed") else
      paste0("`", nm[nm != ""], "`", collapse = ", ")
    vorn_abort("`...` must be empty; got ", shown, " argument",
               if (...length() > 1L) "s", ".")
  }
  invisible()
}

# Sums that no data could give: sums over no sample that are not zero, and
# squares below what the first-order sums imply (by Cauchy-Schwarz,
# sx^2 <= sw sxx), allowing for rounding.
check_sums_consistent <- function(data) {
  empty <- data$n == 0 & (data$sw != 0 | data$sx != 0 | data$sy != 0 |
                            data$sxx != 0 | data$sxy != 0 | data$syy != 0)
  if (any(empty)) {
    vorn_abort("`data` has non-zero sums where `data$n` is 0 (",
               show_positions(empty, "row"), ").")
  }
  for (v in c("x", "y")) {
    first <- data[[paste0("s", v)]]
    square <- data[[paste0("s", v, v)]]
    short <- first * first > data$sw * square * (1 + 1e-8)
    if (any(short)) {
      vorn_abort("`data$s", v, v, "` must be at least `s", v, "`^2 / `sw` ",
                 "(", show_positions(short, "row"), ").")
    }
  }
  invisible(data)
}

# A marker or fold label column: atomic, one value per row, no NA.
check_label_column <- function(x, name) {
  if (!(is.atomic(x) && (is.character(x) || is_plain_numeric(x)) ||
        is.factor(x))) {
    vorn_abort("`data$", name, "` must be a character, factor or numeric ",
               "column, not ", describe(x), ".")
  }
  if (anyNA(x)) {
    vorn_abort("`data$", name, "` must not contain missing values (",
               show_positions(is.na(x), "row"), ").")
  }
  invisible(x)
}

is_name <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)
}

# The arguments of vorn_stats_sql() that need no query: an open DBI
# connection, a table name and distinct column names (`columns`, NULL
# weights allowed), folds and seed. Returns the column names as a named
# character vector.
check_sql_arguments <- function(con, table, columns, nfolds, seed) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    vorn_abort("`con` needs the DBI package, which is not installed.")
  }
  if (!inherits(con, "DBIConnection")) {
    vorn_abort("`con` must be a DBI connection, not ", describe(con), ".")
  }
  if (!DBI::dbIsValid(con)) {
    vorn_abort("`con` must be an open connection; this one is closed.")
  }
  if (!(is_name(table) || inherits(table, "Id"))) {
    vorn_abort("`table` must be a table name (a single non-empty string) ",
               "or a DBI::Id(), not ", describe(table), ".")
  }
  for (arg in names(columns)) {
    if (arg == "weights" && is.null(columns$weights)) next
    if (!is_name(columns[[arg]])) {
      vorn_abort("`", arg, "` must be a column name (a single non-empty ",
                 "string), not ", describe(columns[[arg]]), ".")
    }
  }
  columns <- unlist(columns)
  if (anyDuplicated(columns)) {
    dup <- names(columns)[duplicated(columns) | duplicated(columns,
                                                           fromLast = TRUE)]
    vorn_abort("`", paste(dup, collapse = "` and `"), "` must name ",
               "different columns.")
  }
  if (!is.null(nfolds)) check_count(nfolds, "nfolds", lower = 2)
  check_count(seed, "seed", lower = -.Machine$integer.max)
  columns
}
