#' Per-marker sufficient statistics
#'
#' Reduces a sample-by-marker matrix, a response and observation weights to
#' the per-marker sums that standardisation, the fit and the held-out loss
#' of cross-validation need. The loss separates by marker, so these sums
#' are all a fit needs: [vorn()] and [cv.vorn()] accept the result in place
#' of `X`, `y` and `weights`.
#'
#' `X` is read in chunks of columns by a compiled engine on `threads`
#' threads, in place where it can be: base matrices (double, integer or
#' logical), sparse matrices of the \pkg{Matrix} package (`dgCMatrix`,
#' `lgCMatrix`, `ngCMatrix`), file-backed \pkg{bigmemory} `big.matrix`
#' objects of every type (their backing file read a few columns at a time
#' into each thread's buffer, not mapped, so that the pages read do not
#' stay with the R process), and PLINK binary files. Any other object with `dim()` and column subsetting
#' `X[, j]` (another sparse class, an in-memory `big.matrix`) is read
#' through R one chunk at a time. The sums are bit-identical for every
#' number of threads: each marker is summed by one thread in a fixed order.
#' A column of a sparse matrix with at most an eighth of its cells listed
#' (and one weight and response per sample) is summed in the time of its
#' listed cells, its zeros taken together: its sums agree with those of
#' the same column read dense to rounding, not to the bit.
#'
#' `X` may also be the path of a PLINK 1 binary file (`.bed`, SNP-major)
#' with its `.bim` and `.fam` beside it: the genotypes are read as the
#' count of the first allele of the `.bim` (2, 1, 0, `NA` where missing),
#' the markers are named from the `.bim`, the samples from the `.fam`
#' (individual ids), and the result keeps the `.bim`'s chromosomes and
#' positions as `chr` and `pos`, which [vorn()] and [cv.vorn()] then use
#' unless given others.
#'
#' The sums are taken about a per-marker centre (the weighted means of x
#' and of y over the marker's available samples), which keeps the centred
#' sums of squares free of cancellation; `center` records it, and raw sums
#' follow from the shifted ones.
#'
#' @param X A numeric (or logical) matrix-like object with one row per
#'   sample and one column per marker, in the markers' order, or the path
#'   of a PLINK `.bed` file. The same rule holds in every storage (base,
#'   sparse or file-backed): numbers, bytes and logicals (`TRUE` as 1) are
#'   read; text and complex numbers are refused. `NA` (or `NaN`)
#'   in `X[k, j]` means that sample k is absent from marker j's block;
#'   infinite values are refused.
#' @param y Numeric responses, one per row of `X`, without `NA`; or a
#'   matrix of the dimensions of `X`, one response per cell, `NA` where
#'   the cell is absent.
#' @param weights Non-negative observation weights, one per row of `X`, at
#'   least one positive, or a matrix of the dimensions of `X`, one weight
#'   per cell (`NA` where absent); `NULL` (default) gives every sample
#'   weight 1.
#'   Named `y`, `weights` and `fold` must agree with `rownames(X)` (without
#'   them, `weights` and `fold` with `names(y)`). A sample of weight 0 adds
#'   nothing to the sums but still counts in each marker's n; set its cells
#'   to `NA` to leave it out.
#' @param fold Fold labels, one per row of `X` (numbers, strings or a
#'   factor), or `NULL` (default) for none; with them the sums are also
#'   taken per fold, as [cv.vorn()] needs.
#' @param chunk.size Number of columns read at a time, and the number of
#'   markers between two chances to interrupt; `NULL` (default) takes
#'   chunks near 2^24 values per thread (for up to 4 threads) where `X` is
#'   read in place (the memory stays O(p), the chunk only sets how often an
#'   interrupt is taken), and near 2^20 values (8 MB of doubles) where it
#'   is read through R.
#' @param neighbour.cor If `TRUE`, also compute the correlations of
#'   neighbouring markers that `smooth.weights = "cor"` needs; they cost
#'   about half as much again as the pass without on matrices of numbers,
#'   and three to five times its time on genotype files (whose pass is
#'   the fastest), so the default is `FALSE`.
#'   ([vorn()] and [cv.vorn()] on a matrix compute them when they are
#'   asked for.)
#' @param threads The number of threads of the data pass; `NULL` (default)
#'   takes the option `VORN.threads`, else 2. The sums do not depend on it.
#' @param progress If `TRUE`, show a progress bar over the markers when
#'   the pass runs longer than about two seconds; default `interactive()`,
#'   or the option `VORN.progress` when set.
#' @return An object of class `"vorn_stats"`, a list with
#'   * `n`: the number of available samples of each marker;
#'   * `sums`: a p x 6 matrix with columns `sw`, `sx`, `sy`, `sxx`, `sxy`,
#'     `syy`, the weighted sums \eqn{\sum w}, \eqn{\sum w x},
#'     \eqn{\sum w y}, \eqn{\sum w x^2}, \eqn{\sum w x y},
#'     \eqn{\sum w y^2} over each marker's samples, with x and y taken
#'     about `center`;
#'   * `center`: a p x 2 matrix (columns `x`, `y`) of the shifts;
#'   * `cor`: the absolute weighted correlation of each neighbouring pair
#'     of markers over their common samples (length p - 1; 0 where it is
#'     undefined), used by `smooth.weights = "cor"`; `NULL` unless
#'     `neighbour.cor = TRUE`;
#'   * with `fold`: `fold` (the labels as integers), `fold.levels`,
#'     `fold.n` (p x K) and `fold.sums` (p x 6 x K), the same sums per fold,
#'     about the same centre;
#'   * `markers`, the marker names (`colnames(X)`, or `V1`, `V2`, ...),
#'     and `nsamples`, the number of rows of `X`;
#'   * from a `.bed` file, `chr` and `pos`, the markers' chromosomes and
#'     positions;
#'   * only where some column's mean absolute deviation lies below
#'     \eqn{2^{-200}}{2^-200} or above \eqn{2^{200}}{2^200}, `scale`: per
#'     marker, the power of two (1 for the others) in whose units `sx`,
#'     `sxx` and `sxy` are taken (x = `center` + `scale` u, the sums those
#'     of u), so that their squares stay in the range of doubles.
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' s <- vorn_stats(d$X, d$y)
#' head(s$n)
#' fit <- vorn(s, chr = d$chr, pos = d$pos)
#' # with folds, for cross-validation from the sums
#' folds <- rep(1:5, length.out = nrow(d$X))
#' s5 <- vorn_stats(d$X, d$y, fold = folds)
#' cv <- cv.vorn(s5, chr = d$chr, nlambda1 = 30, lambda2 = c(0, 0.64, 2.56))
#'
#' # a file-backed matrix, read in chunks of 100 markers
#' if (requireNamespace("bigmemory", quietly = TRUE)) {
#'   dir <- tempfile()
#'   dir.create(dir)
#'   bm <- bigmemory::as.big.matrix(d$X, type = "integer",
#'                                  backingfile = "geno.bin",
#'                                  descriptorfile = "geno.desc",
#'                                  backingpath = dir)
#'   s_bm <- vorn_stats(bm, d$y, chunk.size = 100)
#'   stopifnot(all.equal(s_bm$sums, s$sums))
#'   unlink(dir, recursive = TRUE)
#' }
#' @export
vorn_stats <- function(X, y, weights = NULL, fold = NULL, chunk.size = NULL,
                       neighbour.cor = FALSE, threads = NULL,
                       progress = getOption("VORN.progress", interactive())) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  X <- resolve_x(X)
  check_matrix_like(X, "X")
  n <- nrow(X)
  samples <- rownames(X)
  check_response(y, weights, n, samples, p = ncol(X),
                 markers = colnames(X))
  if (!is.null(fold)) fold <- check_fold(fold, n, sample_names(samples, y))
  if (!is.null(chunk.size)) check_count(chunk.size, "chunk.size", lower = 1)
  check_flag(neighbour.cor, "neighbour.cor")
  threads <- check_threads(threads)
  check_flag(progress, "progress")
  matrix_sums(X, y, weights, fold, chunk.size, neighbour.cor, threads,
              progress)
}

# The sums of vorn_stats() from checked arguments; `fold_id` holds the
# folds as codes (see fold_codes()) or is NULL. The loop over chunks stays
# here, on R's main thread, so that an interrupt is taken between chunks.
# The engine writes each chunk's sums into the arrays of the result, which
# it allocates once: no chunk's sums are copied, and with one fold they are
# already the result's.
matrix_sums <- function(X, y, weights, fold_id, chunk.size = NULL,
                        neighbour.cor = FALSE, threads = vorn_threads(),
                        progress = FALSE) {
  n <- nrow(X)
  p <- ncol(X)
  src <- engine_source(X)
  if (is.null(chunk.size)) {
    # in place, a chunk costs no memory: it is what an interrupt waits for.
    # It grows with the threads (up to 4), so that its time, and with it
    # the share of starting its threads and of their idle ends, stays that
    # of one thread
    values <- if (is.null(src)) 2^20 else 2^24 * min(threads, 4L)
    chunk.size <- max(1, floor(values / max(n, 1)))
  }
  K <- if (is.null(fold_id)) 1L else length(attr(fold_id, "levels"))
  smp <- engine_samples(weights, y, fold_id, K, n, p)
  check_sample_sums(smp)
  res <- .Call(C_engine_result$address, p, K, neighbour.cor, sum_columns,
               c("x", "y"))
  rescaled <- list()

  bar <- progress_stage("Summing markers", p, progress)
  on.exit(progress_close(bar), add = TRUE)
  for (start in seq(1, p, by = chunk.size)) {
    allow_interrupt()
    j <- start:min(p, start + chunk.size - 1)
    chunk_sums(X, src, j, smp, neighbour.cor, threads, into = res)
    if (holds_doubles(X)) {
      again <- rescaled_sums(X, j, res$sums, smp, threads)
      if (!is.null(again)) rescaled[[length(rescaled) + 1L]] <- again
    }
    progress_tick(bar, length(j))
  }
  check_unchanged(X)
  unit <- NULL
  for (again in rescaled) {
    k <- again$columns
    if (K == 1L) {
      res$sums[k, ] <- again$sums
    } else {
      res$sums[k, , ] <- again$sums
      res$total[k, ] <- rowSums(again$sums, dims = 2L)
    }
    res$center[k, ] <- again$center
    if (is.null(unit)) unit <- rep(1, p)
    unit[k] <- again$unit
  }
  if (neighbour.cor && !is.null(unit)) {
    again <- rescaled_cor(X, which(unit != 1), unit, smp, threads)
    res$cor[again$at] <- again$cor
  }

  # the engine sums the folds as rowSums() would, on its threads
  total <- if (K == 1L) res$sums else res$total
  # min() and max() are NA or infinite when a sum is, without a copy of
  # the sums (range() copies its argument: 19 MB at 4 x 10^5 markers)
  if (!is.finite(min(total)) || !is.finite(max(total))) {
    bad <- which(!is.finite(rowSums(total)))
    vorn_abort("`X` has values too large for their sums of squares to be ",
               "represented (", show_positions(seq_len(p) %in% bad,
                                              "column"), ")",
               if (!is.null(weights) && max(weights, na.rm = TRUE) > 1)
                 paste0("; with `weights` near 1 they may not be: only the ",
                        "ratios of the weights enter the fit"), ".")
  }
  markers <- colnames(X) %||% .Call(C_engine_default_names$address, p)
  at <- if (inherits(X, "vorn_bed")) list(chr = X$chr, pos = X$pos) else
    list()
  if (is.null(fold_id)) {
    return(new_vorn_stats(markers, res$n, total, res$center, res$cor,
                          nsamples = n, chr = at$chr, pos = at$pos,
                          scale = unit))
  }
  new_vorn_stats(markers, res$total_n, total, res$center, res$cor,
                 nsamples = n, fold = as.integer(fold_id),
                 fold.levels = attr(fold_id, "levels"), fold.n = res$n,
                 fold.sums = res$sums, chr = at$chr, pos = at$pos,
                 scale = unit)
}


# The data engine (the compiled library VORNengine): how X, y and weights
# are described to it, the one .Call per chunk of markers, and PLINK .bed
# files as X.
#
# The engine's routines are called through the addresses of their
# registered symbols (C_engine_chunk$address): R CMD check takes a
# NativeSymbolInfo of a second library of the package for a call into
# another package, but the address is the same registered routine, found
# without any lookup by name, with its argument count checked by .Call.

# The default number of threads of the data pass and of the fits' workers:
# the option "VORN.threads", else default_threads().
vorn_threads <- function() getOption("VORN.threads", default_threads())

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
# as list(n, sums, center, cor), the pair ending at column k in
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
  res <- .Call(C_engine_chunk$address, src, samples, first - shift,
               last - shift, if (cor) cor_first - shift else 0,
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
  res <- .Call(C_engine_chunk$address, src, samples, 1L, ncol(scaled), 0L,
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
  res <- .Call(C_engine_chunk$address, src, samples, 1L, ncol(pairs), 2L,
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
  info <- file.info(X$bed, extra_cols = FALSE)
  if (is.na(info$size) || info$size != X$size ||
      !identical(info$mtime, X$mtime)) {
    vorn_abort("`X`: ", X$bed, if (is.na(info$size)) " was removed" else
                 " changed (its size or time)", " while it was read, so ",
               "its sums may mix old and new markers; read it again once ",
               "it is no longer being written.",
               class = "vorn_changed_error")
  }
  invisible()
}

# Refuses weights and responses whose sums overflow before any column is
# read, blaming the argument at fault (per-cell values are summed with
# their markers).
check_sample_sums <- function(samples) {
  if (samples$w_cells || samples$y_cells) return(invisible())
  w <- samples$w %||% rep(1, length(samples$y))
  sw <- sum(w)
  if (!is.finite(sw)) {
    vorn_abort("`weights` are too large: their sum overflows double ",
               "precision. Only their ratios enter the fit, so divide them ",
               "by a constant.")
  }
  y0 <- sum(w * samples$y) / (if (sw > 0) sw else 1)
  if (!is.finite(sum(w * (samples$y - y0)^2))) {
    vorn_abort("`y` has values too large (with `weights`): the weighted sum ",
               "of squares of `y` overflows double precision; rescale `y`.")
  }
  invisible()
}

# Raises the engine's failure as the package's error.
engine_failure <- function(res, shift) {
  if (identical(res$error, "infinite value")) {
    vorn_abort("`X` must not contain infinite values (row ", res$row,
               ", column ", res$col + shift, ").")
  }
  vorn_abort("`X` cannot be read: ", res$error, ".")
}

# Columns j of X as a plain double matrix, whatever X's class.
read_columns <- function(X, j) {
  chunk <- X[, j, drop = FALSE]
  if (!is.matrix(chunk)) chunk <- as.matrix(chunk)
  storage.mode(chunk) <- "double"
  chunk
}

# TRUE for a single string naming a .bed file.
is_bed_path <- function(X) {
  is.character(X) && length(X) == 1L && !is.na(X) &&
    grepl("\\.bed$", X, ignore.case = TRUE)
}

# X given as the path of a PLINK .bed file (SNP-major, with its .bim and
# .fam beside it): the samples (.fam), the markers with their chromosomes
# and positions (.bim), the .bed checked against both. An object with the
# dimensions and names of the samples x markers matrix it holds. Errors
# name the argument `arg` that gave the path.
plink_input <- function(path, arg = "X") {
  path <- unname(path)
  stem <- sub("\\.bed$", "", path, ignore.case = TRUE)
  files <- c(bed = path, bim = paste0(stem, ".bim"),
             fam = paste0(stem, ".fam"))
  for (kind in names(files)) {
    f <- files[[kind]]
    if (!file.exists(f) || dir.exists(f)) {
      vorn_abort("`", arg, "` names a .bed file, but ", f, " does not exist.")
    }
    # A pipe or device would block the first read until a writer comes (or
    # never end); stat() reports no size for them, nor for an empty file,
    # which holds no PLINK data either.
    if (!isTRUE(file.info(f, extra_cols = FALSE)$size > 0)) {
      vorn_abort("`", arg, "`: ", f, " is not a PLINK .", kind, " file: ",
                 "it is empty or not a regular file (a pipe or a device), ",
                 "and PLINK files are read from regular files only.")
    }
  }
  bim <- read_plink_table(files[["bim"]], c(1L, 2L, 4L), arg)
  fam <- read_plink_table(files[["fam"]], 2L, arg)
  pos <- suppressWarnings(as.numeric(bim[[3L]]))
  if (anyNA(pos)) {
    vorn_abort("`", arg, "`: the positions (column 4) of ", files[["bim"]],
               " must be numbers (", show_positions(is.na(pos), "line"),
               ").")
  }
  bed <- normalizePath(files[["bed"]])
  n <- length(fam[[1L]])
  p <- length(bim[[1L]])
  problem <- .Call(C_engine_check_bed$address, bed, n, p)
  if (!is.null(problem)) {
    vorn_abort("`", arg, "` cannot be read as PLINK data with ", n,
               " samples (", files[["fam"]], ") and ", p,
               " markers (", files[["bim"]], "): ", problem, ".")
  }
  info <- file.info(bed, extra_cols = FALSE)
  structure(list(bed = bed, n = n, p = p,
                 samples = fam[[1L]], markers = bim[[2L]],
                 chr = bim[[1L]], pos = pos, size = info$size,
                 mtime = info$mtime),
            class = "vorn_bed")
}

# Columns `keep` of a whitespace-separated PLINK text file of six columns,
# as text: a list of character vectors, one per kept column (the others
# are skipped as they are read). A line with fewer fields is found here,
# by its empty sixth field, not by scan(), which leaks its line buffer when
# it stops at such a line; the fields past the sixth of a longer line make
# a short line of their own. Errors name the argument `arg`.
read_plink_table <- function(path, keep, arg = "X") {
  what <- rep(list(NULL), 6L)
  what[c(keep, 6L)] <- list(character())
  tab <- tryCatch(
    scan(path, what = what, quiet = TRUE, quote = "", comment.char = "",
         na.strings = character(), multi.line = FALSE, fill = TRUE),
    error = function(e) {
      vorn_abort("`", arg, "`: ", path, " cannot be read as a PLINK file ",
                 "of six columns (", conditionMessage(e), ").")
    })
  if (length(tab[[6L]]) == 0L) {
    vorn_abort("`", arg, "`: ", path, " has no lines.")
  }
  bad <- !nzchar(tab[[6L]])
  if (any(bad)) {
    vorn_abort("`", arg, "`: ", path, " cannot be read as a PLINK file ",
               "of six columns (", show_positions(bad, "line"), " with ",
               "fewer fields, or the line before with more).")
  }
  tab[keep]
}

#' @export
dim.vorn_bed <- function(x) c(x$n, x$p)

#' @export
dimnames.vorn_bed <- function(x) list(x$samples, x$markers)

#' @export
print.vorn_bed <- function(x, ...) {
  cat("PLINK data: ", x$n, " samples x ", x$p, " markers in ", x$bed, "\n",
      sep = "")
  invisible(x)
}

# X as vorn_stats(), vorn() and cv.vorn() take it (and newx of predict(),
# `arg`): a .bed path becomes the data it names.
resolve_x <- function(X, arg = "X") {
  if (is_bed_path(X)) return(plink_input(X, arg))
  if (is.character(X) && length(X) == 1L && is.null(dim(X))) {
    vorn_abort("`", arg, "` is the string \"", X, "\", which names no ",
               "PLINK file: a path is read only where it ends in \".bed\" ",
               "(a PLINK .bed file, with its .bim and .fam beside it)",
               if (!is.na(X) && grepl("^\\s|\\s$", X)) {
                 "; this one has white space at an end"
               }, ".")
  }
  X
}

# chr and pos as the user gave them, else from the .bim file behind X.
marker_positions <- function(X, chr, pos) {
  if (inherits(X, c("vorn_bed", "vorn_stats"))) {
    if (is.null(chr)) chr <- X$chr
    if (is.null(pos)) pos <- X$pos
  }
  list(chr = chr, pos = pos)
}
