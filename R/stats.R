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
#' objects of every type (their backing file mapped one chunk at a time,
#' so that the pages read do not stay with the R process), and PLINK
#' binary files. Any other object with `dim()` and column subsetting
#' `X[, j]` (another sparse class, an in-memory `big.matrix`) is read
#' through R one chunk at a time. The sums are bit-identical for every
#' number of threads: each marker is summed by one thread in a fixed order.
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
#'   of a PLINK `.bed` file. `NA` (or `NaN`) in `X[k, j]` means that sample
#'   k is absent from marker j's block; infinite values are refused.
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
#'   chunks near 2^24 values where `X` is read in place (the memory stays
#'   O(p) plus the mapped pages of one chunk of a file), and near 2^20
#'   values (8 MB of doubles) where it is read through R.
#' @param neighbour.cor If `TRUE`, also compute the correlations of
#'   neighbouring markers that `smooth.weights = "cor"` needs; the default
#'   `FALSE` saves half the time. ([vorn()] and [cv.vorn()] on a matrix
#'   compute them when they are asked for.)
#' @param threads The number of threads of the data pass; `NULL` (default)
#'   takes the option `VORN.threads`, else 2. The sums do not depend on it.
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
#'     positions.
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
                       neighbour.cor = FALSE, threads = NULL) {
  X <- resolve_x(X)
  check_matrix_like(X, "X")
  n <- nrow(X)
  p <- ncol(X)
  samples <- rownames(X)
  check_response(y, weights, n, samples, p = p)
  fold_id <- NULL
  if (!is.null(fold)) {
    fold_id <- check_fold(fold, n, sample_names(samples, y))
  }
  src <- engine_source(X)
  if (is.null(chunk.size)) {
    # in place, a chunk costs no memory: it is what an interrupt waits for
    chunk.size <- max(1, floor((if (is.null(src)) 2^20 else 2^24) /
                                 max(n, 1)))
  }
  check_count(chunk.size, "chunk.size", lower = 1)
  check_flag(neighbour.cor, "neighbour.cor")
  threads <- threads %||% vorn_threads()
  check_count(threads, "threads", lower = 1)

  K <- if (is.null(fold_id)) 1L else length(attr(fold_id, "levels"))
  smp <- engine_samples(weights, y, fold_id, K, n, p)
  group.sums <- array(0, c(p, 6L, K),
                      dimnames = list(NULL, sum_columns, NULL))
  group.n <- matrix(0, p, K)
  center <- matrix(0, p, 2L, dimnames = list(NULL, c("x", "y")))
  cor <- if (neighbour.cor) numeric(max(p - 1L, 0L))

  for (start in seq(1, p, by = chunk.size)) {
    allow_interrupt()
    j <- start:min(p, start + chunk.size - 1)
    part <- chunk_sums(X, src, j, smp, neighbour.cor, threads)
    group.n[j, ] <- part$n
    group.sums[j, , ] <- part$sums
    center[j, ] <- part$center
    if (length(part$cor) > 0L) {
      # the pair ending at column k is cor[k - 1]
      last <- j[length(j)]
      cor[(last - length(part$cor)):(last - 1L)] <- part$cor
    }
  }

  total <- matrix(rowSums(group.sums, dims = 2L), p, 6L,
                  dimnames = list(NULL, sum_columns))
  if (!all(is.finite(total))) {
    bad <- which(!is.finite(rowSums(total)))
    vorn_abort("`X` has values too large for their sums of squares to be ",
               "represented (", show_positions(seq_len(p) %in% bad,
                                              "column"), ").")
  }
  markers <- colnames(X) %||% paste0("V", seq_len(p))
  out <- list(n = rowSums(group.n), sums = total, center = center,
              cor = cor, markers = markers, nsamples = n)
  if (!is.null(fold_id)) {
    out$fold <- as.integer(fold_id)
    out$fold.levels <- attr(fold_id, "levels")
    out$fold.n <- group.n
    out$fold.sums <- group.sums
  }
  if (inherits(X, "vorn_bed")) {
    out$chr <- X$chr
    out$pos <- X$pos
  }
  structure(out, class = "vorn_stats")
}

# The weighted sums kept per marker (and per fold), in this order.
sum_columns <- c("sw", "sx", "sy", "sxx", "sxy", "syy")

# Per-marker quantities of one fit, from sums about a centre: the two loss
# coefficients of every block on the scale the penalty acts on, and what
# maps coefficients back to the data's scale. With `standardize`, x and y
# are centred at their weighted means within each block and x is scaled to
# sum(w x^2) / n = 1; without it the loss is on x and y as given.
block_coefficients <- function(n, sums, center, standardize) {
  sw <- sums[, "sw"]
  sx <- sums[, "sx"]
  sy <- sums[, "sy"]
  safe <- ifelse(sw > 0, sw, 1)
  cx <- center[, "x"]
  cy <- center[, "y"]
  if (standardize) {
    xbar <- cx + sx / safe
    ybar <- cy + sy / safe
    sxx <- pmax(sums[, "sxx"] - sx * sx / safe, 0)
    sxy <- sums[, "sxy"] - sx * sy / safe
    # No variance beyond rounding: sums about a centre other than the mean
    # lose about eps of the second moment to cancellation, and a constant
    # column keeps about (n eps |x|)^2 from the rounding of its mean.
    moment <- sums[, "sxx"] / safe
    eps <- .Machine$double.eps
    flat <- sxx / safe <= pmax(16 * eps * moment,
                               (n * eps * (abs(cx) + abs(xbar)))^2)
    excluded <- n < 2 | sw <= 0 | flat
    scale <- ifelse(excluded, 1, sqrt(sxx / ifelse(n > 0, n, 1)))
    quad <- ifelse(excluded, 0, 0.5)
    lin <- ifelse(excluded, 0, -sxy / (ifelse(n > 0, n, 1) * scale))
  } else {
    xbar <- ybar <- numeric(length(n))
    scale <- rep(1, length(n))
    sxx <- sums[, "sxx"] + 2 * cx * sx + cx * cx * sw
    sxy <- sums[, "sxy"] + cx * sy + cy * sx + cx * cy * sw
    excluded <- n < 1 | !(sxx > 0)
    nn <- ifelse(n > 0, n, 1)
    quad <- ifelse(excluded, 0, sxx / (2 * nn))
    lin <- ifelse(excluded, 0, -sxy / nn)
  }
  list(quad = quad, lin = lin, scale = scale, xbar = xbar, ybar = ybar,
       excluded = excluded)
}
