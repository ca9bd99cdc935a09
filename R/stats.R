# The "vorn_stats" class: per-marker (and per-fold) sums that every fit
# starts from. Every source of sums (matrices and files, SQL, tables of
# sums) builds it with new_vorn_stats(), and vorn() and cv.vorn() check what
# they receive with validate_vorn_stats().

# The weighted sums kept per marker (and per fold), in this order.
sum_columns <- c("sw", "sx", "sy", "sxx", "sxy", "syy")

# The one constructor of "vorn_stats": `n` samples and `sums` (p x 6,
# columns sum_columns) of each of the p `markers`, taken about `center`
# (p x 2, columns x and y); `cor` the neighbour correlations or NULL;
# `nsamples` the number of samples (NA where the source cannot tell); with
# folds, `fold.n` (p x K) and `fold.sums` (p x 6 x K) per fold, the
# `fold.levels` and the per-sample `fold` codes (NULL where the samples are
# not at hand); `chr` and `pos` each marker's chromosome and position where
# the source knows them (SQL tables, a .bed file's .bim), which fits use
# when not given them; `a1`, `a2` the alleles of a .bim's markers.
# `source` (or NULL) says where the sums came from, where that matters:
# list(kind = "bed", path) for a PLINK file.
# `scale` (NULL: 1 for all) is the unit, per marker, in which the sums of x
# are taken: x = center + scale u, the sums those of u; it is kept only
# where some marker's unit is not 1.
# `range` (p x 2, columns min and max) is each marker's smallest and
# largest x over its samples of positive weight (+Inf, -Inf where it has
# none), and `fold.range` (p x 2 x K) the same per fold, where the source
# gives them: a fit then tells a constant marker from the data, not from
# sums that cancel (block_coefficients()). With `fold.range`, `range`
# follows.
new_vorn_stats <- function(markers, n, sums, center, cor = NULL,
                           nsamples = NA_real_, chr = NULL, pos = NULL,
                           fold = NULL,
                           fold.levels = NULL, fold.n = NULL,
                           fold.sums = NULL, scale = NULL, a1 = NULL,
                           a2 = NULL, source = NULL, range = NULL,
                           fold.range = NULL) {
  # tables already in shape are kept as they are, not copied
  p <- length(markers)
  table_of <- function(v, columns) {
    shape <- list(NULL, columns)
    if (is.double(v) && identical(dim(v), c(p, length(columns))) &&
        identical(dimnames(v), shape)) {
      return(v)
    }
    matrix(as.double(v), p, length(columns), dimnames = shape)
  }
  sums <- table_of(sums, sum_columns)
  center <- table_of(center, c("x", "y"))
  out <- list(n = as.double(n), sums = sums, center = center, cor = cor,
              markers = markers, nsamples = nsamples)
  if (!is.null(scale) && any(scale != 1)) out$scale <- as.double(scale)
  if (!is.null(chr)) out$chr <- chr
  if (!is.null(source)) out$source <- source
  if (!is.null(pos)) out$pos <- pos
  # the alleles of a PLINK .bim: x counts copies of a1
  if (!is.null(a1)) out$a1 <- a1
  if (!is.null(a2)) out$a2 <- a2
  if (!is.null(fold.sums) && !is.null(fold.range)) {
    dim(fold.range) <- c(p, 2L, length(fold.levels))
    dimnames(fold.range) <- list(NULL, c("min", "max"), NULL)
    range <- union_range(fold.range, seq_along(fold.levels))
  }
  if (!is.null(range)) {
    out$range <- table_of(range, c("min", "max"))
  }
  if (!is.null(fold.sums)) {
    if (!is.null(fold.range)) out$fold.range <- fold.range
    out["fold"] <- list(fold)
    out$fold.levels <- fold.levels
    out$fold.n <- fold.n
    out$fold.sums <- fold.sums
  }
  structure(out, class = "vorn_stats")
}

# Checks summaries handed to a fit, so that an object edited by hand, cut
# short or left over from an older version is refused naming what is wrong
# rather than failing inside the model code.
validate_vorn_stats <- function(x, name = "X") {
  field <- function(f) paste0(name, "$", f)
  damaged <- function(...) {
    vorn_abort("`", name, "` is not a valid \"vorn_stats\" object: ", ...,
               " Rebuild it with vorn_stats(), vorn_stats_sql() or ",
               "as_vorn_stats().", arg = name)
  }
  if (!is.list(x)) damaged("it is ", describe(unclass(x)), ".")
  absent <- setdiff(c("n", "sums", "center", "markers"), names(x))
  if (length(absent) > 0L) {
    damaged("it has no ", paste0("`", absent, "`", collapse = ", "), ".")
  }
  p <- length(x$n)
  if (p == 0L) damaged("`", field("n"), "` is empty.")
  check_numeric(x$n, field("n"), lower = 0, unit = "marker")
  if (any(x$n != round(x$n))) {
    damaged("`", field("n"), "` must hold whole numbers.")
  }
  check_table(x$sums, field("sums"), c(p, 6L), damaged)
  if (!identical(colnames(x$sums), sum_columns)) {
    damaged("`", field("sums"), "` must have the columns ",
            paste(sum_columns, collapse = ", "), ".")
  }
  negative <- x$sums[, c("sw", "sxx", "syy")] < 0
  if (any(negative)) {
    damaged("`", field("sums"), "` has negative sums of weights or squares ",
            "(", show_positions(rowSums(negative) > 0, "marker"), ").")
  }
  check_table(x$center, field("center"), c(p, 2L), damaged)
  if (!is.character(x$markers) || length(x$markers) != p ||
      anyNA(x$markers)) {
    damaged("`", field("markers"), "` must hold ", p, " names, not ",
            describe(x$markers), ".")
  }
  if (anyDuplicated(x$markers)) {
    damaged("`", field("markers"), "` must hold distinct names; \"",
            x$markers[anyDuplicated(x$markers)], "\" is repeated.")
  }
  if (!is.null(x$scale)) {
    check_numeric(x$scale, field("scale"), len = p, lower = 0, strict = TRUE,
                  unit = "marker")
  }
  if (!is.null(x$cor)) {
    check_numeric(x$cor, field("cor"), len = max(p - 1L, 0L), lower = 0)
    if (any(x$cor > 1)) damaged("`", field("cor"), "` has values above 1.")
  }
  if (!is.null(x$chr) && (!is.atomic(x$chr) || length(x$chr) != p)) {
    damaged("`", field("chr"), "` must hold ", p, " labels, not ",
            describe(x$chr), ".")
  }
  if (!is.null(x$pos)) check_numeric(x$pos, field("pos"), len = p)
  check_range(x$range, field("range"), c(p, 2L), damaged)
  if (!is.null(x$fold.range) || !is.null(x$fold.sums) || !is.null(x$fold.n)) {
    K <- length(x$fold.levels)
    if (K < 2L) {
      damaged("`", field("fold.levels"), "` must name 2 or more folds.")
    }
    check_table(x$fold.n, field("fold.n"), c(p, K), damaged)
    check_table(x$fold.sums, field("fold.sums"), c(p, 6L, K), damaged)
    if (!is.null(x$train.sums)) {
      check_table(x$train.sums, field("train.sums"), c(p, 6L, K), damaged)
    }
    check_range(x$fold.range, field("fold.range"), c(p, 2L, K), damaged)
    if (any(rowSums(x$fold.n) != x$n)) {
      damaged("`", field("fold.n"), "` does not add up to `", field("n"),
              "` (", show_positions(rowSums(x$fold.n) != x$n, "marker"),
              ").")
    }
  }
  invisible(x)
}

# The range of x (p x 2, min and max) over the folds `folds` of a p x 2 x K
# array of fold ranges.
union_range <- function(fold.range, folds) {
  lo <- fold.range[, 1L, folds[1L]]
  hi <- fold.range[, 2L, folds[1L]]
  for (k in folds[-1L]) {
    lo <- pmin(lo, fold.range[, 1L, k])
    hi <- pmax(hi, fold.range[, 2L, k])
  }
  cbind(min = lo, max = hi)
}

# NULL, or ranges of x (min, max in the second dimension) of the given
# dimensions: no NaN, min <= max where there are samples, (+Inf, -Inf)
# where there are none.
check_range <- function(x, name, dims, damaged) {
  if (is.null(x)) return(invisible())
  if (!is_plain_numeric(x) || !identical(as.integer(dim(x)),
                                          as.integer(dims))) {
    damaged("`", name, "` must be a ", paste(dims, collapse = " x "),
            " numeric array, not ", describe(x), ".")
  }
  lo <- if (length(dims) == 2L) x[, 1L] else x[, 1L, ]
  hi <- if (length(dims) == 2L) x[, 2L] else x[, 2L, ]
  none <- lo == Inf & hi == -Inf
  if (anyNA(x) || !all(none | (is.finite(lo) & is.finite(hi) & lo <= hi))) {
    damaged("`", name, "` must hold a minimum no larger than the maximum, ",
            "both finite (or Inf, -Inf for no samples).")
  }
  invisible(x)
}

# Per-fold ranges of x (p x 2 x K) from rows of `range` (min, max) indexed
# by marker `i` and fold `k`; pairs without a row have no samples.
fold_range <- function(i, k, range, p, K) {
  out <- array(0, c(p, 2L, K))
  out[, 1L, ] <- Inf
  out[, 2L, ] <- -Inf
  out[cbind(i, 1L, k)] <- range[, 1L]
  out[cbind(i, 2L, k)] <- range[, 2L]
  out
}

# A numeric array of the given dimensions with finite values.
check_table <- function(x, name, dims, damaged) {
  if (!is_plain_numeric(x) || !identical(as.integer(dim(x)),
                                          as.integer(dims))) {
    damaged("`", name, "` must be a ", paste(dims, collapse = " x "),
            " numeric array, not ", describe(x), ".")
  }
  if (!all(is.finite(x))) {
    damaged("`", name, "` has values that are not finite.")
  }
  invisible(x)
}

# The columns n, sw, ..., syy of `m` rows as a matrix, `get` giving each
# column by name; a matrix also for one row.
sums_matrix <- function(get, m) {
  columns <- c("n", sum_columns)
  matrix(vapply(columns, function(col) as.double(get(col)), numeric(m)), m,
         length(columns), dimnames = list(NULL, columns))
}

# Per-fold counts (p x K) and sums (p x 6 x K) from rows of `values`
# (columns n, sw, ..., syy) indexed by marker `i` and fold `k`; pairs
# without a row are zero.
fold_arrays <- function(i, k, values, p, K) {
  fold.n <- matrix(0, p, K)
  fold.n[cbind(i, k)] <- values[, "n"]
  fold.sums <- array(0, c(p, 6L, K),
                     dimnames = list(NULL, sum_columns, NULL))
  for (s in seq_along(sum_columns)) {
    fold.sums[cbind(i, s, k)] <- values[, sum_columns[s]]
  }
  list(n = fold.n, sums = fold.sums)
}
