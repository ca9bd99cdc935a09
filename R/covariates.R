# Covariates: marker j's slope is that of x_j in y ~ 1 + Z + x_j over the
# samples where x_j, y and Z are all present (Frisch-Waugh over each
# marker's own samples). The data engine (src/engine/covariates.cpp) forms,
# per marker, the moments of z, x and y over the marker's samples and
# partials z out of them; the sums handed to the model are the residual
# sums of squares and products (sx = sy = 0 about a centre of 0), which
# the model code fits as it fits any sums. The covariates are unpenalised
# and not smoothed.

# The covariates as a numeric matrix, one row per sample of X (matched by
# name when both have names, else by position), with what is needed to
# expand new samples' covariates the same way. Data frames are expanded as
# model.matrix() does, without its intercept; rows with a missing value
# are kept, as NA, and left out later.
covariate_design <- function(covariates, n, samples, arg = "covariates") {
  how <- list()
  if (is.data.frame(covariates)) {
    if (ncol(covariates) == 0L) {
      vorn_abort("`", arg, "` must have at least one column.", arg = arg)
    }
    bad <- !vapply(covariates, function(v) {
      is.numeric(v) || is.logical(v) || is.factor(v) || is.character(v)
    }, logical(1))
    if (any(bad)) {
      vorn_abort("`", arg, "` must hold numbers, logicals, factors or ",
                 "strings; column \"", names(covariates)[bad][1L], "\" is ",
                 describe(covariates[[which(bad)[1L]]]), ".", arg = arg)
    }
    keep_names <- .row_names_info(covariates) > 0L
    rows <- if (keep_names) rownames(covariates)
    frame <- covariates
    for (v in names(frame)) {
      if (is.character(frame[[v]])) frame[[v]] <- factor(frame[[v]])
    }
    tt <- stats::terms(~ ., data = frame)
    # the formula's environment is of no use later and would differ
    # between two calls
    attr(tt, ".Environment") <- baseenv()
    mf <- stats::model.frame(tt, frame, na.action = stats::na.pass)
    single <- vapply(mf, function(v) is.factor(v) &&
                       nlevels(droplevels(v)) < 2L, logical(1))
    if (any(single)) {
      vorn_abort("`", arg, "`: the factor \"", names(mf)[single][1L],
                 "\" has fewer than two levels among the samples; leave ",
                 "it out.", arg = arg)
    }
    Z <- stats::model.matrix(tt, mf)
    Z <- Z[, colnames(Z) != "(Intercept)", drop = FALSE]
    how <- list(terms = stats::delete.response(tt),
                xlev = stats::.getXlevels(tt, mf))
  } else if ((is.numeric(covariates) || is.logical(covariates)) &&
             !is.object(covariates) && length(dim(covariates)) <= 2L) {
    Z <- covariates
    if (is.null(dim(Z))) {
      Z <- matrix(Z, ncol = 1L, dimnames = list(names(covariates), NULL))
    }
    rows <- rownames(Z)
    storage.mode(Z) <- "double"
    if (ncol(Z) == 0L) {
      vorn_abort("`", arg, "` must have at least one column.", arg = arg)
    }
    if (is.null(colnames(Z))) colnames(Z) <- paste0("Z", seq_len(ncol(Z)))
  } else {
    vorn_abort("`", arg, "` must be a numeric matrix or a data frame, one ",
               "row per sample, not ", describe(covariates), ".", arg = arg)
  }
  rownames(Z) <- NULL
  if (any(is.infinite(Z))) {
    vorn_abort("`", arg, "` must not contain infinite values (",
               show_positions(rowSums(is.infinite(Z)) > 0, "row"), ").",
               arg = arg)
  }
  if (anyDuplicated(colnames(Z))) {
    vorn_abort("`", arg, "` has the column \"",
               colnames(Z)[anyDuplicated(colnames(Z))], "\" twice.", arg = arg)
  }
  if (!is.null(rows) && !is.null(samples)) {
    at <- match(samples, rows)
    if (anyNA(at)) {
      vorn_abort("`", arg, "` has no row for ", sum(is.na(at)), " of the ",
                 n, " samples (", marker_line(samples[is.na(at)]), "): its ",
                 "rows are matched to the samples by name.", arg = arg)
    }
    if (anyDuplicated(rows[at])) {
      vorn_abort("`", arg, "` has the row name \"",
                 rows[at][anyDuplicated(rows[at])], "\" twice.", arg = arg)
    }
    Z <- Z[at, , drop = FALSE]
  } else if (nrow(Z) != n) {
    vorn_abort("`", arg, "` must have one row per sample (", n, "), not ",
               nrow(Z), ".", arg = arg)
  }
  c(list(Z = Z, names = colnames(Z)), how)
}

# New samples' covariates expanded as the training ones were: the same
# columns in the same order, rows matched to the new samples by name where
# both have names.
covariate_rows <- function(covariates, info, n, samples, arg = "covariates") {
  if (!is.null(info$terms)) {
    if (!is.data.frame(covariates)) {
      vorn_abort("`", arg, "` must be a data frame with the columns the ",
                 "fit was given (", paste(all.vars(info$terms),
                                          collapse = ", "), ").", arg = arg)
    }
    rows <- if (.row_names_info(covariates) > 0L) rownames(covariates)
    frame <- covariates
    for (v in names(frame)) {
      if (is.character(frame[[v]])) frame[[v]] <- factor(frame[[v]])
    }
    mf <- tryCatch(stats::model.frame(info$terms, frame, xlev = info$xlev,
                                      na.action = stats::na.pass),
                   error = function(e) {
                     vorn_abort("`", arg, "` cannot be expanded as the ",
                                "fit's covariates: ", conditionMessage(e),
                                arg = arg)
                   })
    Z <- stats::model.matrix(info$terms, mf)
    Z <- Z[, colnames(Z) != "(Intercept)", drop = FALSE]
    rownames(Z) <- rows
    covariates <- Z
  }
  d <- covariate_design(covariates, n, samples, arg)
  if (!identical(d$names, info$names)) {
    vorn_abort("`", arg, "` must have the fit's covariates (",
               paste(info$names, collapse = ", "), ") in this order.",
               arg = arg)
  }
  d$Z
}

# The covariates of the samples in use, centred (weights `w`) and made
# orthogonal, so that z'Wz = sum(w) I over them: each marker's adjustment
# then starts from a well-conditioned matrix, whatever the scale of the
# covariates (age in days, a PC of 1e-3). A covariate that is constant, or
# a linear combination of others (and the intercept), is refused, naming
# it; so is a set whose condition number exceeds 1e10. Returns the
# orthogonal covariates (rows of samples not in use 0), the means and the
# map from centred to orthogonal covariates.
orthogonal_covariates <- function(Z, w, use, arg = "covariates") {
  q <- ncol(Z)
  Zu <- Z[use, , drop = FALSE]
  wu <- w[use]
  sw <- sum(wu)
  mu <- colSums(Zu * wu) / sw
  Zc <- Zu - rep(mu, each = nrow(Zu))
  sd <- sqrt(colSums(Zc^2 * wu) / sw)
  flat <- !(sd > 1e-12 * pmax(abs(mu), 1))
  if (any(flat)) {
    vorn_abort("`", arg, "`: ", paste0("\"", colnames(Z)[flat], "\"",
                                       collapse = ", "),
               if (sum(flat) > 1L) " are" else " is",
               " constant over the samples in use, which the intercept ",
               "already covers; leave ", if (sum(flat) > 1L) "them" else "it",
               " out.", arg = arg)
  }
  Zs <- Zc / rep(sd, each = nrow(Zc))
  dec <- qr(Zs * sqrt(wu), tol = 1e-7)
  if (dec$rank < q) {
    dep <- colnames(Z)[dec$pivot[(dec$rank + 1L):q]]
    vorn_abort("`", arg, "` is rank-deficient over the samples in use: ",
               paste0("\"", dep, "\"", collapse = ", "),
               if (length(dep) > 1L) " are linear combinations" else
                 " is a linear combination",
               " of the other columns (and the intercept); leave ",
               if (length(dep) > 1L) "them" else "it", " out.", arg = arg)
  }
  R <- qr.R(dec)
  d <- abs(diag(R))
  if (max(d) / min(d) > 1e5 || kappa(R, exact = TRUE) > 1e10) {
    worst <- colnames(Z)[dec$pivot[which.min(d)]]
    vorn_abort("`", arg, "` is nearly collinear over the samples in use ",
               "(condition number ", format(kappa(R, exact = TRUE),
                                            digits = 3), "): \"", worst,
               "\" is almost a linear combination of the other columns ",
               "(and the intercept); leave it out or combine them.", arg = arg)
  }
  Tm <- matrix(0, q, q)
  Tm[dec$pivot, ] <- backsolve(R, diag(q)) * sqrt(sw)
  Tm <- Tm / sd
  out <- matrix(0, length(use), q)
  out[use, ] <- Zc %*% Tm
  list(z = out, mean = mu, map = Tm)
}

# vorn_stats() with covariates, from checked arguments (`design` from
# covariate_design()): the covariate-adjusted sums of every marker and,
# with folds, of every training set, with the held-out folds' sums of the
# residuals under each training set's adjustment.
covariate_sums <- function(X, y, weights, fold_id, design, chunk.size = NULL,
                           neighbour.cor = FALSE, threads = vorn_threads(),
                           progress = FALSE) {
  n <- nrow(X)
  p <- ncol(X)
  if (!is.null(weights) && is_cell_matrix(weights, n, p)) {
    vorn_abort("`weights` cannot be given per cell with `covariates`: ",
               "each marker would need its own z'Wz over all its samples; ",
               "give one weight per sample.", arg = "weights")
  }
  Z <- design$Z
  w <- if (is.null(weights)) rep(1, n) else as.double(weights)
  y_cells <- is_cell_matrix(y, n, p)
  # samples left out by a named y or weights (NaN) take no part, as in the
  # pass without covariates
  out <- is.nan(w)
  if (!y_cells) out <- out | is.nan(y)
  use <- stats::complete.cases(Z) & !out
  if (!any(use & w > 0)) {
    vorn_abort("`covariates`: no sample of positive weight has all its ",
               "covariates.", arg = "covariates")
  }
  dropped <- sum(!use & !out)
  if (dropped > 0L) {
    vorn_inform_dropped(dropped, n - sum(out))
  }
  orth <- orthogonal_covariates(Z, w, use)
  src <- engine_source(X)
  if (is.null(chunk.size)) {
    chunk.size <- default_chunk_size(src, n, threads)
  }
  K <- if (is.null(fold_id)) 1L else length(attr(fold_id, "levels"))
  # the engine's base pass gives the samples not in use weight 0, so their
  # y must be a number
  y_in <- if (y_cells) y else replace(as.double(y), !use, 0)
  smp <- engine_samples(replace(w, !use, NaN), y_in, fold_id, K, n, p)
  z <- orth$z
  if (inherits(X, "vorn_bed") && !is.null(X$rows)) {
    # the engine reads every sample of the files: those not kept take no
    # part
    smp$w <- spread_rows(smp$w, X, NaN)
    smp$y <- spread_rows(smp$y, X, 0)
    if (!is.null(smp$fold)) smp$fold <- spread_rows(smp$fold, X, 0L)
    z <- spread_rows(z, X, 0)
  }
  q <- ncol(Z)
  res <- ffi_engine_covariate_result(p, K, q, sum_columns)
  # the range of x per marker and fold over the samples in use
  rng <- array(Inf, c(p, 2L, K))
  rng[, 2L, ] <- -Inf
  bar <- progress_stage("Summing markers with covariates", p, progress)
  on.exit(progress_close(bar), add = TRUE)
  for (start in seq(1, p, by = chunk.size)) {
    allow_interrupt()
    j <- start:min(p, start + chunk.size - 1)
    rng[j, , ] <- covariate_chunk(X, src, j, smp, z, threads, res)
    progress_tick(bar, length(j))
  }
  check_unchanged(X)
  total <- res$sums
  if (!is.finite(min(total)) || !is.finite(max(total))) {
    bad <- which(!is.finite(rowSums(total)))
    vorn_abort("`X` has values too large for their sums of squares to be ",
               "represented (", show_positions(seq_len(p) %in% bad,
                                              "column"), ").", arg = "X")
  }
  cor <- if (neighbour.cor) {
    matrix_sums(X, y, replace(w, !use, NaN), NULL, chunk.size, TRUE,
                threads, progress)$cor
  }
  markers <- colnames(X) %||% ffi_engine_default_names(p)
  at <- if (inherits(X, c("vorn_bed", "vorn_pgen"))) {
    list(chr = X$chr, pos = X$pos, a1 = X$a1, a2 = X$a2)
  } else {
    list()
  }
  center <- matrix(0, p, 2L)
  stats <- if (is.null(fold_id)) {
    new_vorn_stats(markers, res$n, total, center, cor, nsamples = n,
                   chr = at$chr, pos = at$pos, a1 = at$a1, a2 = at$a2,
                   range = rng[, , 1L])
  } else {
    new_vorn_stats(markers, res$n, total, center, cor, nsamples = n,
                   fold = as.integer(fold_id),
                   fold.levels = attr(fold_id, "levels"), fold.n = res$fold_n,
                   fold.sums = res$held, chr = at$chr, pos = at$pos,
                   a1 = at$a1, a2 = at$a2, fold.range = rng)
  }
  if (!is.null(fold_id)) stats$train.sums <- res$train
  coef <- res$coef
  # the coefficients of slab s on the covariates as given, each copied
  # once (the arrays are large)
  given <- function(s) {
    a <- coef[, , s, drop = FALSE]
    dim(a) <- c(p, q)
    out <- tcrossprod(a, orth$map)
    colnames(out) <- design$names
    out
  }
  stats$covariates <- list(
    names = design$names, q = q, dropped = dropped,
    rank = res$rank, mean = orth$mean,
    # per marker, x and y on the covariates about their means: the line of
    # x_j given z is center[j, "x"] + (z - mean) coef.x[j, ]
    center = matrix(res$center, p, 2L, dimnames = list(NULL, c("x", "y"))),
    coef.x = given(1L), coef.y = given(2L),
    terms = design$terms, xlev = design$xlev)
  stats
}

# Says how many samples a missing covariate leaves out.
vorn_inform_dropped <- function(dropped, n) {
  message(sprintf(paste0("%d of %d samples have a missing covariate and ",
                         "are left out of every marker."), dropped, n))
}

# Columns j (consecutive) of X into rows j of `into`; sources the engine
# cannot read in place are read here, one chunk at a time, and a PLINK
# data set file by file in runs of consecutive columns (as
# bed_chunk_sums()). The engine's sums of x and y about their centre come
# first (chunk_sums(), the samples not in use with weight 0), then their
# adjustment. Returns the range of x of each column and fold over the
# samples in use (length(j) x 2 x K).
covariate_chunk <- function(X, src, j, samples, z, threads, into) {
  if (inherits(X, "vorn_bed")) {
    part <- X$part[j]
    local <- X$local[j]
    run <- cumsum(c(TRUE, part[-1L] != part[-length(part)] |
                      diff(local) != 1))
    out <- array(0, c(length(j), 2L, samples$K))
    for (r in unique(run)) {
      at <- which(run == r)
      f <- part[at[1L]]
      one <- list(kind = "bed", path = X$files[f], offset = 3,
                  nrow = X$file_n, ncol = X$file_p[f])
      lo <- local[at[1L]]
      out[at, , ] <- covariate_run(one, lo:local[at[length(at)]], samples,
                                   z, threads, into, j[at[1L]] - lo)
    }
    return(out)
  }
  shift <- 0L
  if (is.null(src)) {
    first <- j[1L]
    last <- j[length(j)]
    chunk <- read_columns(X, j)
    src <- list(kind = "double", data = chunk, nrow = nrow(chunk),
                ncol = ncol(chunk))
    shift <- first - 1L
    if (samples$y_cells) {
      samples$y <- samples$y[(shift * src$nrow + 1):(last * src$nrow)]
    }
  }
  covariate_run(src, j - shift, samples, z, threads, into, shift)
}

# Columns j (consecutive) of the engine's source `src` into rows j + at of
# `into`; the range of x over the samples in use, as covariate_chunk().
covariate_run <- function(src, j, samples, z, threads, into, at) {
  # from a .bed with one response per sample the pass forms the sums of x
  # and y itself (covariate_codes() in the engine)
  own <- identical(src$kind, "bed") && !samples$y_cells &&
    ncol(z) + 3L <= 64L
  base <- NULL
  if (!own) {
    plain <- samples
    plain$w <- replace(samples$w, is.na(samples$w), 0)
    base <- chunk_sums(NULL, src, j, plain, FALSE, threads)
  }
  res <- ffi_engine_covariate_chunk(src, samples, z, base, j[1L],
                                    j[length(j)], as.integer(threads), into,
                                    at)
  if (!is.null(res$error)) engine_failure(res, at)
  if (own) into$range[j + at, , , drop = FALSE] else base$range
}

# Covariates may only be given with the data, not with sums (which carry
# theirs, if any).
check_covariates_with <- function(X, covariates) {
  if (!is.null(covariates) && inherits(X, "vorn_stats")) {
    vorn_abort("`covariates` must not be given when `X` is a ",
               "\"vorn_stats\" object: build it with vorn_stats(..., ",
               "covariates = ) instead.", arg = "covariates")
  }
  invisible()
}

# A fit from covariate-adjusted sums: each marker's line is that of its
# residuals, and the covariates' part is kept to predict new samples.
covariate_fit <- function(fit, stats) {
  cv <- stats$covariates
  if (is.null(cv)) return(fit)
  fit$xbar <- cv$center[, "x"]
  fit$ybar <- cv$center[, "y"]
  fit$covariates <- cv[c("names", "q", "mean", "coef.x", "coef.y", "terms",
                         "xlev", "rank", "dropped")]
  fit
}

# The covariates' part of the lines for samples with covariates Z (rows
# as `lines`, samples x markers or samples x markers x values, from
# marker_lines()): (z - mean) coef.y - b (z - mean) coef.x per marker.
covariate_part <- function(lines, object, Z, b) {
  cv <- object$covariates
  Zc <- Z - rep(cv$mean, each = nrow(Z))
  fy <- Zc %*% t(cv$coef.y)
  fx <- Zc %*% t(cv$coef.x)
  B <- if (is.null(dim(b))) matrix(c(b), ncol = 1L) else unclass(b)
  d <- dim(lines)
  if (length(d) == 2L) {
    return(lines + fy - fx * rep(B[, 1L], each = nrow(Z)))
  }
  for (v in seq_len(d[3L])) {
    lines[, , v] <- lines[, , v] + fy - fx * rep(B[, v], each = nrow(Z))
  }
  lines
}

# The lines of marker_lines() for the samples of `src` completed with the
# covariates' part where the fit has covariates (`covariates` those of the
# samples, as the fit was given them); NA for a sample with a missing
# covariate.
covariate_lines <- function(lines, object, covariates, src, b) {
  if (is.null(object$covariates)) {
    if (!is.null(covariates)) {
      vorn_abort("`covariates` must not be given: the fit was made ",
                 "without covariates.", arg = "covariates")
    }
    return(lines)
  }
  if (is.null(covariates)) {
    vorn_abort("`covariates` must be given: the fit adjusts for ",
               paste(object$covariates$names, collapse = ", "),
               ", and each sample's prediction depends on them.",
               arg = "covariates")
  }
  Z <- covariate_rows(covariates, object$covariates, src$n, src$rows)
  covariate_part(lines, object, Z, b)
}
