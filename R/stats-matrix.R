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
#'
#' `X` may also be the path of a PLINK 1 binary file (`.bed`, SNP-major)
#' with its `.bim` and `.fam` beside it: the genotypes are read as the
#' count of the first allele of the `.bim` (2, 1, 0, `NA` where missing),
#' the markers are named from the `.bim`, the samples from the `.fam`
#' (individual ids), and the result keeps the `.bim`'s chromosomes and
#' positions as `chr` and `pos`, which [vorn()] and [cv.vorn()] then use
#' unless given others, and its alleles as `a1` and `a2`.
#'
#' @section PLINK files:
#' Several `.bed` files (one per chromosome, say) are read as one data set
#' when `X` is a vector of their paths: their markers one after another,
#' their samples those of the first `.fam`, which every other `.fam` must
#' list alike. A path without `.bed` is taken as a prefix, as PLINK's
#' `--bfile` takes it. No file is rewritten: `keep` and `extract` choose
#' the samples and markers that are read.
#'
#' A PLINK 2 file (`.pgen`, with its `.pvar` or `.pvar.zst` and `.psam`
#' beside it) is read through \pkg{pgenlibr} (in Suggests), the format's
#' own reader: x is the dosage of each variant's first alternate allele
#' (`a1`; `a2` is the reference allele), read through R a chunk of
#' variants at a time, the samples named by the `.psam`'s IID (and FID
#' where it has one), the `.pvar` read by the rules below. On pgenlibr's
#' shipped data it took about 5 times as long as a `.bed` of the same
#' genotypes (`bench/pgen.R` in the sources).
#'
#' The `.bim` is read as PLINK reads it: chromosome names lose a leading
#' `chr`, and 23, 24, 25 and 26 (and M) are X, Y, XY and MT. Markers on
#' chromosome 0 or at position 0 are unmapped: having no neighbours, they
#' are left out (a message says how many). Equal positions (split
#' multi-allelic sites, indels) keep the file's order, so that neighbours
#' in the file stay neighbours; positions that go back within a chromosome
#' are refused, naming the marker. Marker ids `"."` and ids used more than
#' once are replaced by `chromosome:position:a1:a2` (a message names them).
#'
#' @section Samples by id:
#' A named `y` (and named `weights`) is matched to the samples by id, in
#' any order: by the individual ids (IID) of the `.fam` when these are
#' distinct, else by family and individual id together, and by
#' `rownames(X)` for a matrix; a message says which rule was used. `y` may
#' also be a table in the layout of PLINK's phenotype files, `FID IID
#' trait` (columns named so, or unnamed as `read.table()` gives them), or
#' with the ids as row names. Where the ids repeat individual ids, the
#' names of a vector are `"FID_IID"`. Samples without a value, or with
#' `NA`, are left out of every marker, as PLINK leaves them out (the
#' message says how many); values of other samples are ignored.
#' [match_samples()] applies the same rule to other per-sample tables.
#'
#' The sums are taken about a per-marker centre (the weighted means of x
#' and of y over the marker's available samples), which keeps the centred
#' sums of squares free of cancellation; `center` records it, and raw sums
#' follow from the shifted ones.
#'
#' @param X A numeric (or logical) matrix-like object with one row per
#'   sample and one column per marker, in the markers' order, or the path
#'   of a PLINK `.bed` file, a vector of them, a `--bfile` prefix, or a
#'   PLINK 2 `.pgen` file (see PLINK files). The same rule holds in every
#'   storage (base,
#'   sparse or file-backed): numbers, bytes and logicals (`TRUE` as 1) are
#'   read; text and complex numbers are refused. `NA` (or `NaN`)
#'   in `X[k, j]` means that sample k is absent from marker j's block;
#'   infinite values are refused.
#' @param y Numeric responses, one per row of `X`, without `NA`; or a
#'   matrix of the dimensions of `X`, one response per cell, `NA` where
#'   the cell is absent; or, named by sample (or a table `FID IID trait`),
#'   matched to the samples by id, samples absent or `NA` left out (see
#'   Samples by id).
#' @param weights Non-negative observation weights, one per row of `X`, at
#'   least one positive, or a matrix of the dimensions of `X`, one weight
#'   per cell (`NA` where absent); `NULL` (default) gives every sample
#'   weight 1.
#'   Named `y` and `weights` are matched to the samples by id (see Samples
#'   by id); without sample ids, named `weights` and `fold` must agree
#'   with `names(y)`, and `fold` always follows the rows of `X`. A sample
#'   of weight 0 adds
#'   nothing to the sums but still counts in each marker's n; set its cells
#'   to `NA` to leave it out.
#' @param fold Fold labels, one per row of `X` (numbers, strings or a
#'   factor), or `NULL` (default) for none; with them the sums are also
#'   taken per fold, as [cv.vorn()] needs. Folds from the sample ids
#'   ([vorn_folds()]) are the same in every piece of a data set, for
#'   [vorn_stats_combine()].
#' @param chunk.size Number of columns read at a time, and the number of
#'   markers between two chances to interrupt; `NULL` (default) takes
#'   chunks near 2^24 values per thread (for up to 4 threads) where `X` is
#'   read in place (the memory stays O(p), the chunk only sets how often an
#'   interrupt is taken), and near 2^20 values (8 MB of doubles) where it
#'   is read through R.
#' @param neighbour.cor If `TRUE`, also compute the correlations of
#'   neighbouring markers that `smooth.weights = "cor"` needs; the default
#'   `FALSE` saves half the time. ([vorn()] and [cv.vorn()] on a matrix
#'   compute them when they are asked for.)
#' @param threads The number of threads of the data pass; `NULL` (default)
#'   takes the option `VORN.threads`, else 2. The sums do not depend on it.
#' @param progress If `TRUE`, show a progress bar over the markers when
#'   the pass runs longer than about two seconds; default `interactive()`,
#'   or the option `VORN.progress` when set.
#' @param keep The samples to use, or `NULL` (default) for all: sample ids
#'   (individual ids, or `"FID_IID"` where these repeat), or a table with
#'   FID and IID columns as PLINK's `--keep` file holds them. A positional
#'   `y` then has one value per kept sample.
#' @param extract The markers to use, or `NULL` (default) for all: marker
#'   ids (as named after the rules of PLINK files), or for PLINK data a
#'   range `list(chr =, from =, to =)` of one or more chromosomes and
#'   positions (inclusive; `from` and `to` may be left out).
#' @param covariates Covariates to adjust every marker for, or `NULL`
#'   (default) for none: a numeric matrix or a data frame with one row per
#'   sample (factors, strings and logicals expanded as [model.matrix()]
#'   does; the intercept is implicit and must not be given). Rows are
#'   matched to the samples by name when both have names (`rownames(X)`,
#'   the `.fam`'s ids of a `.bed`, else `names(y)`), otherwise by position.
#'   A sample with a missing covariate is left out of every marker (a
#'   message says how many). Marker j's sums are then those of x_j and y
#'   residualised on the intercept and the covariates over the samples
#'   where x_j, y and the covariates are all present, so that its slope is
#'   that of x_j in `lm(y ~ Z + x_j)` over those samples, with the residual
#'   sum of squares of that regression as its loss (see Details).
#'   Covariates are unpenalised and not smoothed. A constant covariate, one
#'   that is a linear combination of others, or a set whose condition
#'   number exceeds 10^10 is refused naming the columns. Weights must then
#'   be given per sample (per-cell `y` is allowed). Sums with covariates
#'   come from this function only: [vorn_stats_sql()] and [as_vorn_stats()]
#'   do not take them yet.
#' @details
#' ## Covariates
#' With `covariates`, the engine forms for every marker the cross-products
#' of x with the covariates over its samples, and the covariates' own
#' cross-products over them as the totals less the terms of the marker's
#' missing samples (about q^2 operations per missing cell), from covariates
#' centred and made orthogonal over the samples in use. Partialling the
#' covariates out of these moments (Frisch-Waugh) gives `sums` with `sx`
#' and `sy` 0 and `sxx`, `sxy`, `syy` the residual sums of squares and
#' products about a `center` of 0: the fits then standardise and penalise
#' the residualised genotype. A covariate aliased over one marker's samples
#' (a batch none of whose samples has the marker) is left out of that
#' marker's adjustment, as [lm()] leaves out an aliased column, and `rank`
#' says so. The pass without covariates is unchanged; with them it took
#' 4.5 (q = 10) and 7.4 (q = 20) times the pass without on a `.bed` of
#' 10^4 samples with 2% of the genotypes missing, 5.4 and 9.3 times with
#' 5% (one thread, `bench/covariates.R`). Doubles of extreme spread (see
#' `scale` below) are not rescaled in this pass.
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
#'   * `range`: a p x 2 matrix (columns `min`, `max`) of each marker's
#'     smallest and largest x over its samples of positive weight (`Inf`,
#'     `-Inf` where there are none): a marker with `min` equal to `max` is
#'     constant and left out of a fit, which is decided from these values
#'     rather than from sums of squares that cancel;
#'   * with `fold`: `fold` (the labels as integers), `fold.levels`,
#'     `fold.n` (p x K) and `fold.sums` (p x 6 x K), the same sums per fold,
#'     about the same centre, and `fold.range` (p x 2 x K), the range of x
#'     per fold, which tells a marker constant in one training set (its
#'     few carriers all in one fold);
#'   * `markers`, the marker names (`colnames(X)`, or `V1`, `V2`, ...),
#'     and `nsamples`, the number of rows of `X`;
#'   * from a `.bed` file, `chr` and `pos`, the markers' chromosomes and
#'     positions, and `a1`, `a2`, their alleles (x counts copies of `a1`);
#'   * only where some column's mean absolute deviation lies below
#'     \eqn{2^{-200}}{2^-200} or above \eqn{2^{200}}{2^200}, `scale`: per
#'     marker, the power of two (1 for the others) in whose units `sx`,
#'     `sxx` and `sxy` are taken (x = `center` + `scale` u, the sums those
#'     of u), so that their squares stay in the range of doubles;
#'   * with `covariates`: `fold.sums` holds each fold's sums of the
#'     residuals of x and y under its training set's adjustment (so that
#'     they do not add up to `sums`), and `train.sums` (p x 6 x K) the
#'     adjusted sums of each training set (all folds but one), which
#'     [cv.vorn()] fits; and `covariates`, a list with `names` (the
#'     expanded columns), `q` (their number), `dropped` (samples left out
#'     for a missing covariate), `rank` (per marker, the rank of the
#'     covariates over its samples: a marginal test of marker j has
#'     `n[j] - 2 - rank[j]` residual degrees of freedom), `mean` (the
#'     covariates' weighted means), `center` (p x 2, x and y at those
#'     means) and `coef.x`, `coef.y` (p x q, the coefficients of x and y on
#'     the covariates over each marker's samples), which predictions with
#'     covariates use.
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
#' # PLINK files with a phenotype file in the usual FID IID trait layout,
#' # in another order and lacking some samples: matched by id
#' bed <- system.file("extdata", "sample.bed", package = "genio")
#' if (nzchar(bed)) {
#'   pheno <- tempfile(fileext = ".txt")
#'   writeLines(c("Khomani SA073 1.2", "Khomani SA1004 -0.3",
#'                "Khomani SA010 0.8", "Khomani SA064 NA"), pheno)
#'   s_bed <- vorn_stats(bed, read.table(pheno))
#'   s_bed$n
#'   # some samples and one chromosome's range, read from the same file
#'   s_some <- vorn_stats(bed, read.table(pheno),
#'                        extract = list(chr = 1, to = 1e6))
#' }
#' # covariates: each marker's sums adjusted over its own samples
#' info <- data.frame(sex = rep(c("F", "M"), length.out = nrow(d$X)),
#'                    age = 20 + seq_len(nrow(d$X)) %% 50)
#' s_cov <- vorn_stats(d$X, d$y, covariates = info)
#' s_cov$covariates$names
#' # the unpenalised slope of marker 1 is lm()'s
#' c(s_cov$sums[1, "sxy"] / s_cov$sums[1, "sxx"],
#'   coef(lm(d$y ~ info$sex + info$age + d$X[, 1]))[4])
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
                       progress = getOption("VORN.progress", interactive()),
                       keep = NULL, extract = NULL, covariates = NULL) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  X <- resolve_x(X)
  check_matrix_like(X, "X")
  X <- select_data(X, keep, extract)
  n <- nrow(X)
  samples <- rownames(X)
  matched <- response_of(X, y, weights)
  y <- matched$y
  weights <- matched$weights
  if (!is.null(fold)) fold <- check_fold(fold, n, sample_names(samples, y))
  if (!is.null(chunk.size)) check_count(chunk.size, "chunk.size", lower = 1)
  check_flag(neighbour.cor, "neighbour.cor")
  threads <- check_threads(threads)
  check_flag(progress, "progress")
  note_binary_response(y)
  if (!is.null(covariates)) {
    design <- covariate_design(covariates, n, sample_names(samples, y)$names)
    return(covariate_sums(X, y, weights, fold, design, chunk.size,
                          neighbour.cor, threads, progress))
  }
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
  if (inherits(X, "vorn_bed")) smp <- bed_samples(smp, X)
  res <- ffi_engine_result(p, K, neighbour.cor, sum_columns, c("x", "y"))
  rescaled <- list()
  joins <- list()

  bar <- progress_stage("Summing markers", p, progress)
  on.exit(progress_close(bar), add = TRUE)
  for (start in seq(1, p, by = chunk.size)) {
    allow_interrupt()
    j <- start:min(p, start + chunk.size - 1)
    if (inherits(X, "vorn_bed")) {
      pairs <- bed_chunk_sums(X, j, smp, neighbour.cor, threads, into = res)
      if (length(pairs$at) > 0L) joins[[length(joins) + 1L]] <- pairs
    } else {
      chunk_sums(X, src, j, smp, neighbour.cor, threads, into = res)
    }
    if (holds_doubles(X)) {
      again <- rescaled_sums(X, j, res$sums, smp, threads)
      if (!is.null(again)) rescaled[[length(rescaled) + 1L]] <- again
    }
    progress_tick(bar, length(j))
  }
  for (pairs in joins) res$cor[pairs$at] <- pairs$cor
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
  markers <- colnames(X) %||% ffi_engine_default_names(p)
  at <- if (inherits(X, c("vorn_bed", "vorn_pgen"))) {
    list(chr = X$chr, pos = X$pos, a1 = X$a1, a2 = X$a2)
  } else {
    list()
  }
  if (is.null(fold_id)) {
    return(new_vorn_stats(markers, res$n, total, res$center, res$cor,
                          nsamples = n, chr = at$chr, pos = at$pos,
                          scale = unit, a1 = at$a1, a2 = at$a2,
                          source = sums_source(X), range = res$range))
  }
  new_vorn_stats(markers, res$total_n, total, res$center, res$cor,
                 nsamples = n, fold = as.integer(fold_id),
                 fold.levels = attr(fold_id, "levels"), fold.n = res$n,
                 fold.sums = res$sums, chr = at$chr, pos = at$pos,
                 scale = unit, a1 = at$a1, a2 = at$a2,
                 source = sums_source(X), fold.range = res$range)
}

# Where the sums of matrix_sums() come from, for the summaries' `source`:
# recorded for a .bed file only (its genotypes make `freq` meaningful), so
# that the sums of a matrix in any storage stay the same object.
sums_source <- function(X) {
  if (inherits(X, "vorn_bed")) list(kind = "bed", path = X$bed)
}


# The data engine (the compiled library VORNengine): how X, y and weights
# are described to it, the one call per chunk of markers
# (ffi_engine_chunk(), R/native.R, whose argument count test-native.R
# checks), and PLINK .bed files as X.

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
                 class = "vorn_changed_error")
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
  bim <- read_plink_table(files[["bim"]], c(1L, 2L, 4L, 5L, 6L), arg,
                          numeric = 4L)
  fam <- read_plink_table(files[["fam"]], c(2L, 1L), arg)
  pos <- suppressWarnings(as.numeric(bim[[3L]]))
  if (anyNA(pos)) {
    vorn_abort("`", arg, "`: the positions (column 4) of ", files[["bim"]],
               " must be numbers (", show_positions(is.na(pos), "line"),
               ").")
  }
  bed <- normalizePath(files[["bed"]])
  n <- length(fam[[1L]])
  p <- length(bim[[1L]])
  problem <- ffi_engine_check_bed(bed, n, p)
  if (!is.null(problem)) {
    vorn_abort("`", arg, "` cannot be read as PLINK data with ", n,
               " samples (", files[["fam"]], ") and ", p,
               " markers (", files[["bim"]], "): ", problem, ".")
  }
  info <- file.info(bed, extra_cols = FALSE)
  structure(list(bed = bed, n = n, p = p,
                 samples = fam[[1L]], markers = bim[[2L]],
                 chr = bim[[1L]], pos = pos, fid = fam[[2L]],
                 a1 = bim[[4L]], a2 = bim[[5L]], size = info$size,
                 mtime = info$mtime),
            class = "vorn_bed")
}

# Columns `keep` of a whitespace-separated PLINK text file of six columns:
# a list of one vector per kept column, text, or numbers for the columns
# in `numeric` (NA where a field is not one), read by the data engine.
# A file it refuses is read again by read_plink_table_scan(), whose
# message names the line. Errors name the argument `arg`.
read_plink_table <- function(path, keep, arg = "X", numeric = integer()) {
  tab <- ffi_engine_read_table(path, 6L, as.integer(keep),
               keep %in% numeric)
  if (!is.null(names(tab)) && identical(names(tab)[1L], "error")) {
    read_plink_table_scan(path, keep, arg)
    vorn_abort("`", arg, "`: ", path, " cannot be read as a PLINK file ",
               "of six columns (", tab$error, ").")
  }
  if (length(tab[[1L]]) == 0L) {
    vorn_abort("`", arg, "`: ", path, " has no lines.")
  }
  tab
}

# read_plink_table() by scan(), for its messages: columns `keep` as text.
# A line with fewer fields is found here,
# by its empty sixth field, not by scan(), which leaks its line buffer when
# it stops at such a line; the fields past the sixth of a longer line make
# a short line of their own. Errors name the argument `arg`.
read_plink_table_scan <- function(path, keep, arg = "X") {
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
  if (is_bed_path(X)) return(plink_data(X, arg))
  if (is_pgen_path(X)) return(pgen_input(X, arg))
  paths <- plink_paths(X)
  if (!is.null(paths)) return(plink_data(paths, arg))
  if (is.character(X) && length(X) == 1L && is.null(dim(X))) {
    vorn_abort("`", arg, "` is the string \"", X, "\", which names no ",
               "PLINK file: a path is read only where it ends in \".bed\" ",
               "(a PLINK .bed file, with its .bim and .fam beside it) or ",
               "\".pgen\", or where it is a prefix as PLINK's --bfile ",
               "takes it",
               if (!is.na(X) && grepl("^\\s|\\s$", X)) {
                 "; this one has white space at an end"
               }, ".")
  }
  X
}

# chr and pos as the user gave them, else from the .bim file behind X;
# attribute "ties" TRUE where the positions are the file's, whose equal
# positions (split multi-allelic sites, indels) keep the file's order.
marker_positions <- function(X, chr, pos) {
  ties <- FALSE
  if (inherits(X, c("vorn_bed", "vorn_pgen", "vorn_stats"))) {
    if (is.null(chr)) chr <- X$chr
    if (is.null(pos)) {
      pos <- X$pos
      ties <- TRUE
    }
  }
  structure(list(chr = chr, pos = pos), ties = ties)
}
