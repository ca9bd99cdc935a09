# The data engine (the compiled library VORNengine): how X, y and weights
# are described to it, the one .Call per chunk of markers, and PLINK .bed
# files as X.

# The engine's routines are called through the addresses of their
# registered symbols (C_engine_chunk$address): R CMD check takes a
# NativeSymbolInfo of a second library of the package for a call into
# another package, but the address is the same registered routine, found
# without any lookup by name, with its argument count checked by .Call.

# The default number of threads of the data pass: the option
# "VORN.threads", else 2, a share of a machine that others use too (and
# what CRAN allows a package's checks).
vorn_threads <- function() getOption("VORN.threads", 2L)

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
    path <- file.path(bigmemory::dir.name(X), bigmemory::file.name(X))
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
# included): list(n, sums, center, cor) as the engine returns them, the
# pair ending at column k in cor[k - max(j[1], 2) + 1]. Sources the engine
# cannot read in place are read here, one chunk (and the column before it)
# at a time.
chunk_sums <- function(X, src, j, samples, cor, threads) {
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
    cells <- function(v, on) {
      if (on) v[(shift * src$nrow + 1):(last * src$nrow)] else v
    }
    samples$w <- cells(samples$w, samples$w_cells)
    samples$y <- cells(samples$y, samples$y_cells)
  }
  res <- .Call(C_engine_chunk$address, src, samples, first - shift, last - shift,
               if (cor) cor_first - shift else 0, as.integer(threads))
  if (!is.null(res$error)) engine_failure(res, shift)
  res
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
# dimensions and names of the samples x markers matrix it holds.
plink_input <- function(path) {
  stem <- sub("\\.bed$", "", path, ignore.case = TRUE)
  files <- c(bed = path, bim = paste0(stem, ".bim"),
             fam = paste0(stem, ".fam"))
  for (f in files) {
    if (!file.exists(f) || dir.exists(f)) {
      vorn_abort("`X` names a .bed file, but ", f, " does not exist.")
    }
  }
  bim <- read_plink_table(files[["bim"]], 6L)
  fam <- read_plink_table(files[["fam"]], 6L)
  pos <- suppressWarnings(as.numeric(bim[[4L]]))
  if (anyNA(pos)) {
    vorn_abort("`X`: the positions (column 4) of ", files[["bim"]],
               " must be numbers (", show_positions(is.na(pos), "line"),
               ").")
  }
  bed <- normalizePath(files[["bed"]])
  problem <- .Call(C_engine_check_bed$address, bed, nrow(fam), nrow(bim))
  if (!is.null(problem)) {
    vorn_abort("`X` cannot be read as PLINK data with ", nrow(fam),
               " samples (", files[["fam"]], ") and ", nrow(bim),
               " markers (", files[["bim"]], "): ", problem, ".")
  }
  structure(list(bed = bed, n = nrow(fam), p = nrow(bim),
                 samples = fam[[2L]], markers = bim[[2L]],
                 chr = bim[[1L]], pos = pos),
            class = "vorn_bed")
}

# A whitespace-separated PLINK text file of `ncol` columns, read as text.
read_plink_table <- function(path, ncol) {
  tab <- tryCatch(
    utils::read.table(path, header = FALSE, colClasses = "character",
                      comment.char = "", quote = "",
                      col.names = paste0("V", seq_len(ncol))),
    error = function(e) {
      vorn_abort("`X`: ", path, " cannot be read as a PLINK file of ", ncol,
                 " columns (", conditionMessage(e), ").")
    })
  if (nrow(tab) == 0L) vorn_abort("`X`: ", path, " has no lines.")
  tab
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

# X as vorn_stats(), vorn() and cv.vorn() take it: a .bed path becomes
# the data it names.
resolve_x <- function(X) if (is_bed_path(X)) plink_input(X) else X

# chr and pos as the user gave them, else from the .bim file behind X.
marker_positions <- function(X, chr, pos) {
  if (inherits(X, c("vorn_bed", "vorn_stats"))) {
    if (is.null(chr)) chr <- X$chr
    if (is.null(pos)) pos <- X$pos
  }
  list(chr = chr, pos = pos)
}
