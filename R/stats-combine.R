#' Combine summaries computed apart
#'
#' Puts together `"vorn_stats"` objects of pieces of one data set, so that
#' data split by chromosome into files, by samples over machines or over
#' cohorts are fitted as one, from their summaries alone.
#'
#' * `by = "markers"`: the pieces hold other markers of the same samples
#'   (checked: the same number of samples and folds, and, on markers
#'   without missing values, the same weights and responses). Their markers
#'   are concatenated: in the order of the pieces, or, where every piece
#'   knows its markers' chromosomes and positions, sorted along the genome
#'   (by chromosome, then position). Neighbour correlations are kept where
#'   each pair of neighbours comes from one piece or spans two
#'   chromosomes (0 there, as the pair takes no part in the smoothing);
#'   else they are dropped with a message.
#' * `by = "samples"`: the pieces hold other samples of the same markers
#'   (matched by name, in the order of the first piece). Each marker's
#'   centred sums are combined exactly as the whole would give them: each
#'   piece's sums are moved to the pooled weighted means (the parallel
#'   update of centred moments), then added, so the result equals
#'   [vorn_stats()] of the whole to rounding. Neighbour correlations need
#'   the cross-products of the pairs, which the summaries do not hold:
#'   they are dropped with a message.
#' * `by = "cohorts"`: as `"samples"`, but with a fixed effect of each
#'   piece (cohort): every cohort's sums are first centred at its own
#'   means of x and y over each marker's available samples, which is the
#'   adjustment for a cohort factor (a marker's slope is that of
#'   `lm(y ~ cohort + x)`). The result is the summaries of the adjusted
#'   data (x and y minus their cohort's means, plus the pooled means), so
#'   intercepts are those of the pooled data, without cohort effects.
#'   The number of samples n of each marker is not reduced by the cohort
#'   effects.
#'
#' Folds survive combination. With `"markers"` the pieces must have the
#' same folds. With `"samples"` and `"cohorts"` the folds of the pieces
#' are matched by their labels (the union of the pieces' `fold.levels`,
#' sorted as [factor()] sorts them, numerically where they are numbers);
#' per fold the sums are moved as the totals are, so the combined folds are
#' those of the whole. Folds that are a function of each sample's id
#' ([vorn_folds()], and `nfolds` of [vorn_stats_sql()]) are the same
#' however the samples were split. With cohorts, a fold's held-out
#' samples are adjusted with their cohort's means over all its samples
#' (the adjustment is made once, before the folds are split off).
#'
#' The ranges of x (`range`, `fold.range`), which tell a constant marker,
#' are kept where every piece has them: concatenated with `"markers"`,
#' the smallest minimum and largest maximum of the pieces with `"samples"`
#' and `"cohorts"`. So are the alleles `a1`, `a2`: concatenated with
#' `"markers"`; with `"samples"` and `"cohorts"` every piece that has
#' them must name the same alleles for each marker (x counts copies of
#' `a1`), else the markers that differ are named in an error.
#' Summaries with covariates combine with `"markers"` only, where every
#' piece is adjusted for the same covariates over the same samples (each
#' marker's adjustment is its own, so the result is that of the whole);
#' over samples or cohorts each marker would need the covariates'
#' cross-products over the combined samples, which the summaries do not
#' keep, and they are refused.
#'
#' @section Many machines:
#' Each machine (or scheduler job) computes its piece's summaries
#' where its data are, with the folds drawn by [vorn_folds()] from the
#' sample ids, and sends back only the summaries (O(markers x folds), not
#' the data); one process combines and fits:
#' ```
#' cl <- parallel::makePSOCKcluster(c("node1", "node2", "node3"))
#' pieces <- parallel::parLapply(cl, c("part1.bed", "part2.bed", "part3.bed"),
#'   function(bed) {
#'     fam <- read.table(sub("bed$", "fam", bed))
#'     VORN::vorn_stats(bed, y = fam$V6,
#'                      fold = VORN::vorn_folds(fam$V2, nfolds = 10))
#'   })
#' parallel::stopCluster(cl)
#' cv <- cv.vorn(vorn_stats_combine(pieces, by = "samples"))
#' ```
#' The same holds for a chromosome per machine (`by = "markers"`) and a
#' cohort per machine (`by = "cohorts"`), and for pieces summed in a
#' database with [vorn_stats_sql()] (`nfolds` and `seed` there give the
#' folds of [vorn_folds()]). On a scheduler no cluster is needed: a job
#' array (Slurm's `sbatch --array`, or \pkg{batchtools}' `batchMap()`)
#' runs one job per piece that saves its summaries with [saveRDS()], and a
#' last job (with a dependency on the array, `--dependency=afterok`)
#' reads them and combines.
#'
#' @param ... `"vorn_stats"` objects, or one list of them.
#' @param by How the pieces split the data: `"markers"` (default),
#'   `"samples"` or `"cohorts"`.
#' @param check If `TRUE` (default), `by = "markers"` checks that the
#'   pieces share their samples: on the markers without missing values
#'   (n equal to the number of samples) the sums of the weights, the
#'   weighted mean and the sum of squares of y, and the samples per fold,
#'   must agree to a relative `1e-8` (samples in another order pass).
#'   Responses or weights given per cell
#'   differ from marker to marker; with them set `check = FALSE`.
#' @return A `"vorn_stats"` object as described in [vorn_stats()], for
#'   [vorn()] and [cv.vorn()].
#' @seealso [vorn_folds()], [vorn_stats()], [vorn_stats_sql()],
#'   [as_vorn_stats()].
#' @examples
#' data(vorn_example)
#' d <- vorn_example
#' f <- vorn_folds(seq_len(nrow(d$X)), nfolds = 5)
#' whole <- vorn_stats(d$X, d$y, fold = f)
#' # two halves of the markers
#' left <- vorn_stats(d$X[, 1:100], d$y, fold = f)
#' right <- vorn_stats(d$X[, -(1:100)], d$y, fold = f)
#' all.equal(vorn_stats_combine(left, right)$sums, whole$sums)
#' # two halves of the samples
#' top <- 1:60
#' a <- vorn_stats(d$X[top, ], d$y[top], fold = f[top])
#' b <- vorn_stats(d$X[-top, ], d$y[-top], fold = f[-top])
#' s <- vorn_stats_combine(a, b, by = "samples")
#' all.equal(s$sums, whole$sums)
#' cv <- cv.vorn(s, chr = d$chr, nlambda1 = 20, lambda2 = c(0, 0.64))
#' @export
vorn_stats_combine <- function(..., by = c("markers", "samples", "cohorts"),
                               check = TRUE) {
  check_full_names(sys.function(), sys.call(), parent.frame())
  pieces <- list(...)
  if (length(pieces) == 1L && is.list(pieces[[1L]]) &&
      !inherits(pieces[[1L]], "vorn_stats")) {
    pieces <- pieces[[1L]]
  }
  by <- check_choice(by, c("markers", "samples", "cohorts"), "by")
  check_flag(check, "check")
  if (length(pieces) == 0L) {
    vorn_abort("`...` must hold at least one \"vorn_stats\" object.",
               arg = "...")
  }
  for (i in seq_along(pieces)) {
    if (!inherits(pieces[[i]], "vorn_stats")) {
      vorn_abort("`...` must hold \"vorn_stats\" objects; piece ", i,
                 " is ", describe(pieces[[i]]), ".", arg = "...")
    }
    validate_vorn_stats(pieces[[i]], name = sprintf("..%d", i))
  }
  with_folds <- vapply(pieces, function(s) !is.null(s$fold.sums), NA)
  if (any(with_folds) && !all(with_folds)) {
    vorn_abort("`...` must hold pieces all with folds or all without; ",
               "piece", if (sum(!with_folds) > 1L) "s", " ",
               paste(which(!with_folds), collapse = ", "), " ",
               if (sum(!with_folds) > 1L) "have" else "has", " none.",
               arg = "...")
  }
  if (by == "markers") combine_markers(pieces, check) else
    combine_samples(pieces, cohorts = by == "cohorts")
}

# Pieces of other markers of the same samples, one after another.
combine_markers <- function(pieces, check) {
  first <- pieces[[1L]]
  for (i in seq_along(pieces)[-1L]) {
    same_samples(first, pieces[[i]], i, check)
  }
  markers <- unlist(lapply(pieces, `[[`, "markers"))
  if (anyDuplicated(markers)) {
    vorn_abort("`...` must hold other markers in each piece; marker \"",
               markers[anyDuplicated(markers)], "\" is in more than one.",
               arg = "...")
  }
  piece <- rep(seq_along(pieces), vapply(pieces, function(s) length(s$n), 1L))
  at <- unlist(lapply(pieces, function(s) seq_along(s$n)))
  has <- function(f) all(vapply(pieces, function(s) !is.null(s[[f]]), NA))
  chr <- if (has("chr")) unlist(lapply(pieces, function(s)
    canonical_labels(s$chr)))
  pos <- if (has("pos")) unlist(lapply(pieces, `[[`, "pos"))
  ord <- seq_along(markers)
  if (!is.null(chr) && !is.null(pos)) {
    ord <- order(natural_rank(chr), pos, method = "radix")
  }
  piece <- piece[ord]
  at <- at[ord]
  cat_rows <- function(field) {
    rows <- lapply(pieces, `[[`, field)
    do.call(rbind, rows)[ord, , drop = FALSE]
  }
  sums <- cat_rows("sums")
  center <- cat_rows("center")
  n <- unlist(lapply(pieces, `[[`, "n"))[ord]
  scale <- NULL
  if (any(vapply(pieces, function(s) !is.null(s$scale), NA))) {
    scale <- unlist(lapply(pieces, function(s) {
      s$scale %||% rep(1, length(s$n))
    }))[ord]
  }
  cor <- neighbour_cor(pieces, piece, at, if (!is.null(chr)) chr[ord])
  fold.n <- fold.sums <- fold.range <- NULL
  if (!is.null(first$fold.sums)) {
    fold.n <- cat_rows("fold.n")
    fold.sums <- do.call(abind_markers, lapply(pieces, `[[`, "fold.sums"))
    fold.sums <- fold.sums[ord, , , drop = FALSE]
    if (has("fold.range")) {
      fold.range <- do.call(abind_markers, lapply(pieces, `[[`,
                                                  "fold.range"))
      fold.range <- fold.range[ord, , , drop = FALSE]
    }
  }
  alleles <- has("a1") && has("a2")
  out <- new_vorn_stats(markers[ord], n, sums, center, cor = cor,
                 nsamples = first$nsamples,
                 chr = if (!is.null(chr)) unlist(lapply(pieces, function(s)
                   if (is.factor(s$chr)) as.character(s$chr) else s$chr))[ord],
                 pos = if (!is.null(pos)) pos[ord], fold = first$fold,
                 fold.levels = first$fold.levels, fold.n = fold.n,
                 fold.sums = fold.sums, scale = scale,
                 a1 = if (alleles) unlist(lapply(pieces, `[[`, "a1"))[ord],
                 a2 = if (alleles) unlist(lapply(pieces, `[[`, "a2"))[ord],
                 range = if (has("range")) cat_rows("range"),
                 fold.range = fold.range)
  combine_covariates(out, pieces, ord)
}

# The covariates' part of pieces of other markers (combine_markers(), the
# markers in the order `ord`): each marker's adjustment is its own, so
# pieces adjusted for the same covariates over the same samples combine
# exactly; pieces with other covariates, or some without, are refused.
combine_covariates <- function(out, pieces, ord) {
  adjusted <- vapply(pieces, function(s) !is.null(s$covariates), NA)
  if (!any(adjusted)) return(out)
  same <- c("names", "q", "dropped", "mean", "terms", "xlev")
  info <- pieces[[1L]]$covariates
  for (i in seq_along(pieces)) {
    cv <- pieces[[i]]$covariates
    if (is.null(cv) || !identical(cv[same], info[same])) {
      vorn_abort("`...` must hold pieces adjusted for the same covariates ",
                 "over the same samples to combine them; piece ", i, " ",
                 if (is.null(cv)) "has no covariates" else
                   "differs from piece 1 in its covariates", ".",
                 class = "vorn_combine_covariates_error")
    }
  }
  rows <- function(f) do.call(rbind, lapply(pieces, function(s) {
    as.matrix(s$covariates[[f]])
  }))[ord, , drop = FALSE]
  info$rank <- as.vector(rows("rank"))
  for (f in c("center", "coef.x", "coef.y")) info[[f]] <- rows(f)
  out$covariates <- info
  if (!is.null(out$fold.sums)) {
    out$train.sums <- do.call(abind_markers, lapply(pieces, `[[`,
                                                    "train.sums"))
    out$train.sums <- out$train.sums[ord, , , drop = FALSE]
  }
  out
}

# p x 6 x K arrays (or p x 2 x K ranges) stacked along their markers.
abind_markers <- function(...) {
  parts <- list(...)
  d <- dim(parts[[1L]])
  p <- sum(vapply(parts, function(a) dim(a)[1L], 1L))
  out <- array(0, c(p, d[2L], d[3L]), dimnames = list(NULL,
                                                      dimnames(parts[[1L]])[[2L]],
                                                      NULL))
  start <- 0L
  for (a in parts) {
    m <- dim(a)[1L]
    out[start + seq_len(m), , ] <- a
    start <- start + m
  }
  out
}

# The neighbour correlations of the concatenated markers (piece[k] and
# at[k], the piece and place of the k-th marker): each pair's from its
# piece where both markers are neighbours there, 0 where the pair spans
# two chromosomes; NULL, with a message, where some pair has neither.
neighbour_cor <- function(pieces, piece, at, chr) {
  have <- vapply(pieces, function(s) !is.null(s$cor), NA)
  if (!any(have)) return(NULL)
  p <- length(piece)
  drop <- function(why) {
    combine_message("The neighbour correlations (`cor`) are dropped: ", why,
                    ". Compute them on the combined markers (vorn_stats() ",
                    "with `neighbour.cor = TRUE`) for `smooth.weights = ",
                    "\"cor\"`.")
    NULL
  }
  if (!all(have)) return(drop(paste0("piece", if (sum(!have) > 1L) "s", " ",
                                     paste(which(!have), collapse = ", "),
                                     " have none")))
  if (p < 2L) return(numeric())
  a <- seq_len(p - 1L)
  within <- piece[a] == piece[a + 1L] & at[a + 1L] == at[a] + 1L
  across <- if (is.null(chr)) rep(FALSE, p - 1L) else chr[a] != chr[a + 1L]
  if (!all(within | across)) {
    return(drop(paste0("markers ", show_positions(!(within | across),
                                                  "pair"),
                       " are neighbours only in the combined order")))
  }
  cor <- numeric(p - 1L)
  for (k in which(within)) cor[k] <- pieces[[piece[k]]]$cor[at[k]]
  cor
}

combine_message <- function(...) {
  message(structure(class = c("vorn_message", "message", "condition"),
                    list(message = paste0(..., "\n"), call = NULL)))
}

# Refuses piece `b` (number i) unless it could hold the samples of `a`.
same_samples <- function(a, b, i, check) {
  differ <- function(what) {
    vorn_abort("`...` must hold pieces of the same samples for `by = ",
               "\"markers\"`; piece ", i, " differs from piece 1 in ", what,
               ".", arg = "...")
  }
  if (!identical(as.double(a$nsamples), as.double(b$nsamples))) {
    differ(sprintf("the number of samples (%s, not %s)", format(b$nsamples),
                   format(a$nsamples)))
  }
  if (!identical(a$fold.levels, b$fold.levels)) differ("the fold labels")
  if (!is.null(a$fold) && !is.null(b$fold) &&
      !identical(as.integer(a$fold), as.integer(b$fold))) {
    differ("the folds of the samples")
  }
  if (!check || is.na(a$nsamples)) return(invisible())
  # a marker without missing values holds every sample: its weights and
  # responses are the samples', whatever the marker
  sample_summary <- function(s) {
    j <- which(s$n == s$nsamples & s$sums[, "sw"] > 0)
    if (length(j) == 0L) return(NULL)
    j <- j[1L]
    v <- s$sums[j, ]
    out <- c(sw = v[["sw"]], y = s$center[j, "y"] + v[["sy"]] / v[["sw"]],
             syy = v[["syy"]] - v[["sy"]]^2 / v[["sw"]])
    if (!is.null(s$fold.n)) out <- c(out, s$fold.n[j, ])
    out
  }
  sa <- sample_summary(a)
  sb <- sample_summary(b)
  if (is.null(sa) || is.null(sb)) return(invisible())
  # the mean of y on the scale of y's spread, the others relative
  size <- pmax(abs(sa), abs(sb))
  size[2L] <- abs(sa[[2L]]) + sqrt(sa[["syy"]] / sa[["sw"]])
  off <- abs(sa - sb) > 1e-8 * size
  if (any(off)) {
    differ(paste0(c("the sum of weights", "the mean of y",
                    "the sum of squares of y", rep("the samples per fold",
                                                   length(sa) - 3L))[off][1L],
                  " (on its markers without missing values; `check = ",
                  "FALSE` if responses or weights are given per cell)"))
  }
  invisible()
}

# Pieces of other samples of the same markers, merged exactly; with
# `cohorts`, each piece centred at its own means first.
combine_samples <- function(pieces, cohorts) {
  first <- pieces[[1L]]
  markers <- first$markers
  p <- length(markers)
  rows <- lapply(seq_along(pieces), function(i) {
    s <- pieces[[i]]
    if (length(s$markers) != p || !all(s$markers %in% markers)) {
      gone <- setdiff(union(markers, s$markers),
                      intersect(markers, s$markers))
      vorn_abort("`...` must hold pieces of the same markers for `by = ",
                 "\"samples\"` or `\"cohorts\"`; piece ", i, " differs ",
                 "from piece 1 in marker", if (length(gone) > 1L) "s", " ",
                 paste(utils::head(gone, 5L), collapse = ", "),
                 if (length(gone) > 5L) ", ...", ".", arg = "...")
    }
    match(markers, s$markers)
  })
  place <- list()
  for (f in c("chr", "pos")) {
    for (i in seq_along(pieces)) {
      v <- pieces[[i]][[f]]
      if (is.null(v)) next
      v <- v[rows[[i]]]
      if (is.null(place[[f]])) {
        place[[f]] <- v
      } else if (!identical(as.character(v), as.character(place[[f]]))) {
        vorn_abort("`...` must hold pieces whose markers agree on `", f,
                   "`; piece ", i, " differs from an earlier one (",
                   show_positions(as.character(v) !=
                                    as.character(place[[f]]), "marker"),
                   ").", arg = "...")
      }
    }
  }
  with_cov <- vapply(pieces, function(s) !is.null(s$covariates), NA)
  if (any(with_cov)) {
    vorn_abort("`...` must hold pieces without covariates for `by = ",
               "\"samples\"` or `\"cohorts\"`: piece ",
               which(with_cov)[1L], " is adjusted for covariates, and each ",
               "marker's adjustment over the combined samples needs their ",
               "cross-products, which the summaries do not keep. Sum the ",
               "whole with vorn_stats(..., covariates = ) instead.",
               class = "vorn_combine_covariates_error")
  }
  alleles <- combine_alleles(pieces, rows, markers)
  if (any(vapply(pieces, function(s) !is.null(s$cor), NA))) {
    combine_message("The neighbour correlations (`cor`) are dropped: they ",
                    "cannot be combined over samples from the summaries. ",
                    "Compute them on the whole (vorn_stats() with ",
                    "`neighbour.cor = TRUE`) for `smooth.weights = \"cor\"`.")
  }

  # the unit of each marker's sums of x: the first piece's
  unit <- first$scale %||% rep(1, p)
  part <- lapply(seq_along(pieces), function(i) {
    s <- pieces[[i]]
    j <- rows[[i]]
    r <- (s$scale %||% rep(1, length(s$n)))[j] / unit
    sums <- s$sums[j, , drop = FALSE]
    sw <- sums[, "sw"]
    center <- s$center[j, , drop = FALSE]
    # the piece's weighted means (its centre where it has no weight)
    has <- sw > 0
    mx <- center[, "x"] + ifelse(has, unit * r * sums[, "sx"] / sw, 0)
    my <- center[, "y"] + ifelse(has, sums[, "sy"] / sw, 0)
    list(s = s, j = j, r = r, sums = sums, sw = sw, center = center,
         mx = mx, my = my)
  })
  sw <- Reduce(`+`, lapply(part, `[[`, "sw"))
  pooled <- function(m) {
    total <- Reduce(`+`, lapply(part, function(q) {
      q$sw * (q[[m]] - part[[1L]][[m]])
    }))
    part[[1L]][[m]] + ifelse(sw > 0, total / sw, 0)
  }
  cx <- pooled("mx")
  cy <- pooled("my")
  # where no piece has weight, the first centre
  cx[sw == 0] <- part[[1L]]$center[sw == 0, "x"]
  cy[sw == 0] <- part[[1L]]$center[sw == 0, "y"]

  levels <- fold_union(lapply(pieces, `[[`, "fold.levels"))
  K <- length(levels)
  n <- numeric(p)
  sums <- matrix(0, p, 6L, dimnames = list(NULL, sum_columns))
  fold.n <- if (K > 0L) matrix(0, p, K)
  fold.sums <- if (K > 0L) array(0, c(p, 6L, K),
                                 dimnames = list(NULL, sum_columns, NULL))
  for (q in part) {
    # x = centre + unit r u: about the pooled centre, in units of `unit`,
    # x is d + r u (and y is e + v); cohorts are moved to their own means
    to_x <- if (cohorts) q$mx else cx
    to_y <- if (cohorts) q$my else cy
    d <- (q$center[, "x"] - to_x) / unit
    e <- q$center[, "y"] - to_y
    moved <- moved_sums(q$sums, d, e, q$r)
    if (cohorts) moved[, c("sx", "sy")] <- 0
    n <- n + q$s$n[q$j]
    sums <- sums + moved
    if (K > 0L) {
      k <- match(q$s$fold.levels, levels)
      for (f in seq_along(k)) {
        fold.n[, k[f]] <- fold.n[, k[f]] + q$s$fold.n[q$j, f]
        held <- q$s$fold.sums[q$j, , f, drop = FALSE]
        dim(held) <- c(p, 6L)
        colnames(held) <- sum_columns
        fold.sums[, , k[f]] <- fold.sums[, , k[f]] +
          moved_sums(held, d, e, q$r)
      }
    }
  }
  nsamples <- sum(vapply(pieces, function(s) as.double(s$nsamples), 1))
  fold <- NULL
  if (K > 0L && all(vapply(pieces, function(s) !is.null(s$fold), NA))) {
    fold <- unlist(lapply(pieces, function(s) {
      match(s$fold.levels, levels)[s$fold]
    }), use.names = FALSE)
  }
  # ranges: the smallest of the pieces' minima, the largest of their maxima
  all_have <- function(f) all(vapply(pieces, function(s) !is.null(s[[f]]), NA))
  range <- fold.range <- NULL
  if (all_have("range")) {
    range <- cbind(min = rep(Inf, p), max = rep(-Inf, p))
    for (q in part) {
      range[, 1L] <- pmin(range[, 1L], q$s$range[q$j, 1L])
      range[, 2L] <- pmax(range[, 2L], q$s$range[q$j, 2L])
    }
  }
  if (K > 0L && all_have("fold.range")) {
    fold.range <- array(Inf, c(p, 2L, K))
    fold.range[, 2L, ] <- -Inf
    for (q in part) {
      k <- match(q$s$fold.levels, levels)
      for (f in seq_along(k)) {
        fold.range[, 1L, k[f]] <- pmin(fold.range[, 1L, k[f]],
                                       q$s$fold.range[q$j, 1L, f])
        fold.range[, 2L, k[f]] <- pmax(fold.range[, 2L, k[f]],
                                       q$s$fold.range[q$j, 2L, f])
      }
    }
  }
  new_vorn_stats(markers, n, sums, cbind(x = cx, y = cy),
                 nsamples = nsamples, chr = place$chr, pos = place$pos,
                 fold = fold, fold.levels = if (K > 0L) levels,
                 fold.n = fold.n, fold.sums = fold.sums,
                 scale = if (!is.null(first$scale)) unit,
                 a1 = alleles$a1, a2 = alleles$a2, range = range,
                 fold.range = fold.range)
}

# The alleles of pieces of the same markers (`rows[[i]]` places piece i's
# markers in the order `markers`): x counts copies of a1, so every piece
# that has alleles must name the same a1 and a2 for each marker; a swapped
# or other pair is refused naming the markers. NULL where no piece has
# them.
combine_alleles <- function(pieces, rows, markers) {
  out <- NULL
  for (i in seq_along(pieces)) {
    s <- pieces[[i]]
    if (is.null(s$a1) || is.null(s$a2)) next
    a <- list(a1 = s$a1[rows[[i]]], a2 = s$a2[rows[[i]]])
    if (is.null(out)) {
      out <- a
      next
    }
    bad <- toupper(a$a1) != toupper(out$a1) | toupper(a$a2) != toupper(out$a2)
    if (any(bad)) {
      shown <- paste0(markers[bad], " (", out$a1[bad], "/", out$a2[bad],
                      " before, ", a$a1[bad], "/", a$a2[bad], " in piece ",
                      i, ")")
      vorn_abort("`...` must hold pieces whose markers have the same ",
                 "alleles (x counts copies of a1); piece ", i, " differs at ",
                 sum(bad), " marker", if (sum(bad) > 1L) "s", ": ",
                 marker_line(shown, 4L), ".",
                 class = "vorn_combine_alleles_error")
    }
  }
  out
}

# Sums (p x 6) of u and v moved to u' = d + r u and v' = e + v, per marker.
moved_sums <- function(sums, d, e, r) {
  sw <- sums[, "sw"]
  sx <- sums[, "sx"]
  sy <- sums[, "sy"]
  out <- sums
  out[, "sx"] <- r * sx + d * sw
  out[, "sy"] <- sy + e * sw
  out[, "sxx"] <- r * r * sums[, "sxx"] + 2 * r * d * sx + d * d * sw
  out[, "sxy"] <- r * (sums[, "sxy"] + e * sx) + d * (sy + e * sw)
  out[, "syy"] <- sums[, "syy"] + 2 * e * sy + e * e * sw
  out
}

# The fold labels of all pieces, sorted as factor() sorts them: as numbers
# where all are numbers, else as text. character() without folds.
fold_union <- function(levels) {
  u <- unique(unlist(levels))
  if (is.null(u)) return(character())
  v <- suppressWarnings(as.double(u))
  if (!anyNA(v)) u[order(v)] else sort(u)
}
