#' Per-marker sufficient statistics
#'
#' Reduces a sample-by-marker matrix, a response and observation weights to
#' the per-marker sums that standardisation, the fit and the held-out loss
#' of cross-validation need. The loss separates by marker, so these sums
#' are all a fit needs: [vorn()] and [cv.vorn()] accept the result in place
#' of `X`, `y` and `weights`.
#'
#' `X` is read in chunks of columns, so memory stays at one chunk plus O(p)
#' whatever the size of `X`. Any object with `dim()` and column subsetting
#' `X[, j]` works: a base matrix, a sparse matrix of the \pkg{Matrix}
#' package, or a file-backed matrix such as a \pkg{bigmemory}
#' `big.matrix`. A file-backed `big.matrix` (of type `"char"`, `"short"`,
#' `"integer"` or `"double"`) is read from its backing file rather than
#' through its memory map, so that the pages read do not stay resident in
#' the R process.
#'
#' The sums are taken about a per-marker centre (the weighted means of x
#' and of y over the marker's available samples), which keeps the centred
#' sums of squares free of cancellation; `center` records it, and raw sums
#' follow from the shifted ones.
#'
#' @param X A numeric matrix-like object with one row per sample and one
#'   column per marker, in the markers' order. Its values must be numbers
#'   in every storage: logical, raw and pattern matrices (base, sparse or
#'   file-backed) are refused. `NA` (or `NaN`) in `X[k, j]`
#'   means that sample k is absent from marker j's block; infinite values
#'   are refused.
#' @param y Numeric responses, one per row of `X`, without `NA`.
#' @param weights Non-negative observation weights, one per row of `X`, at
#'   least one positive; `NULL` (default) gives every sample weight 1.
#'   Named `y`, `weights` and `fold` must agree with `rownames(X)` (without
#'   them, `weights` and `fold` with `names(y)`). A sample of weight 0 adds
#'   nothing to the sums but still counts in each marker's n; set its cells
#'   to `NA` to leave it out.
#' @param fold Fold labels, one per row of `X` (numbers, strings or a
#'   factor), or `NULL` (default) for none; with them the sums are also
#'   taken per fold, as [cv.vorn()] needs.
#' @param chunk.size Number of columns read at a time; `NULL` (default)
#'   keeps one chunk near 2^20 values (8 MB of doubles). Memory peaks near
#'   three chunks' worth of doubles.
#' @param neighbour.cor If `TRUE`, also compute the correlations of
#'   neighbouring markers that `smooth.weights = "cor"` needs; the default
#'   `FALSE` saves half the time. ([vorn()] and [cv.vorn()] on a matrix
#'   compute them when they are asked for.)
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
                       neighbour.cor = FALSE,
                       progress = getOption("VORN.progress", interactive())) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  check_matrix_like(X, "X")
  n <- nrow(X)
  samples <- rownames(X)
  check_response(y, weights, n, samples, ncol(X))
  if (!is.null(fold)) fold <- check_fold(fold, n, sample_names(samples, y))
  if (!is.null(chunk.size)) check_count(chunk.size, "chunk.size", lower = 1)
  check_flag(neighbour.cor, "neighbour.cor")
  check_flag(progress, "progress")
  matrix_sums(X, y, weights, fold, chunk.size, neighbour.cor, progress)
}

# The sums of vorn_stats() from checked arguments; `fold_id` holds the
# folds as codes (see fold_codes()) or is NULL.
matrix_sums <- function(X, y, weights, fold_id, chunk.size = NULL,
                        neighbour.cor = FALSE, progress = FALSE) {
  n <- nrow(X)
  p <- ncol(X)
  if (is.null(weights)) weights <- rep(1, n)
  if (is.null(chunk.size)) chunk.size <- max(1, floor(2^20 / max(n, 1)))
  w <- as.double(weights)
  y <- as.double(y)
  K <- if (is.null(fold_id)) 1L else length(attr(fold_id, "levels"))
  groups <- if (is.null(fold_id)) matrix(1, n, 1L) else
    outer(as.integer(fold_id), seq_len(K), `==`) + 0
  by_sample <- sample_terms(w, y, groups)
  check_sample_sums(by_sample$totals, K)

  group.sums <- array(0, c(p, 6L, K),
                      dimnames = list(NULL, sum_columns, NULL))
  group.n <- matrix(0, p, K)
  center <- matrix(0, p, 2L, dimnames = list(NULL, c("x", "y")))
  unit <- rep(1, p)
  cor <- if (neighbour.cor) numeric(max(p - 1L, 0L))

  prev <- NULL
  source <- backing_file(X)
  bar <- progress_stage("Summing markers", p, progress)
  on.exit(progress_close(bar), add = TRUE)
  for (start in seq(1, p, by = chunk.size)) {
    allow_interrupt()
    j <- start:min(p, start + chunk.size - 1)
    m <- length(j)
    part <- chunk_sums(X, j, source, by_sample, keep_mask = neighbour.cor)
    group.n[j, ] <- part$n
    group.sums[j, , ] <- part$sums
    center[j, ] <- part$center
    unit[j] <- part$scale

    if (neighbour.cor) {
      dx <- part$dx
      mask <- part$mask
      # pairs within the chunk, 64 at a time, to keep the copies small
      for (first in seq_len(m - 1L)[seq_len(m - 1L) %% 64L == 1L]) {
        k <- first:min(m - 1L, first + 63L)
        cor[j[k]] <- neighbour_cor(dx[, k, drop = FALSE],
                                   dx[, k + 1L, drop = FALSE],
                                   mask[, k, drop = FALSE],
                                   mask[, k + 1L, drop = FALSE], w)
      }
      if (!is.null(prev)) {
        cor[j[1L] - 1L] <- neighbour_cor(prev$dx, dx[, 1L, drop = FALSE],
                                         prev$mask,
                                         mask[, 1L, drop = FALSE], w)
      }
      prev <- list(dx = dx[, m, drop = FALSE], mask = mask[, m, drop = FALSE])
    }
    progress_tick(bar, m)
  }

  total <- matrix(rowSums(group.sums, dims = 2L), p, 6L,
                  dimnames = list(NULL, sum_columns))
  if (!all(is.finite(total))) {
    bad <- which(!is.finite(rowSums(total)))
    vorn_abort("`X` has values too large for their sums of squares to be ",
               "represented (", show_positions(seq_len(p) %in% bad,
                                              "column"), ")",
               if (max(w) > 1) paste0("; with `weights` near 1 they may ",
                                      "not be: only the ratios of the ",
                                      "weights enter the fit"), ".")
  }
  markers <- colnames(X) %||% paste0("V", seq_len(p))
  if (is.null(fold_id)) {
    return(new_vorn_stats(markers, rowSums(group.n), total, center, cor,
                          nsamples = n, scale = unit))
  }
  new_vorn_stats(markers, rowSums(group.n), total, center, cor,
                 nsamples = n, fold = as.integer(fold_id),
                 fold.levels = attr(fold_id, "levels"), fold.n = group.n,
                 fold.sums = group.sums, scale = unit)
}

# What every chunk needs of the samples: the weights, the response, the
# K groups (folds, or one group of all) as 0/1 columns, and per sample the
# terms of n, sum(w), sum(w yc) and sum(w yc^2) of each group, with yc the
# response about its overall weighted mean y0.
sample_terms <- function(w, y, groups) {
  y0 <- sum(w * y) / (if (sum(w) > 0) sum(w) else 1)
  yc <- y - y0
  wg <- groups * w
  terms <- cbind(groups, wg, wg * yc, wg * yc * yc)
  list(w = w, y = y, y0 = y0, yc = yc, wg = wg, K = ncol(groups),
       terms = terms, totals = colSums(terms))
}

# The sums of columns j of X (read through `source` where there is one),
# per group: `n` (m x K), `sums` (m x 6 x K) about `center` (m x 2, each
# marker's weighted means), and, with `keep_mask`, the centred columns `dx`
# and the 0/1 mask of present cells (NULL when none is missing) for the
# neighbour correlations.
chunk_sums <- function(X, j, source, s, keep_mask) {
  # read here, so that the chunk has no other reference and changes in place
  chunk <- read_columns(X, j, source)
  if (!is.finite(sum(chunk, na.rm = TRUE))) check_finite_cells(chunk, j)
  n <- nrow(chunk)
  m <- ncol(chunk)
  K <- s$K
  na <- which(is.na(chunk))
  present <- NULL
  if (length(na) > 0L) {
    chunk[na] <- 0
    present <- matrix(1, n, m)
    present[na] <- 0
    # the last column, sum(w y) over each marker's samples, centres y
    avail <- t(crossprod(cbind(s$terms, s$w * s$y), present))
    if (!keep_mask) present <- NULL
  } else {
    avail <- matrix(s$totals, m, 4L * K, byrow = TRUE)
  }
  sw <- avail[, K + seq_len(K), drop = FALSE]
  syc <- avail[, 2L * K + seq_len(K), drop = FALSE]
  sw_all <- rowSums(sw)
  safe <- ifelse(sw_all > 0, sw_all, 1)
  cx <- drop(crossprod(s$w, chunk)) / safe
  dx <- chunk - rep(cx, each = n)
  rm(chunk)
  if (length(na) > 0L) dx[na] <- 0
  sxx <- t(crossprod(s$wg, dx * dx))
  # columns whose squares may have left the range of doubles are summed
  # again in units of their spread
  unit <- rep(1, m)
  total <- rowSums(sxx)
  odd <- which(!(total >= 2^-400 & total <= 2^400))
  if (length(odd) > 0L) unit[odd] <- spread_unit(dx[, odd, drop = FALSE])
  if (any(unit != 1)) {
    dx <- dx / rep(unit, each = n)
    sxx <- t(crossprod(s$wg, dx * dx))
  }
  sx <- t(crossprod(s$wg, dx))
  if (length(na) == 0L) {
    # every marker has every sample: its centre is the overall one, up to
    # rounding
    shift <- rowSums(syc) / safe
    cy <- s$y0 + shift
    sy <- syc - shift * sw
    sxy <- t(crossprod(s$wg * s$yc, dx)) - shift * sx
    syy <- avail[, 3L * K + seq_len(K), drop = FALSE] - 2 * shift * syc +
      shift * shift * sw
  } else {
    # centred at each marker's own mean of y, so that samples a marker
    # lacks cannot cancel
    cy <- avail[, 4L * K + 1L] / safe
    dy <- s$y - rep(cy, each = n)
    dim(dy) <- c(n, m)
    dy[na] <- 0
    sy <- t(crossprod(s$wg, dy))
    sxy <- t(crossprod(s$wg, dx * dy))
    syy <- t(crossprod(s$wg, dy * dy))
    rm(dy)
  }
  sums <- array(0, c(m, 6L, K))
  sums[, 1L, ] <- sw
  sums[, 2L, ] <- sx
  sums[, 3L, ] <- sy
  sums[, 4L, ] <- sxx
  sums[, 5L, ] <- sxy
  sums[, 6L, ] <- syy
  list(n = avail[, seq_len(K), drop = FALSE], sums = sums,
       center = cbind(cx, ifelse(sw_all > 0, cy, 0)), scale = unit,
       dx = if (keep_mask) dx, mask = present)
}

# The unit of each column of deviations dx: 1 for the usual spreads, and
# for a column whose mean absolute deviation is below 2^-200 or above
# 2^200 the power of two nearest it, so that its squares stay far inside
# the range of doubles. Powers of two scale without rounding.
spread_unit <- function(dx) {
  spread <- colSums(abs(dx)) / nrow(dx)
  odd <- is.finite(spread) & spread > 0 &
    (spread < 2^-200 | spread > 2^200)
  unit <- rep(1, ncol(dx))
  unit[odd] <- 2^round(log2(spread[odd]))
  unit
}

# Names the first infinite cell of a chunk holding columns j, or refuses
# the chunk for values whose sum overflows.
check_finite_cells <- function(chunk, j) {
  cell <- which(is.infinite(chunk))[1L] - 1L
  if (is.na(cell)) {
    vorn_abort("`X` has values too large to be summed (columns ", j[1L],
               " to ", j[length(j)], ").")
  }
  n <- nrow(chunk)
  vorn_abort("`X` must not contain infinite values (row ", cell %% n + 1L,
             ", column ", j[cell %/% n + 1L], ").")
}

# Where a file-backed big.matrix keeps its values: read through its memory
# map, every page read would stay resident in this process, so its backing
# file is read directly. NULL for every other X, and for layouts this does
# not cover (separated columns, sub-matrices, float or raw storage).
backing_file <- function(X) {
  if (!inherits(X, "big.matrix") ||
      !requireNamespace("bigmemory", quietly = TRUE) ||
      !bigmemory::is.filebacked(X) || bigmemory::is.separated(X) ||
      bigmemory::is.sub.big.matrix(X)) {
    return(NULL)
  }
  type <- bigmemory::typeof(X)
  size <- switch(type, char = 1L, short = 2L, integer = 4L, double = 8L)
  if (is.null(size)) return(NULL)
  list(path = file.path(bigmemory::dir.name(X), bigmemory::file.name(X)),
       size = size, nrow = nrow(X))
}

# Columns j (consecutive) of a backing file, stored column by column. The
# file is opened, read and closed with interrupts held back: R may take a
# pending interrupt inside an on.exit() handler and abandon the rest of it,
# which would leave the file open. The interrupt is taken after the chunk.
read_backing_file <- function(source, j) {
  n <- source$nrow
  v <- suspendInterrupts({
    con <- file(source$path, "rb")
    tryCatch({
      seek(con, (j[1L] - 1) * n * source$size)
      readBin(con, what = if (source$size == 8L) "double" else "integer",
              n = n * length(j), size = source$size, signed = TRUE)
    }, finally = close(con))
  })
  # bigmemory's missing-value codes for one- and two-byte integers
  if (source$size == 1L) v[v == -128L] <- NA
  if (source$size == 2L) v[v == -32768L] <- NA
  matrix(as.double(v), n, length(j))
}

# Columns j of X as a plain double matrix, whatever X's class.
read_columns <- function(X, j, source = NULL) {
  if (!is.null(source)) return(read_backing_file(source, j))
  chunk <- X[, j, drop = FALSE]
  if (!is.matrix(chunk)) chunk <- as.matrix(chunk)
  storage.mode(chunk) <- "double"
  chunk
}

# Absolute weighted correlation of the columns of L and R, pair by pair,
# over the rows both have. L and R are centred at their own means and zero
# where absent; `ml` and `mr` are their 0/1 masks (NULL: nothing absent).
# 0 where the correlation is undefined.
neighbour_cor <- function(L, R, ml, mr, w) {
  slr <- drop(crossprod(w, L * R))
  if (is.null(ml) && is.null(mr)) {
    sll <- drop(crossprod(w, L * L))
    srr <- drop(crossprod(w, R * R))
  } else {
    if (is.null(ml)) ml <- matrix(1, nrow(L), ncol(L))
    if (is.null(mr)) mr <- matrix(1, nrow(R), ncol(R))
    # over the common rows the columns are off their own means: recentre
    swc <- drop(crossprod(w, ml * mr))
    safe <- ifelse(swc > 0, swc, 1)
    sl <- drop(crossprod(w, L * mr))
    sr <- drop(crossprod(w, R * ml))
    sll <- drop(crossprod(w, L * L * mr)) - sl * sl / safe
    srr <- drop(crossprod(w, R * R * ml)) - sr * sr / safe
    slr <- slr - sl * sr / safe
  }
  r <- abs(slr) / sqrt(sll * srr)
  r[!is.finite(r) | !(sll > 0) | !(srr > 0)] <- 0
  pmin(r, 1)
}
