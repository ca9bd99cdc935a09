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
#'   neighbouring markers that `smooth.weights = "cor"` needs; they cost
#'   about half as much again as the pass without on matrices of numbers;
#'   on genotype files (a `.bed`, a `big.matrix` of type `"char"`, whose
#'   pass is the fastest) about a fifth as much again where every sample
#'   weighs 1 or 0 (counted exactly), about one and a half times as much
#'   again with other weights. The default is `FALSE`.
#'   ([vorn()] and [cv.vorn()] on a matrix compute them when they are
#'   asked for.)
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
#' says so. The pass without covariates is unchanged; with them it takes
#' 1.6-1.7 (q = 10) and 2.7 (q = 20) times the pass without on a `.bed`
#' of 10^4 samples with 2% of the genotypes missing, 2.3 and 3.8 times
#' with 5%, 4.4-5.2 times with 10 folds and q = 10 (one thread,
#' `bench/covariates.R`). From a `.bed`
#' with one response per sample the cross-products with the covariates
#' and the sums of x and y are summed from its 2-bit codes (with folds,
#' from the codes put in fold order); from other sources, and with a
#' response per cell, per sample. Doubles of extreme spread (see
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
    chunk.size <- default_chunk_size(src, n, threads)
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
                        "ratios of the weights enter the fit"), ".", arg = "X")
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


# The default number of threads of the data pass and of the fits' workers:
# the option "VORN.threads", else default_threads().
vorn_threads <- function() getOption("VORN.threads", default_threads())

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
               }, ".", arg = arg)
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
