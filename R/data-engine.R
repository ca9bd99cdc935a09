# The data engine's R side: how X, y and weights are described to the
# engine (engine_source(), engine_samples()), the call for one chunk of
# markers (chunk_sums(), through ffi_engine_chunk() in R/native.R, whose
# argument count test-native.R checks), the columns summed again in units
# of a power of two, and the engine's failures as R errors.

# X as the engine reads it in place: a base matrix, a compressed-column
# sparse matrix, a file-backed big.matrix (its backing file) or a .bed
# file. NULL for everything else, which is read through R chunk by chunk
# (an in-memory big.matrix included: the engine would need bigmemory's
# C++ headers to reach its memory).
engine_source <- function(X) {
  d <- list(nrow = nrow(X), ncol = ncol(X))
  if (inherits(X, "vorn_bed")) {
    return(c(list(kind = "bed", path = X$bed, offset = 3), d))
  }
  if (is.matrix(X) && typeof(X) %in% c("double", "integer", "logical")) {
    return(c(list(kind = if (is.double(X)) "double" else "integer",
                  data = X), d))
  }
  if (inherits(X, c("dgCMatrix", "lgCMatrix", "ngCMatrix"))) {
    x <- if (inherits(X, "ngCMatrix")) NULL else X@x
    return(c(list(kind = "sparse", i = X@i, p = X@p, x = x), d))
  }
  if (inherits(X, "big.matrix") &&
      requireNamespace("bigmemory", quietly = TRUE) &&
      bigmemory::is.filebacked(X) && !bigmemory::is.separated(X) &&
      !bigmemory::is.sub.big.matrix(X)) {
    dir <- sub("/+$", "", bigmemory::dir.name(X))
    path <- file.path(dir, bigmemory::file.name(X))
    return(c(list(kind = bigmemory::typeof(X), path = path, offset = 0), d))
  }
  NULL
}

# What every chunk needs of the samples: weights and responses (per sample,
# or per cell as matrices like X) and the folds as 0-based codes.
engine_samples <- function(w, y, fold_id, K, n, p) {
  as_double <- function(v) if (is.double(v)) v else as.double(v)
  list(w = if (!is.null(w)) as_double(w),
       w_cells = !is.null(w) && is_cell_matrix(w, n, p),
       y = as_double(y), y_cells = is_cell_matrix(y, n, p),
       fold = if (!is.null(fold_id)) as.integer(fold_id) - 1L,
       K = as.integer(K))
}

# The sums of columns j (consecutive) of X and, with `cor`, the
# correlations of the pairs that end in j (the pair of j[1] - 1 and j[1]
# included): written into rows j of `into` (the arrays of engine_result:
# the pair ending at column k in cor[k - 1]), or, without `into`, returned
# as list(n, sums, center, cor, range), the pair ending at column k in
# cor[k - max(j[1], 2) + 1]. Sources the engine cannot read in place are
# read here, one chunk (and the column before it) at a time.
chunk_sums <- function(X, src, j, samples, cor, threads, into = NULL) {
  first <- j[1L]
  last <- j[length(j)]
  cor <- cor && last > 1L
  cor_first <- if (cor) max(first, 2L) else 0L
  shift <- 0L
  if (is.null(src)) {
    lo <- if (cor && cor_first == first) first - 1L else first
    chunk <- read_columns(X, lo:last)
    src <- list(kind = "double", data = chunk, nrow = nrow(chunk),
                ncol = ncol(chunk))
    shift <- lo - 1L
    rows <- as.double(src$nrow)
    cells <- function(v, on) {
      if (on) v[(shift * rows + 1):(last * rows)] else v
    }
    samples$w <- cells(samples$w, samples$w_cells)
    samples$y <- cells(samples$y, samples$y_cells)
  }
  res <- ffi_engine_chunk(src, samples, first - shift, last - shift,
                          if (cor) cor_first - shift else 0,
                          as.integer(threads), into, shift)
  if (!is.null(res$error)) engine_failure(res, shift)
  res
}

# TRUE where X may hold values whose spread is far from 1: doubles. Whole
# numbers (integer and logical matrices, .bed genotypes, a big.matrix of
# bytes, shorts or integers) never do.
holds_doubles <- function(X) {
  if (inherits(X, "vorn_bed")) return(FALSE)
  if (is.matrix(X)) return(is.double(X))
  if (inherits(X, c("lgCMatrix", "ngCMatrix"))) return(FALSE)
  if (inherits(X, "big.matrix") && requireNamespace("bigmemory",
                                                    quietly = TRUE)) {
    return(bigmemory::typeof(X) %in% c("double", "float"))
  }
  TRUE
}

# Columns of a chunk whose sums of squares may have left the range of
# doubles are summed again in units of a power of two near their spread
# (x = center + unit u, the sums those of u), so that a column of X * 1e-170
# keeps its slope. Powers of two scale without rounding. `sums` holds the
# sums of every column (p x 6, or p x 6 x K). NULL when no column of the
# chunk needs it; else which columns of X, their sums (per fold), centres
# and units.
rescaled_sums <- function(X, j, sums, samples, threads) {
  sxx <- match("sxx", sum_columns)
  total <- if (length(dim(sums)) == 2L) sums[j, sxx] else
    rowSums(sums[j, sxx, , drop = FALSE])
  odd <- which(!(total >= 2^-400 & total <= 2^400))
  if (length(odd) == 0L) return(NULL)
  cols <- read_columns(X, j[odd])
  dev <- cols - rep(colMeans(cols, na.rm = TRUE), each = nrow(cols))
  spread <- colSums(abs(dev), na.rm = TRUE) / nrow(cols)
  far <- is.finite(spread) & spread > 0 & (spread < 2^-200 | spread > 2^200)
  if (!any(far)) return(NULL)
  unit <- 2^round(log2(spread[far]))
  scaled <- cols[, far, drop = FALSE] / rep(unit, each = nrow(cols))
  k <- j[odd][far]
  for (v in c("w", "y")) {
    if (samples[[paste0(v, "_cells")]]) {
      samples[[v]] <- matrix(samples[[v]], nrow(cols))[, k, drop = FALSE]
    }
  }
  src <- list(kind = "double", data = scaled, nrow = nrow(scaled),
              ncol = ncol(scaled))
  res <- ffi_engine_chunk(src, samples, 1L, ncol(scaled), 0L,
                          as.integer(threads), NULL, 0)
  if (!is.null(res$error)) engine_failure(res, 0L)
  list(columns = k, sums = if (length(dim(sums)) == 2L) res$sums[, , 1L] else
         res$sums,
       center = cbind(res$center[, 1L] * unit, res$center[, 2L]),
       unit = unit)
}

# The correlations of the pairs of neighbours that hold a column summed
# again in units (rescaled_sums()), from both columns in their units (1
# for the others): there their sums of squares, and the products of those
# that the correlation divides by, stay in range. Correlations do not
# change with the units, powers of two, which scale without rounding. The
# pair of columns k - 1 and k is at cor[k - 1] (`at`).
rescaled_cor <- function(X, cols, unit, samples, threads) {
  p <- length(unit)
  ends <- sort(unique(c(cols, cols + 1L)))
  ends <- ends[ends >= 2L & ends <= p]
  if (length(ends) == 0L) return(list(at = integer(), cor = numeric()))
  j <- as.vector(rbind(ends - 1L, ends))
  pairs <- read_columns(X, j)
  pairs <- pairs / rep(unit[j], each = nrow(pairs))
  for (v in c("w", "y")) {
    if (samples[[paste0(v, "_cells")]]) {
      samples[[v]] <- matrix(samples[[v]], nrow(pairs))[, j, drop = FALSE]
    }
  }
  src <- list(kind = "double", data = pairs, nrow = nrow(pairs),
              ncol = ncol(pairs))
  res <- ffi_engine_chunk(src, samples, 1L, ncol(pairs), 2L,
               as.integer(threads), NULL, 0)
  if (!is.null(res$error)) engine_failure(res, 0L)
  # the columns alternate k - 1, k: every second pair is one asked for
  list(at = ends - 1L, cor = res$cor[seq(1L, length(j) - 1L, by = 2L)])
}

# A .bed file read in place must be the file that was checked when its
# path was resolved (plink_input()): one rewritten while it was read gives
# a mix of old and new markers. Its size and time are compared at the end
# of the pass.
check_unchanged <- function(X) {
  if (!inherits(X, "vorn_bed")) return(invisible())
  files <- X$files %||% X$bed
  for (k in seq_along(files)) {
    info <- file.info(files[k], extra_cols = FALSE)
    if (is.na(info$size) || info$size != X$size[k] ||
        !identical(as.double(info$mtime), as.double(X$mtime[k]))) {
      vorn_abort("`X`: ", files[k], if (is.na(info$size)) " was removed" else
                   " changed (its size or time)", " while it was read, so ",
                 "its sums may mix old and new markers; read it again once ",
                 "it is no longer being written.",
                 class = "vorn_changed_error", arg = "X")
    }
  }
  invisible()
}

# Refuses weights and responses whose sums overflow before any column is
# read, blaming the argument at fault (per-cell values are summed with
# their markers).
check_sample_sums <- function(samples) {
  if (samples$w_cells || samples$y_cells) return(invisible())
  w <- samples$w %||% rep(1, length(samples$y))
  # samples left out (NaN) take no part
  out <- is.nan(w) | is.nan(samples$y)
  if (any(out)) {
    w <- w[!out]
    samples$y <- samples$y[!out]
  }
  sw <- sum(w)
  if (!is.finite(sw)) {
    vorn_abort("`weights` are too large: their sum overflows double ",
               "precision. Only their ratios enter the fit, so divide them ",
               "by a constant.", arg = "weights")
  }
  y0 <- sum(w * samples$y) / (if (sw > 0) sw else 1)
  if (!is.finite(sum(w * (samples$y - y0)^2))) {
    vorn_abort("`y` has values too large (with `weights`): the weighted sum ",
               "of squares of `y` overflows double precision; rescale `y`.",
               arg = "y")
  }
  invisible()
}

# Raises the engine's failure as the package's error.
engine_failure <- function(res, shift) {
  if (identical(res$error, "infinite value")) {
    vorn_abort("`X` must not contain infinite values (row ", res$row,
               ", column ", res$col + shift, ").", arg = "X")
  }
  vorn_abort("`X` cannot be read: ", res$error, ".", arg = "X",
             class = "vorn_error_file")
}

# Columns j of X as a plain double matrix, whatever X's class.
read_columns <- function(X, j) {
  chunk <- X[, j, drop = FALSE]
  if (!is.matrix(chunk)) chunk <- as.matrix(chunk)
  storage.mode(chunk) <- "double"
  chunk
}
